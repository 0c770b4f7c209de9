// The engine entries of inspect, list and test, and the entry listing of the 7zz extractions.
//
// Each entry asks the router which engine reads the archive and hands it over: 7zz archives are
// read here through the technical listing and the 7zz runner, lsar/unar archives go to the lsar
// and unar runners, native archives to the native codecs. A failure is a value: an AppFailure (an
// application error code and a text), or the ExtractFailed outcome that carries one;
// nothing here throws.
//
// The password reaches 7zz through its standard input only (see seven_zip_runner.h); the
// file-name encoding is used only on the 7zz road.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/engine_records.h"
#include "platform/secret_buffer.h"

namespace orvanta {

// The path of another engine beside 7zz: `seven_zip` with its file name replaced by `name`
// (appended when the path has no file name).
std::filesystem::path engine_path_beside(const std::filesystem::path& seven_zip,
                                         std::string_view name);

// A password held in secret memory; null when none is given.
platform::SharedSecret password_secret(std::optional<std::string_view> password);

std::expected<ArchiveProperties, AppFailure> engine_inspect_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding);

std::expected<ArchiveListing, AppFailure> engine_list_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding);

std::expected<EngineTestResult, AppFailure> engine_test_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding,
    const ProgressCallback& progress);

// The entries of an archive, always through 7zz: the technical listing, or the single stream's
// one stand-in record when the listing names no entry.
std::expected<std::vector<ListingRecord>, AppFailure> list_archive_entries(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding);

// What list_archive_entries reads from the standard output of a listing run of `archive`.
std::vector<ListingRecord> entries_of_listing(const std::string& archive, std::string_view output);

}  // namespace orvanta
