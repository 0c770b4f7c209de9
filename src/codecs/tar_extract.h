// Tar extraction and test: what happens to a member's data once the header reader has produced it.
//
// Two ways lead a tar here: streamed out of a gzip file (`read_tar_gz_stream`: the full mode of the
// reader, with limits and strict end-of-archive rules) or read from a decompressed payload.tar
// (`extract_tar_file`, `test_tar_file`: the basic mode, no limits). A test of tar inside LZ4, Brotli
// or Snappy streams the decoder straight into the member checks (`test_tar_stream`), so that a
// small hostile archive cannot fill a disk during a mere test.
//
// Extraction writes into a private staging folder only. Files are created new (O_CREAT | O_EXCL |
// O_NOFOLLOW) relative to folder descriptors, and folders are made and entered one component at a
// time without following a link. Names in the staging folder follow the destination's rule: two
// names are one name when they differ only in case. A file whose name differs only in case from
// one already staged is kept under a new name (report_1.txt); folders differing only in case
// merge; an exact repeat of a file name fails. A member keeps its permission bits (without setuid,
// setgid and sticky) masked by the process's umask. A folder takes them from the member that makes
// it (a later member for a folder already staged changes nothing, as bsdtar leaves it); one whose
// bits lack an owner bit (0555) is made with every owner bit and given its own bits, unmasked,
// once every member is in, so the staged tree then holds folders the owner may not write. A
// folder only implied by a member's path gets 0777 masked by the umask.
//
// A failure carries the code where it is detected and leaves what was written in staging for the
// runner to remove. Single-threaded; the cancellation flag is polled before every header and data
// chunk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "codecs/native_detect.h"
#include "codecs/stream_decode.h"
#include "codecs/tar_reader.h"
#include "engine_common/active_child.h"

namespace orvanta {

// Extracts (with a root) or tests (without) the tar inside a gzip file: at most `cap` decompressed
// bytes and `max_entries` headers and paths; after the tar's two zero blocks only zero bytes may
// follow up to the end of the gzip data.
std::expected<void, AppFailure> read_tar_gz_stream(const std::filesystem::path& archive,
                                                   const std::optional<std::filesystem::path>& root,
                                                   const CancellationFlag& flag, uint64_t cap,
                                                   uint64_t max_entries);

// The basic mode over a decompressed payload.tar; nothing after its first zero block is examined.
std::expected<void, AppFailure> extract_tar_file(const std::filesystem::path& payload,
                                                 const std::filesystem::path& root,
                                                 const CancellationFlag& flag);
std::expected<void, AppFailure> test_tar_file(const std::filesystem::path& payload,
                                              const CancellationFlag& flag);

// The test of a tar inside LZ4, Brotli or Snappy without an intermediate file. It answers as
// decoding the whole stream first and then testing the payload would: a damaged stream gives the
// decoder's message even when the member checks failed first.
std::expected<void, AppFailure> test_tar_stream(const std::filesystem::path& archive, NativeCodec codec,
                                                const CancellationFlag& flag);

// The extraction of a tar inside LZ4, Brotli or Snappy, streamed from the decoder into the member
// loop (basic mode) without an intermediate payload file. Answers as decoding the whole stream
// first and then extracting the payload would; progress as decompress_native_stream reports it.
std::expected<void, AppFailure> extract_tar_stream(const std::filesystem::path& archive, NativeCodec codec,
                                                   const std::filesystem::path& root,
                                                   const CancellationFlag& flag, const StreamProgress& progress);

// The member loops.
std::expected<void, AppFailure> extract_tar_entries(TarInput& input, const std::filesystem::path& root,
                                                    const CancellationFlag& flag,
                                                    const std::optional<TarLimits>& limits);
std::expected<void, AppFailure> test_tar_entries(TarInput& input, const CancellationFlag& flag,
                                                 const std::optional<TarLimits>& limits);

}  // namespace orvanta
