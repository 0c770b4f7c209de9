// Encoders and a tar writer for codec tests: small, plain and independent of the decoders under
// test (the Snappy framing is written here by hand over the raw block compressor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

// One gzip member of `data` (zlib's gzip wrapper).
std::string gzip_member(std::string_view data);
// One LZ4 frame with content checksum.
std::string lz4_frame(std::string_view data);
// One Brotli stream.
std::string brotli_stream(std::string_view data);
// A Snappy framed stream: the identifier, then one chunk per piece of `chunks` (compressed chunks
// unless `uncompressed`).
std::string snappy_framed(const std::vector<std::string>& chunks, bool uncompressed = false);
// A single Snappy chunk (type 0x00 or 0x01) of `data` with its masked CRC-32C.
std::string snappy_chunk(std::string_view data, bool uncompressed);

// The tar header magics.
enum class TarMagic { kUstar, kGnu, kOld };

struct TarHeader {
  std::string name;
  uint64_t size = 0;
  char type = '0';
  TarMagic magic = TarMagic::kUstar;
  std::string prefix;
  std::string mode = "0000644";
  std::string mtime = "00000000000";  // octal text
  std::string size_text;              // overrides `size` when not empty (raw 12 bytes or fewer)
};

// One 512-byte header block with a correct (unsigned) checksum.
std::string tar_header(const TarHeader& header);
// Header, data and padding of one member.
std::string tar_member(const TarHeader& header, std::string_view data);
// A file member of `data` under `name` (ustar, mode 0644).
std::string tar_file(std::string_view name, std::string_view data, std::string_view mode = "0000644");
// A folder member.
std::string tar_folder(std::string_view name);
// An extension header ('x', 'g' or 'L') with its data.
std::string tar_extension(char type, std::string_view data);
// A PAX record "LEN key=value\n" with the right length.
std::string pax_record(std::string_view key, std::string_view value);
// Two zero blocks.
std::string tar_end();
// Recomputes the checksum of the header at `offset` in `archive` (after a test changed a byte).
void fix_tar_checksum(std::string& archive, size_t offset);

}  // namespace orvanta::testing
