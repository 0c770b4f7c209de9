/*
 * Builds encoded inputs for codec tests: gzip, LZ4 and Brotli streams through their libraries,
 * Snappy framed streams assembled by hand around the raw block compressor, and tar archives built
 * block by block. A tar header is a zeroed 512-byte block that gets its fields and then its
 * checksum. A member appends data padded to 512 bytes, and tar_end closes the archive. After
 * changing header bytes, a test calls fix_tar_checksum so the checksum still matches.
 */
#include "codec_fixtures.h"

#include <brotli/encode.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "codecs/crc32c.h"

namespace orvanta::testing {

std::string gzip_member(std::string_view data) {
  z_stream stream{};
  // Level 6; windowBits 16 + MAX_WBITS makes zlib write the gzip wrapper rather than the zlib one.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound plus slack lets one Z_FINISH call finish the stream; if it does not finish,
  // deflate does not return Z_STREAM_END and this throws.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string lz4_frame(std::string_view data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // The bound uses the same preferences, so the checksummed frame fits in one call.
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error("LZ4F_compressFrame");
  out.resize(n);
  return out;
}

std::string brotli_stream(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // A zero bound is replaced so the output buffer is never empty.
  if (size == 0) size = 64;
  std::string out(size, '\0');
  // `size` goes in as the buffer capacity and comes back as the compressed length; quality is 5.
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress");
  }
  out.resize(size);
  return out;
}

std::string snappy_chunk(std::string_view data, bool uncompressed) {
  // The CRC covers the uncompressed data in both chunk types.
  const uint32_t crc = mask_crc32c(crc32c({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  std::string body;
  if (uncompressed) {
    body = data;
  } else {
    snappy::Compress(data.data(), data.size(), &body);
  }
  // The 3-byte little-endian length counts the 4 CRC bytes plus the body, so a 10-byte body gives
  // 14: 0x0E 0x00 0x00.
  const size_t length = body.size() + 4;
  std::string out;
  out += static_cast<char>(uncompressed ? 0x01 : 0x00);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>((length >> 16) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  return out + body;
}

std::string snappy_framed(const std::vector<std::string>& chunks, bool uncompressed) {
  // The stream identifier chunk, with an explicit length because the literal holds NUL bytes.
  std::string out("\xff\x06\x00\x00sNaPpY", 10);
  // A chunk holds at most 64 KiB of data: longer pieces are split.
  for (const std::string& piece : chunks) {
    // An empty piece yields no chunk.
    for (size_t at = 0; at < piece.size(); at += 65536) {
      out += snappy_chunk(std::string_view(piece).substr(at, 65536), uncompressed);
    }
  }
  return out;
}

namespace {

void put_field(std::string& block, size_t offset, size_t width, std::string_view text) {
  // Text longer than `width` is cut; text that fills the field gets no terminator, and the rest
  // stays zero.
  std::memcpy(block.data() + offset, text.data(), std::min(width, text.size()));
}

std::string octal(uint64_t value, size_t digits) {
  char buffer[32];
  // Zero-padded to `digits`, wider when the value needs more; 11 digits leave the 12-byte size
  // field its NUL.
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(digits),
                static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

void fix_tar_checksum(std::string& archive, size_t offset) {
  // The checksum field counts as eight spaces while summing. The largest sum, 512 × 255 = 130560,
  // is 377000 in octal and fits in six digits.
  std::memset(archive.data() + offset + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(archive[offset + i]);
  const std::string text = octal(sum, 6);
  std::memcpy(archive.data() + offset + 148, text.data(), 6);
  archive[offset + 154] = '\0';
  archive[offset + 155] = ' ';
}

std::string tar_header(const TarHeader& header) {
  std::string block(512, '\0');
  put_field(block, 0, 100, header.name);
  put_field(block, 100, 8, header.mode);
  put_field(block, 108, 8, "0000000");
  put_field(block, 116, 8, "0000000");
  // A non-empty size_text goes in raw, so a test can write any size field.
  if (header.size_text.empty()) {
    put_field(block, 124, 12, octal(header.size, 11));
  } else {
    put_field(block, 124, 12, header.size_text);
  }
  put_field(block, 136, 12, header.mtime);
  block[156] = header.type;
  switch (header.magic) {
    // The ustar magic plus version "00", and the GNU magic across both fields.
    case TarMagic::kUstar: put_field(block, 257, 8, std::string_view("ustar\0" "00", 8)); break;
    case TarMagic::kGnu: put_field(block, 257, 8, std::string_view("ustar  \0", 8)); break;
    case TarMagic::kOld: break;
  }
  // Old headers have no prefix field.
  if (header.magic != TarMagic::kOld) put_field(block, 345, 155, header.prefix);
  fix_tar_checksum(block, 0);
  return block;
}

std::string tar_member(const TarHeader& header, std::string_view data) {
  std::string out = tar_header(header);
  out += data;
  // Pads to the next 512 multiple: 700 bytes get 324 zeros, and 1024 get none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string tar_file(std::string_view name, std::string_view data, std::string_view mode) {
  TarHeader header;
  header.name = name;
  header.size = data.size();
  header.mode = mode;
  return tar_member(header, data);
}

std::string tar_folder(std::string_view name) {
  TarHeader header;
  header.name = name;
  header.type = '5';
  header.mode = "0000755";
  // A folder has size 0, so the header alone is the member.
  return tar_header(header);
}

std::string tar_extension(char type, std::string_view data) {
  TarHeader header;
  header.name = "ext";
  header.type = type;
  header.size = data.size();
  // A GNU long name gets its fixed name and GNU magic; other types stay ustar under "ext".
  if (type == 'L') {
    header.name = "././@LongLink";
    header.magic = TarMagic::kGnu;
  }
  return tar_member(header, data);
}

std::string pax_record(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length counts its own digits, so the guess grows until it fits. For a body of 9, 10 gives
  // 2+9=11, and 11 holds.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Two zero blocks end the archive.
std::string tar_end() { return std::string(1024, '\0'); }

}  // namespace orvanta::testing
