// The real 7zz run of a compression, and the entry check of a created archive.
//
// `run_sevenzip_compress` is the compress roads' runner (SevenZipCompressRunner) over
// run_sevenzip: the bare "-p" that the argument builder leaves in place of the password becomes the
// runner's password switch, so 7zz is given an empty "-p" and reads the password from a pipe filled
// from secret memory; the password never appears on the command line.
//
// `verify_compressed_entries` runs after a committed archive whose 7zz run ended with warnings
// (exit code 1, for example inputs that could not be read): it lists the archive and removes it,
// by identity, when it holds no entry. It never fails for reasons of its own: when it cannot run or
// cannot conclude, the archive stands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/compress_output.h"
#include "platform/file_identity.h"
#include "platform/secret_buffer.h"

namespace orvanta {

std::expected<SevenZipCompressRunResult, EngineFailure> run_sevenzip_compress(
    const std::filesystem::path& program, const CompressArgs& args,
    const platform::SecretBuffer* password, const std::vector<std::filesystem::path>& reserve,
    const ProgressCallback& progress, const FinishStep& finish);

// Success, or the nothing-archived failure after the empty archive was removed (partial, with the
// path that may remain, when it could not be removed because another item holds its name).
std::expected<void, CompressFailed> verify_compressed_entries(
    const std::filesystem::path& program, const std::filesystem::path& output,
    std::string_view format, const platform::SecretBuffer* password,
    const std::optional<FileIdentity>& committed, int exit_code);

// After a run in which 7zz missed an input (a file or folder it could not read, or one that
// vanished before its turn came), so that the archive lacks it: the committed output is removed by
// identity and the run fails; partial, with the path that may remain, when it cannot be removed,
// or when the output is not known (a split set stays in place). Success when nothing was missed.
std::expected<void, CompressFailed> refuse_archive_with_warnings(
    const std::filesystem::path& output, const std::optional<FileIdentity>& committed,
    bool input_missed);

// Removes the committed output when it is still `committed` and returns `failure`:
// partial, with the path that may remain, when it could not be removed.
CompressFailed remove_committed_output(const std::filesystem::path& output,
                                       const FileIdentity& committed, AppFailure failure);

}  // namespace orvanta
