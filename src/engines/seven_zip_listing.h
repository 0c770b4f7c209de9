// The 7zz technical listing (`l -slt`) and what it tells about an archive.
//
// One listing run gives two readings of the same standard output: the entries as ListingRecords
// (archive.list and the short-name guard of extraction) and one ArchiveProperties record
// (archive.inspect and the preflight of every 7zz extraction). Both readers work on the raw bytes
// of the output, line by line, and repair only the texts they keep (ill-formed UTF-8 becomes
// U+FFFD), so the output is never held twice.
//
// How 7zz 26 prints the listing on Linux, and how it is read here:
// - An archive block ("--", "Path = ", "Type = ", ...) is followed by a line of ten dashes and one
//   block per entry, blocks separated by empty lines. Every property line is "Key = value".
// - A value holding line breaks (an archive or entry comment) is printed as "Key = ", a line "{",
//   the raw lines, and a line "}". Everything up to the first line "}" is that value and is never
//   read as listing data, so a comment holding "Path = ../../evil" makes no entry and one holding
//   "Type = rar" changes no type. A "{" inside the value does not nest: a comment can then never
//   hide the real entries that follow it.
// - "Path = " keeps the rest of the line as written: leading and trailing spaces are part of the
//   name. 7zz prints '/' as separator, a line feed of a name as '_' and every other byte as it is:
//   a carriage return that ends a name (a macOS "Icon\r") stands before the line's LF, and stays
//   part of the name (see name_as_listed). A listing whose lines end in CR LF loses the CR of each.
// - "Anti = +" marks an anti-item of a 7z made as a difference to an older one: the mark of an
//   item deleted since, which 7zz counts and names among what it extracts but never makes.
// - "Attributes = D drwxr-xr-x": only the leading attribute letters (before the first space) say
//   whether the entry is a folder; the Unix part and the hexadecimal high word may hold a 'D'.
//   The Unix part, where there is one, is the last word, written as `ls -l` writes a mode; a tar
//   entry shows the same text as "Mode = dr-xr-xr-x". An archive made on Windows has none.
// - "Packed Size = " is empty for the entries after the first of a solid block: not known.
// - "Modified = " carries seven fractional digits for 7z archives and is kept as printed.
// - Single streams (bzip2, xz, zstd, and possibly lzma and Z) print an entry block without "Path":
//   it is the stream's one entry, named by the archive's stem. bzip2 and zstd leave its "Packed
//   Size" empty: the stream is the whole file. A stream inside another archive (a .deb's
//   data.tar.xz) follows the outer archive's block, a line "----" with the block of the item it was
//   opened from, and a line "--" with its own archive block.
//
// The readers are pure or read only the archive's head, and are safe from any thread. The listing
// runs start 7zz and belong on the request's main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/seven_zip_runner.h"
#include "platform/secret_buffer.h"

