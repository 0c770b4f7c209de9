#include "codecs/native_detect.h"

#include <array>
#include <string>

namespace orvanta {

namespace {

constexpr std::array<NativeFormat, 8> kNativeFormats{{
    {".tar.gz", "tar.gz", NativeCodec::kGzip, true},
    {".tgz", "tar.gz", NativeCodec::kGzip, true},
    {".tar.lz4", "tar.lz4", NativeCodec::kLz4, true},
    {".tar.br", "tar.br", NativeCodec::kBrotli, true},
    {".tar.sz", "tar.sz", NativeCodec::kSnappy, true},
    {".lz4", "lz4", NativeCodec::kLz4, false},
    {".br", "brotli", NativeCodec::kBrotli, false},
    {".sz", "snappy", NativeCodec::kSnappy, false},
}};

}  // namespace

std::string_view to_text(NativeCodec codec) {
  switch (codec) {
    case NativeCodec::kGzip: return "gzip";
    case NativeCodec::kBrotli: return "brotli";
    case NativeCodec::kLz4: return "lz4";
    case NativeCodec::kSnappy: return "snappy";
  }
  return {};
}

std::span<const NativeFormat> native_formats() { return kNativeFormats; }

std::optional<NativeFormat> detect_native_format(const std::filesystem::path& path) {
  // On Linux the name is bytes; the suffixes are ASCII, so folding the ASCII letters of the bytes
  // decides exactly as folding the UTF-8 form with replacement characters would.
  std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const NativeFormat& format : kNativeFormats) {
    if (name.size() > format.suffix.size() && name.ends_with(format.suffix)) return format;
  }
  return std::nullopt;
}

}  // namespace orvanta
