#include "engines/engine_entries.h"

#include <memory>
#include <utility>

#include "codecs/native_detect.h"
#include "codecs/native_runners.h"
#include "engines/engine_router.h"
#include "engines/listing_cache.h"
#include "engines/lsar_runner.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_listing.h"
#include "engines/seven_zip_output.h"
#include "engines/seven_zip_runner.h"
#include "engines/unar_runner.h"
#include "platform/child_process.h"
#include "platform/fs.h"

namespace orvanta {

namespace {

// The failure an inspection reports when a failed listing carries no text at all.
AppFailure inspect_fallback_failure() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_UNREADABLE,
                    "Orvanta: 圧縮ファイルの情報を取得できませんでした"};
}

// An inspection reports only the first line of a listing's failure (without a carriage return
// before its line feed): the failure itself when it is one line, else that line alone, untagged
// (the lines of a failed listing's engine text follow its untagged first line).
AppFailure first_line(const AppFailure& failure) {
  // Example: "bad header\r\ndetail" gives the untagged "bad header"; a one-line "bad header" is
  // returned as it came, keeping its own code and tag.
  const std::string message = failure.message();
  if (message.empty()) return inspect_fallback_failure();
  std::string_view line = std::string_view(message).substr(0, message.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Equal sizes mean no line feed was found and no carriage return was dropped, so the failure is
  // already one line.
  if (line.size() == message.size()) return failure;
  return AppFailure::untagged(std::string(line));
}

// The standard output of the technical listing: the one kept from an earlier run of the request
// while it still describes the archive (listing_cache.h), else a new run, kept in turn.
std::expected<std::shared_ptr<const std::string>, AppFailure> listing_output(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding) {
  ListingCache& cache = ListingCache::process();
  // A listing made with a password is never looked up or kept, so a protected archive is listed
  // anew on each request.
  if (!password) {
    if (auto kept = cache.find(seven_zip, archive, encoding)) return kept;
  }
  // The watch is taken before the run and handed to keep, so the kept output is tied to the state
  // observed when the listing began.
  const ListingCache::Watch watch = ListingCache::watch(seven_zip, archive);
  auto run = run_sevenzip_listing(seven_zip, archive, password_secret(password), encoding);
  if (!run) return std::unexpected(std::move(run.error()));
  // One shared copy serves both the caller and the cache entry.
  auto output = std::make_shared<const std::string>(std::move(run->standard_output));
  if (!password) cache.keep(watch, encoding, output);
  return output;
}

// The size after following symlinks; none when stat fails or reports a negative size, so a bad
// stat never turns into a huge unsigned length.
std::optional<uint64_t> archive_length(const std::string& archive) {
  const auto status = platform::stat_path(archive, platform::Symlinks::kFollow);
  if (!status || status->size < 0) return std::nullopt;
  return static_cast<uint64_t>(status->size);
}

}  // namespace

std::filesystem::path engine_path_beside(const std::filesystem::path& seven_zip,
                                         std::string_view name) {
  // Example: "/opt/x/7zz" with "lsar" gives "/opt/x/lsar"; "/opt/x/" has no file name, so the name
  // is appended to give the same path.
  std::filesystem::path path = seven_zip;
  if (path.has_filename()) {
    path.replace_filename(name);
  } else {
    path /= name;
  }
  return path;
}

platform::SharedSecret password_secret(std::optional<std::string_view> password) {
  // The null pointer is what the runners and insert_password_switch receive for no password.
  if (!password) return nullptr;
  return std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of(*password));
}

