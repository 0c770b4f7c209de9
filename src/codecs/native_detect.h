// Which archives the program reads itself, decided by the file name alone.
//
// Tar wrapped in gzip, LZ4 frames, Brotli or Snappy framing, and single LZ4, Brotli and Snappy
// streams are native; a plain gzip file is not (gzip always means tar here). Used by the engine
// router and by every native operation and decoder. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace orvanta {

// The outer compression of a native format. The numeric values are fixed.
enum class NativeCodec : uint8_t {
  kGzip = 0,    // one or more gzip members
  kBrotli = 1,
  kLz4 = 2,     // the LZ4 frame format
  kSnappy = 3,  // the Snappy framed format
};

std::string_view to_text(NativeCodec codec);  // "gzip", "brotli", "lz4", "snappy"

struct NativeFormat {
  std::string_view suffix;     // the matched suffix with its leading dot: ".tar.gz", ".tgz", ".lz4", ...
  std::string_view format_id;  // archive type, method and observer format: "tar.gz", "brotli", ...
  NativeCodec codec;
  bool is_tar;                 // the decompressed data is a tar archive

  friend bool operator==(const NativeFormat&, const NativeFormat&) = default;
};

// The native formats in the order in which they are tried.
std::span<const NativeFormat> native_formats();

// The native format of `path`, decided by its last component: ASCII letters folded to lower case,
// the first suffix of `native_formats()` that the name ends with while being strictly longer than
// it. A path without a last component ("", "dir/") has none. A name equal to a suffix does not
// match that suffix, so a file named ".tar.lz4" is a single LZ4 stream and one named ".tgz" is not
// native.
std::optional<NativeFormat> detect_native_format(const std::filesystem::path& path);

}  // namespace orvanta
