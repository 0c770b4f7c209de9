// Zone.Identifier marks: carrying the downloaded-file mark of a source archive over to what is
// extracted from it.
//
// Windows marks a file that came from the Internet with a stream "Zone.Identifier", a small INI
// text whose [ZoneTransfer] section holds the security zone in the key ZoneId. On Linux the stream
// is the extended attribute "user.Zone.Identifier" (platform/xattr.h).
//
// The mark of the archive is read once, before extraction. Zones below 3 are not carried over. A
// clean mark (one [ZoneTransfer] section first, one consistent ZoneId, valid UTF-8, at most 4096
// bytes) is carried over as it was read; anything else that names a zone of 3 or more is carried
// over as "[ZoneTransfer]\r\nZoneId={zone}\r\n" with the highest zone found. The commit writes the
// mark on every staged file it is about to move into the destination, on the file it verified.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_failure.h"
#include "safefs/file_identity.h"

namespace orvanta {

// The name of the stream that holds the mark.
inline constexpr std::string_view kZoneIdentifierStream = "Zone.Identifier";
// How many bytes of a source mark are interpreted; one more is read to tell that it was longer.
inline constexpr size_t kZoneIdentifierMaxBytes = 4096;

// What is written into each extracted file's stream.
struct ZoneIdentifierContent {
  std::string text;      // the exact bytes to write (UTF-8)
  uint32_t zone_id = 0;  // the zone found, 3 or more

  friend bool operator==(const ZoneIdentifierContent&, const ZoneIdentifierContent&) = default;
};

// "[ZoneTransfer]\r\nZoneId={zone}\r\n".
std::string normalized_zone_identifier_text(uint32_t zone_id);

// Interprets the first bytes of a source mark, as read: up to kZoneIdentifierMaxBytes + 1 bytes,
// where a length above kZoneIdentifierMaxBytes means that the mark was longer and its last, possibly
// cut, line is ignored. The bytes are UTF-8 (an EF BB BF prefix is dropped) or, after FF FE,
// UTF-16 little-endian. Nothing when no zone of 3 or more is found. A pure function.
std::optional<ZoneIdentifierContent> parse_zone_identifier(std::string_view bytes);

// The mark of the item at `path` (a final symbolic link is followed), to be carried over; nothing
// when there is none, it cannot be read, or its zone is below 3. Never fails otherwise.
std::optional<ZoneIdentifierContent> read_zone_identifier(const std::filesystem::path& path);

// What became of one file's mark: written, or left without it (the file could not be opened,
// identified, inspected, made writable, or its volume refused the mark). A failure instead means
// that the file changed after it was verified; the commit stops on it.
enum class ZoneWriteStatus { kApplied, kNotApplied };
using ZoneWriteOutcome = std::expected<ZoneWriteStatus, AppFailure>;

// "Orvanta: 書き出し前の項目が検証後に変化しました" with ERR_DEST_UNSAFE.
AppFailure zone_item_changed_failure();

// Writes the mark on the staged regular file at `path`, which must still be the item with the
// identity `expected`. The mark is created new: a file that already has one gives the error
// failure, as does a file whose identity differs or another item under the name. A read-only file
// is made writable for the write and read-only again afterwards; its last-access and last-write
// times are put back. A failed write leaves no mark behind (the attribute write is atomic).
ZoneWriteOutcome write_zone_identifier(const std::filesystem::path& path,
                                       const FileIdentity& expected,
                                       const ZoneIdentifierContent& content);

// Setting the attribute bits of an open file (read-only on or off) is platform::set_file_attributes
// (platform/xattr.h): on Linux the read-only attribute is a mode without any write bit.

// True only when the volume of `path` is known to keep no named streams (its file system answers
// ENOTSUP for user attributes). A query that fails in any other way answers false, so the write is
// still attempted.
bool volume_lacks_named_streams(const std::filesystem::path& path);

}  // namespace orvanta