std::expected<ArchiveProperties, AppFailure> engine_inspect_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding) {
  // lsar serves inspection and listing, while unar serves the test run.
  switch (sniff_engine_kind(archive)) {
    case EngineKind::kUnar:
      return unar_inspect(engine_path_beside(seven_zip, platform::kEngineLsarName), archive,
                          password_secret(password));
    case EngineKind::kNative: {
      auto properties = native_inspect(archive);
      if (!properties) return std::unexpected(std::move(properties.error()));
      return std::move(*properties);
    }
    case EngineKind::kSevenZip:
      break;
  }
  const auto listing = listing_output(seven_zip, archive, password, encoding);
  // Only inspection trims a failure to its first line; engine_list_archive passes the failure on
  // whole.
  if (!listing) return std::unexpected(first_line(listing.error()));
  const std::optional<uint64_t> length = archive_length(archive);
  ArchiveProperties properties = sevenzip_listing_to_properties(**listing, length);
  // When the listing gives no physical size, the file length stands in for it.
  if (!properties.physical_size) properties.physical_size = length;
  // Example: a 1,000-byte single stream whose listing names no entry counts as one file with
  // packed_size 1000 and packed_size_known true; if stat fails, packed_size stays 0 and known
  // stays false.
  if (properties.file_count == 0 &&
      detect_single_stream_format(archive) != SingleStreamFormat::kNone) {
    properties.file_count = 1;
    if (!properties.packed_size_known) {
      properties.packed_size_known = length.has_value();
      properties.packed_size = length.value_or(0);
    }
  }
  return properties;
}

std::expected<ArchiveListing, AppFailure> engine_list_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding) {
  switch (sniff_engine_kind(archive)) {
    case EngineKind::kUnar:
      return unar_list(engine_path_beside(seven_zip, platform::kEngineLsarName), archive,
                       password_secret(password));
    case EngineKind::kNative: {
      auto entries = native_list(archive);
      if (!entries) return std::unexpected(std::move(entries.error()));
      ArchiveListing listing;
      listing.entries = std::move(*entries);
      if (const auto format = detect_native_format(archive)) {
        listing.archive_type = std::string(format->format_id);
      }
      return listing;
    }
    case EngineKind::kSevenZip:
      break;
  }
  const auto run = listing_output(seven_zip, archive, password, encoding);
  if (!run) return std::unexpected(run.error());
  ArchiveListing listing;
  listing.entries = entries_of_listing(archive, **run);
  // The archive type is parsed again from the same listing text that gave the entries.
  listing.archive_type = sevenzip_listing_to_properties(**run).archive_type;
  return listing;
}

std::expected<EngineTestResult, AppFailure> engine_test_archive(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding,
    const ProgressCallback& progress) {
  switch (sniff_engine_kind(archive)) {
    case EngineKind::kUnar:
      return unar_test(engine_path_beside(seven_zip, platform::kEngineUnarName), archive,
                       password_secret(password), progress);
    case EngineKind::kNative: {
      auto tested = native_test(archive, progress);
      if (!tested) return std::unexpected(std::move(tested.error()));
      // A native test never reports warnings.
      return EngineTestResult{false};
    }
    case EngineKind::kSevenZip:
      break;
  }
  // The archive follows kEndOfSwitches; the charset and password switches are placed into this
  // list by their helpers afterwards.
  SevenZipArgs args{seven_zip::kTest, seven_zip::kConsoleUtf8, seven_zip::kFullPaths,
                    seven_zip::kEndOfSwitches, archive};
  auto with_charset = apply_charset_switch(args, encoding);
  // An encoding the charset helper rejects fails the test before 7zz starts.
  if (!with_charset) return std::unexpected(std::move(with_charset.error()));
  args = std::move(*with_charset);
  if (password) args = insert_password_switch(args, password_secret(password));
  const auto run = run_sevenzip(seven_zip, args, {}, progress, {}, {});
  if (!run) {
    // With a password, the failure is worded as a password failure; without one, as a hint that a
    // password may be needed.
    return std::unexpected(password ? password_failure_message(run.error())
                                    : password_hint_message(run.error()));
  }
  return EngineTestResult{run->warnings};
}

std::vector<ListingRecord> entries_of_listing(const std::string& archive,
                                              std::string_view output) {
  // The parser receives the archive's stem name and length for a single stream's entry.
  std::vector<ListingRecord> entries =
      parse_slt_listing(output, SingleStream{archive_stem_name(archive), archive_length(archive)});
  if (entries.empty()) {
    if (auto record = single_stream_listing_record(archive)) entries.push_back(std::move(*record));
  }
  return entries;
}

std::expected<std::vector<ListingRecord>, AppFailure> list_archive_entries(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding) {
  // No routing here: this always uses 7zz's listing, whatever engine the archive would be routed
  // to.
  const auto run = listing_output(seven_zip, archive, password, encoding);
  if (!run) return std::unexpected(run.error());
  return entries_of_listing(archive, **run);
}

}  // namespace orvanta