namespace orvanta {

// "+", "yes", "true" give true; "-", "no", "false" give false (trimmed, ASCII case folded);
// anything else, the empty text included, gives unknown.
Tristate parse_listing_flag(std::string_view text);

// What the caller knows of an archive that is one compressed stream: the name of its entry (the
// archive's stem, see `archive_stem_name`) and the archive file's length.
struct SingleStream {
  std::string name;
  std::optional<uint64_t> length;
};

// The entries of a technical listing, in output order. Of the lines before the first line of ten
// dashes only the archive blocks' paths and the sizes of the items between them are read. An
// entry is emitted when its block ends (an empty line, or the end of the text) and its path is not
// empty; a block that starts before the previous one ended replaces it. An entry's mode is that of
// its "Mode" or the Unix part of its "Attributes", whichever comes last and reads as a mode. An
// entry block without "Path" is a single stream's: when 7zz opened the stream from an item of an
// outer archive (a .deb's data.tar.xz) it is named by that item without its last extension
// (data.tar, what 7zz extracts) and, lacking a packed size, takes the item's size; otherwise it is
// named `stream.name` and takes `stream.length`. With an empty name such a block is skipped.
std::vector<ListingRecord> parse_slt_listing(std::string_view text,
                                             const SingleStream& stream = {});

// A name found on disk as 7zz's listing shows it: bytes that are not UTF-8 replaced by U+FFFD, a
// line feed by '_', every other byte as it is. What lands is held against the listing in this form,
// so that two names only a line feed and a '_' tell apart are taken for one.
std::string name_as_listed(std::string_view name);

// Whether the listing may show a folder whose mode lacks one of its owner's bits: false only when
// no line ends in a folder's mode text ("d" and three triads, as "Mode" and the Unix part of
// "Attributes" print it) that lacks one, so that the entries need not be read for it. One search
// through the text; a name ending in such a text only answers true.
bool listing_may_narrow_folders(std::string_view text);

// Whether the listing may show an entry for the folder the archive is extracted into (a tar's
// "./", a folder or a link): false only when no entry's path is made of "." and "/" alone, so that
// the entries need not be read for it.
bool listing_may_list_its_root(std::string_view text);

// Whether the listing may show an anti-item: false only when no line starts "Anti = " with a
// value that reads true, so that the entries need not be read for them.
bool listing_may_hold_anti_items(std::string_view text);

// One entry block as the properties reader sees it.
struct SltEntry {
  bool has_path = false;  // a non-empty "Path", or a single-stream block without one
  bool size_seen = false;
  std::optional<uint64_t> size;  // none when the value was not a valid number
  bool packed_seen = false;
  std::optional<uint64_t> packed_size;
  bool is_dir = false;
  std::vector<std::string> methods;
  Tristate comment = Tristate::kUnknown;
  Tristate encrypted = Tristate::kUnknown;
};

// The running totals over the entries of a listing. Counts saturate at the largest 64-bit value.
struct ListingTotals {
  uint64_t entries = 0;
  uint64_t file_count = 0;
  uint64_t directory_count = 0;
  uint64_t files_with_size = 0;
  uint64_t files_with_known_encryption = 0;
  uint64_t entries_with_known_comment = 0;
  bool any_encrypted = false;
  bool any_comment = false;
  bool size_seen = false;
  bool size_incomplete = false;
  uint64_t unpacked_size = 0;
  bool packed_seen = false;
  bool packed_incomplete = false;
  uint64_t packed_size = 0;
  std::vector<std::string> methods;
};

// Folds one entry into the totals; an entry without a path is ignored.
void accumulate_listing_entry(ListingTotals& totals, const SltEntry& entry);

// The archive's properties from the archive block ("Type", "Solid", "Blocks", "Headers Size",
// "Physical Size", "Comment") and the totals over the entry blocks. Output that is no listing gives
// no entries and every property absent or unknown. physical_size is only what 7zz reported. A
// single stream's block without a valid packed size counts the stream's length as parse_slt_listing
// takes it (`stream_length` for a stream that is the archive itself).
ArchiveProperties sevenzip_listing_to_properties(std::string_view text,
                                                 std::optional<uint64_t> stream_length = {});

enum class SingleStreamFormat : uint8_t { kNone, kBzip2, kXz };

// Reads up to 6 bytes of the archive: "BZh" and a digit 1 to 9 is bzip2, FD 37 7A 58 5A 00 is xz;
// anything else, and a file that cannot be opened or read (or is no regular file), is none.
SingleStreamFormat detect_single_stream_format(const std::filesystem::path& archive);

// The file name without its last extension, as text (ill-formed UTF-8 replaced); empty when the
// path has no file name. notes.txt.bz2 gives notes.txt.
std::string archive_stem_name(const std::filesystem::path& archive);

// The stand-in record of a bzip2 or xz file's one entry: its stem, no time, size 0, packed size
// the file's length (0 when it cannot be read). None for other files and for a path without stem.
std::optional<ListingRecord> single_stream_listing_record(const std::filesystem::path& archive);

// --- The listing run ----------------------------------------------------------------------------

// Runs `7zz -y l -slt -sccUTF-8 [-mcp=...] [-p] -- archive` to its end (the password goes through
// standard input). Exit codes 0 and 1 give the output. A failure is one message: the password
// messages when a password was given, or for 255 with "Break signaled"/"Enter password" and 2
// with "Wrong password"/"Cannot open encrypted archive"; otherwise "Orvanta: 処理に失敗しました
// （コード N）…", a line feed and the trimmed output and error text, tagged by the classification of
// that text. A wrong encoding text fails before 7zz starts.
std::expected<SevenZipCapture, AppFailure> sevenzip_list(
    const std::string& seven_zip, const std::filesystem::path& archive,
    const platform::SharedSecret& password, std::optional<std::string_view> filename_encoding);

// sevenzip_list inside a validation span, under a reservation without paths (refusals returned
// as they are) whose child control is a cancellation flag that the listing does not consult: a
// cancellation lets 7zz run to its end. What the engine entries and the extractions call.
std::expected<SevenZipCapture, AppFailure> run_sevenzip_listing(
    const std::string& seven_zip, const std::filesystem::path& archive,
    const platform::SharedSecret& password, std::optional<std::string_view> filename_encoding);

// The same listing run beside other work of the request (SevenZipCaptureInBackground): started
// inside a validation span, under a reservation without paths whose child control stops 7zz (a
// cancellation of the task ends it). Its messages are those of run_sevenzip_listing; a failure to
// start is returned at once, a run stopped by a cancellation finishes with "Orvanta:
// 処理をキャンセルしました [QV:ERR_CANCELLED]". Start it from the request's main thread.
class SevenZipListingInBackground {
 public:
  static std::expected<std::unique_ptr<SevenZipListingInBackground>, AppFailure> start(
      const std::string& seven_zip, const std::filesystem::path& archive,
      const platform::SharedSecret& password, std::optional<std::string_view> filename_encoding);
  // Waits for the end of the listing. Call once.
  std::expected<SevenZipCapture, AppFailure> finish();

 private:
  SevenZipListingInBackground() = default;
  std::unique_ptr<SevenZipCaptureInBackground> run_;
  bool with_password_ = false;
  std::optional<observe::ExecutionContext> validation_span_;
};

}  // namespace orvanta
