/*
 * Checks split-archive requests before a run and recognises the names of existing volume sets. On
 * the creation side, the format and size text are checked, a "-v" size switch is placed just
 * before the "--" of the archiver arguments, and the destination folder is listed so that the
 * output name and any volume name of the set are refused if already present. On the reading side,
 * parse_volume_name reads a name in either the numbered form ("<base>.7z.001") or the part form
 * ("<base>.part1.rar"). discover_volume_set lists the folder, keeps entries with the same kind and
 * lowered base, and records numbers missing below the highest. Every refusal is an AppFailure
 * carrying an error code and its message text.
 */
#include "safefs/volume_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/app_error.h"
#include "core/user_messages.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace orvanta {

using platform::Symlinks;

namespace fs = std::filesystem;

namespace {

using E = AppErrorCode;

constexpr std::string_view kMsgBadSize = "Orvanta: 分割サイズの指定が正しくありません";
constexpr std::string_view kMsgRarCreate = "Orvanta: RAR 形式は解凍のみに対応しています";
constexpr std::string_view kMsgFormatCreatePrefix = "Orvanta: ";
constexpr std::string_view kMsgFormatCreateSuffix = " 形式の分割ファイル作成には対応していません";
constexpr std::string_view kMsgArgsEmpty = "Orvanta: 圧縮コマンドが空です";
constexpr std::string_view kMsgArgsNoEnd = "Orvanta: 圧縮引数の位置終端がありません";
constexpr std::string_view kMsgArgsDuplicateSize = "Orvanta: 分割サイズが重複して指定されています";
constexpr std::string_view kMsgArgsFormatMismatch = "Orvanta: 圧縮形式と分割形式が一致していません";
constexpr std::string_view kMsgExtensionPrefix = "Orvanta: 分割ファイルの拡張子は .";
constexpr std::string_view kMsgExtensionSuffix = " にしてください";
constexpr std::string_view kMsgDestUnknown = "Orvanta: 分割ファイルの保存先を確認できません";
constexpr std::string_view kMsgDestMissing = "Orvanta: 分割ファイルの保存先が見つかりません";
constexpr std::string_view kMsgDestNotFolder =
    "Orvanta: 分割ファイルの保存先はフォルダーではありません";
constexpr std::string_view kMsgOutputExists = "Orvanta: 同名の出力ファイルが既にあります";
constexpr std::string_view kMsgVolumeExists =
    "Orvanta: 同名の分割ファイルが既にあります。別の名前を指定してください";
constexpr std::string_view kMsgNotVolumeName = "Orvanta: 対応している分割ファイル名ではありません";
constexpr std::string_view kMsgSelectedUnknown = "Orvanta: 選択した分割ファイルを確認できません";
constexpr std::string_view kMsgSelectedMissing = "Orvanta: 選択した分割ファイルが見つかりません";
constexpr std::string_view kMsgSelectedNotFile =
    "Orvanta: 選択した分割ファイルはファイルではありません";
constexpr std::string_view kMsgFolderUnknown =
    "Orvanta: 分割ファイルのあるフォルダーを確認できません";
constexpr std::string_view kMsgDuplicateNumber = "Orvanta: 同じ番号の分割ファイルが複数あります";
constexpr std::string_view kMsgPartsMissingPrefix = "Orvanta: 分割ファイルの一部が見つかりません（欠落: ";
constexpr std::string_view kMsgPartsMissingSuffix = "）";
constexpr std::string_view kMsgPartsMoreBefore = "ほか";
constexpr std::string_view kMsgPartsMoreAfter = "巻";

// Caps how many missing numbers require_complete_volume_set spells out; the count of any further
// ones is appended instead.
constexpr size_t kMaxListedMissing = 10;

struct SizeRow {
  VolumeSize size;
  std::string_view text;
  uint64_t bytes;
};

// The size accessors index this array with the enum's value, so row i must be the row for enum
// value i; parse_volume_size matches the text exactly and case-sensitively, so "10M" is refused.
constexpr std::array kSizes = {
    SizeRow{VolumeSize::k512k, "512k", 0x80000},
    SizeRow{VolumeSize::k10m, "10m", 0xA00000},
    SizeRow{VolumeSize::k100m, "100m", 0x6400000},
    SizeRow{VolumeSize::k512m, "512m", 0x20000000},
    SizeRow{VolumeSize::k650m, "650m", 0x28A00000},
    SizeRow{VolumeSize::k700m, "700m", 0x2BC00000},
    SizeRow{VolumeSize::k1g, "1g", 0x40000000},
    SizeRow{VolumeSize::k2g, "2g", 0x80000000},
};

std::unexpected<VolumeMessage> refuse(std::string_view message, AppErrorCode code) {
  return std::unexpected(AppFailure{code, std::string(message)});
}

// Only ASCII letters change; bytes of 0x80 and above pass through untouched, so multibyte UTF-8
// sequences survive unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Unequal lengths return false before any byte is compared.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Lower case by code point, as names are compared on a case-insensitive volume; bytes that are not
// valid UTF-8 are kept as they are.
std::string lower_name(std::string_view text) {
  // U8_NEXT moves i past each sequence and sets c negative when it is ill-formed; those bytes are
  // copied verbatim, so "ABC.7z" becomes "abc.7z" while stray bytes stay as they are.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    // If the lowered code point cannot be re-encoded, the original bytes are appended in its
    // place.
    U8_APPEND(buffer, n, U8_MAX_LENGTH, lower, error);
    if (error) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

// A volume number of `min_digits` to `max_digits` ASCII digits with a value from 1 to 99999.
std::optional<uint32_t> parse_number(std::string_view digits, size_t min_digits,
                                     size_t max_digits) {
  // Only plain digits are accepted, with no sign or space; the width limits are checked before any
  // value is built.
  if (digits.size() < min_digits || digits.size() > max_digits || !all_ascii_digits(digits)) {
    return std::nullopt;
  }
  uint32_t value = 0;
  // At most five digits are read, so the value is at most 99999 and cannot overflow uint32_t.
  for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
  // An all-zero run such as "000" yields 0 and is refused, just like a value above
  // kMaxVolumeNumber.
  if (value < 1 || value > kMaxVolumeNumber) return std::nullopt;
  return value;
}

// The number of the first volume, spelt after the selected one: a zero-led selection keeps its
// width.
std::string first_number_like(std::string_view selected_digits, std::string_view plain) {
  // For example, selected "0003" gives "0001" (same width), "003" gives "001", and "1000" or "12"
  // gives the plain spelling passed in.
  if (!selected_digits.starts_with('0')) return std::string(plain);
  return std::string(selected_digits.size() - 1, '0') + "1";
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent, so the current folder "." is used.
  return folder.empty() ? fs::path(".") : folder;
}

std::string_view archive_extension(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::k7z: return ".7z";
    case VolumeKind::kZip: return ".zip";
    case VolumeKind::kRar: return ".rar";
  }
  // Reached only for a value outside the listed enumerators.
  return ".7z";
}

VolumeName make_volume_name(const fs::path& folder, VolumeKind kind, std::string_view base,
                            uint32_t number, size_t digit_count, const std::string& first_name) {
  VolumeName name;
  name.kind = kind;
  name.number = number;
  name.digit_count = digit_count;
  name.first_volume_path = folder / first_name;
  // The archive path is the base plus the kind's extension, for example base "photos" with kind 7z
  // gives "photos.7z".
  name.archive_path = folder / (std::string(base) + std::string(archive_extension(kind)));
  name.folder = folder;
  // The lowered folder and base are the keys discover_volume_set compares, so members of a set
  // match case-insensitively.
  name.folder_lower = lower_name(folder.native());
  name.base_lower = lower_name(base);
  return name;
}

// A folder's names, and the folder held open to look at its items.
struct FolderListing {
  platform::UniqueFd folder;
  std::vector<std::string> names;
};

// Lists the names in a folder; fails on any listing error.
std::optional<FolderListing> list_folder(const fs::path& folder) {
  // The folder descriptor stays open in the result so that entries can then be examined relative
  // to it with stat_at.
  auto opened = platform::open_directory_for_listing(folder.string());
  if (!opened) return std::nullopt;
  auto names = platform::list_directory_at(opened->get());
  if (!names) return std::nullopt;
  return FolderListing{*std::move(opened), *std::move(names)};
}

// What a path leads to, links followed: a missing item (or a missing folder on the way) apart
// from any other failure.
enum class PathKind { kMissing, kUnknown, kFolder, kFile, kOther };

PathKind path_kind(const fs::path& path) {
  // Links are followed; "not found" and "not a directory" (a file on the way) both count as
  // missing, and any other error is unknown.
  const auto status = platform::stat_path(path.string(), Symlinks::kFollow);
  if (!status) {
    const platform::ErrorKind kind = status.error().kind();
    const bool missing =
        kind == platform::ErrorKind::kNotFound || kind == platform::ErrorKind::kNotADirectory;
    return missing ? PathKind::kMissing : PathKind::kUnknown;
  }
  if (status->is_directory()) return PathKind::kFolder;
  return status->is_regular() ? PathKind::kFile : PathKind::kOther;
}

}  // namespace

std::string_view volume_size_text(VolumeSize size) {
  return kSizes[static_cast<size_t>(size)].text;
}

uint64_t volume_size_bytes(VolumeSize size) { return kSizes[static_cast<size_t>(size)].bytes; }

std::expected<VolumeSize, VolumeMessage> parse_volume_size(std::string_view text) {
  for (const SizeRow& row : kSizes) {
    if (row.text == text) return row.size;
  }
  // Any size text not in the table is refused here with ERR_INTERNAL.
  return refuse(kMsgBadSize, E::ERR_INTERNAL);
}

std::string volume_switch(VolumeSize size) {
  return "-v" + std::string(volume_size_text(size));
}

std::string_view volume_kind_format(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::k7z: return "7z";
    case VolumeKind::kZip: return "zip";
    case VolumeKind::kRar: return "rar";
  }
  return "7z";
}

std::expected<VolumeKind, VolumeMessage> split_kind_from_format(std::string_view format) {
  if (format == "7z") return VolumeKind::k7z;
  if (format == "zip") return VolumeKind::kZip;
  // RAR gets its own refusal, while any other unknown format has its name embedded in the message.
  if (format == "rar") return refuse(kMsgRarCreate, E::ERR_CREATE_NOT_SUPPORTED);
  std::string message(kMsgFormatCreatePrefix);
  message += format;
  message += kMsgFormatCreateSuffix;
  return refuse(message, E::ERR_CREATE_NOT_SUPPORTED);
}

std::expected<std::vector<std::string>, VolumeMessage> check_split_compress_args(
    const std::vector<std::string>& args, std::string_view format, std::string_view size_text) {
  auto kind = split_kind_from_format(format);
  if (!kind) return std::unexpected(kind.error());
  auto size = parse_volume_size(size_text);
  if (!size) return std::unexpected(size.error());
  if (args.empty()) return refuse(kMsgArgsEmpty, E::ERR_INPUT_EMPTY);

  // The first "--" ends the options; anything after it is positional, so a "-v..." there is not
  // treated as a size switch.
  size_t end_of_options = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      end_of_options = i;
      break;
    }
  }
  // Without a "--" the size switch would have no defined place, so the arguments are refused.
  if (end_of_options == args.size()) return refuse(kMsgArgsNoEnd, E::ERR_INTERNAL);

  const std::string type_switch = "-t" + std::string(volume_kind_format(*kind));
  bool type_found = false;
  for (size_t i = 0; i < end_of_options; ++i) {
    // Any option before "--" starting with "-v" is refused as a second size; the type switch is
    // matched case-insensitively, so "-T7Z" counts as "-t7z".
    if (args[i].starts_with("-v")) return refuse(kMsgArgsDuplicateSize, E::ERR_INTERNAL);
    if (ascii_iequals(args[i], type_switch)) type_found = true;
  }
  if (!type_found) return refuse(kMsgArgsFormatMismatch, E::ERR_CREATE_NOT_SUPPORTED);

  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // For example {"a","-t7z","--","out.7z","in"} with "10m" becomes
  // {"a","-t7z","-v10m","--","out.7z","in"}.
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(end_of_options));
  out.push_back(volume_switch(*size));
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(end_of_options), args.end());
  return out;
}

std::expected<SplitPlan, VolumeMessage> validate_split_request(const fs::path& output,
                                                               std::string_view format,
                                                               std::string_view size_text) {
  auto kind = split_kind_from_format(format);
  if (!kind) return std::unexpected(kind.error());
  auto size = parse_volume_size(size_text);
  if (!size) return std::unexpected(size.error());

  const fs::path file_name = output.filename();
  // A path ending in a separator, "." or ".." has no usable file name.
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return refuse(kVolumeOutputNameMissingText, E::ERR_INPUT_EMPTY);
  }
  const std::string extension = output.extension().native();
  const std::string_view kind_format = volume_kind_format(*kind);
  // The extension includes its dot, which substr(1) drops; the comparison ignores ASCII case, so
  // "BACKUP.ZIP" passes for zip, but an extension that is not valid UTF-8 is refused.
  if (extension.empty() || !platform::is_valid_utf8(extension) ||
      !ascii_iequals(std::string_view(extension).substr(1), kind_format)) {
    std::string message(kMsgExtensionPrefix);
    message += kind_format;
    message += kMsgExtensionSuffix;
    return refuse(message, E::ERR_CREATE_NOT_SUPPORTED);
  }

  const fs::path folder = folder_of(output);
  const PathKind folder_kind = path_kind(folder);
  // Missing, unknown and non-folder destinations are told apart so each gets its own message and
  // code.
  if (folder_kind == PathKind::kMissing) return refuse(kMsgDestMissing, E::ERR_VOLUME_PART_MISSING);
  if (folder_kind == PathKind::kUnknown) return refuse(kMsgDestUnknown, E::ERR_DEST_UNSAFE);
  if (folder_kind != PathKind::kFolder) return refuse(kMsgDestNotFolder, E::ERR_DEST_UNSAFE);

  auto listing = list_folder(folder);
  if (!listing) return refuse(kMsgDestUnknown, E::ERR_DEST_UNSAFE);
  const std::string output_name = file_name.native();
  const std::string output_lower = lower_name(output_name);
  // The whole listing is looked at before answering, so that the same folder always gives the
  // same refusal whatever order the listing comes in.
  bool output_taken = false;
  bool volume_taken = false;
  for (const std::string& entry_name : listing->names) {
    // Each entry is counted under at most one flag, because the output-name match continues
    // straight to the next entry.
    if (lower_name(entry_name) == output_lower) {
      output_taken = true;
      continue;
    }
    // Catches "<output name>.NNN" with three or more digits in any letter case, for example
    // "out.7z.001" or "OUT.7z.0042".
    if (is_numbered_volume_name(entry_name, output_name)) {
      volume_taken = true;
      continue;
    }
    // An entry that parses as a volume of the requested kind, whose archive name matches the
    // output name case-insensitively, also counts as taken.
    const std::optional<VolumeName> volume = parse_volume_name(folder / entry_name);
    if (volume && volume->kind == *kind &&
        lower_name(volume->archive_path.filename().native()) == output_lower) {
      volume_taken = true;
    }
  }
  // When both are found, the existing output is reported rather than the existing volume.
  if (output_taken) return refuse(kMsgOutputExists, E::ERR_DEST_EXISTS);
  if (volume_taken) return refuse(kMsgVolumeExists, E::ERR_DEST_EXISTS);

  SplitPlan plan;
  plan.volume_switch = volume_switch(*size);
  plan.output_path = output.native();
  // The first volume is the output path with ".001" appended, for example "out.7z" gives
  // "out.7z.001".
  plan.first_volume_path = first_volume_path(output).native();
  plan.destination_folder = folder.native();
  plan.volume_size_bytes = volume_size_bytes(*size);
  plan.kind = *kind;
  plan.size = *size;
  return plan;
}

std::string format_volume_number(uint32_t number) {
  std::string digits = std::to_string(number);
  // Pads to at least three digits, so 7 gives "007" while 1234 stays "1234".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

fs::path first_volume_path(const fs::path& output) { return append_volume_number(output, 1); }

fs::path append_volume_number(const fs::path& output, uint32_t number) {
  // The number is appended to the whole native string, not swapped for the extension, so "a.7z"
  // with 2 gives "a.7z.002".
  return fs::path(output.native() + "." + format_volume_number(number));
}

std::string volume_file_name(VolumeKind kind, std::string_view base, uint32_t number) {
  std::string name(base);
  switch (kind) {
    case VolumeKind::k7z:
    case VolumeKind::kZip:
      name += archive_extension(kind);
      name += '.';
      name += format_volume_number(number);
      break;
    // RAR part numbers are not padded, so number 3 gives "base.part3.rar".
    case VolumeKind::kRar:
      name += ".part";
      name += std::to_string(number);
      name += ".rar";
      break;
  }
  return name;
}

std::optional<VolumeName> parse_volume_name(const fs::path& path) {
  const std::string name = path.filename().native();
  // A name that is not valid UTF-8 is never recognised as a volume.
  if (name.empty() || !platform::is_valid_utf8(name)) return std::nullopt;
  const fs::path folder = folder_of(path);

  // Numbered form: "<base>.7z.001", "<base>.zip.0001".
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    const std::string_view digits = std::string_view(name).substr(dot + 1);
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (const auto number = parse_number(digits, 3, 5)) {
      for (VolumeKind kind : {VolumeKind::k7z, VolumeKind::kZip}) {
        const std::string_view extension = archive_extension(kind);
        // The stem must be longer than the extension so the base is non-empty; "Photos.7Z.012"
        // gives kind 7z, number 12, base "Photos" and first name "Photos.7Z.001".
        if (stem.size() > extension.size() && ascii_iends_with(stem, extension)) {
          const std::string first_name =
              std::string(stem) + "." + first_number_like(digits, "001");
          return make_volume_name(folder, kind, stem.substr(0, stem.size() - extension.size()),
                                  *number, digits.size(), first_name);
        }
      }
    }
  }

  // Part form: "<base>.part1.rar", "<base>.part01.rar".
  constexpr std::string_view kRar = ".rar";
  constexpr std::string_view kPart = ".part";
  // A numbered-looking name that failed above, such as "x.zip.1", falls through to here and is
  // rejected unless it ends in ".rar".
  if (!ascii_iends_with(name, kRar)) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(0, name.size() - kRar.size());
  // The search runs on an ASCII-lowered copy so ".Part" matches too; a match at position 0 would
  // leave an empty base and is refused.
  const size_t part = ascii_lower(rest).rfind(kPart);
  if (part == std::string::npos || part == 0) return std::nullopt;
  const std::string_view digits = rest.substr(part + kPart.size());
  const auto number = parse_number(digits, 1, 5);
  if (!number) return std::nullopt;
  // "Trip.Part03.RAR" gives number 3 and first name "Trip.Part01.RAR"; the original case of the
  // ".RAR" ending is kept.
  const std::string first_name = std::string(rest.substr(0, part + kPart.size())) +
                                 first_number_like(digits, "1") +
                                 std::string(std::string_view(name).substr(rest.size()));
  return make_volume_name(folder, VolumeKind::kRar, rest.substr(0, part), *number, digits.size(),
                          first_name);
}

bool is_numbered_volume_name(std::string_view file_name, std::string_view base_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = file_name.substr(dot + 1);
  // Any run of three or more digits counts here, including "000" and runs longer than five, unlike
  // parse_number.
  if (digits.size() < 3 || !all_ascii_digits(digits)) return false;
  return lower_name(file_name.substr(0, dot)) == lower_name(base_name);
}

bool volume_names_equal_ignoring_case(std::string_view a, std::string_view b) {
  return lower_name(a) == lower_name(b);
}

std::expected<VolumeSet, VolumeMessage> discover_volume_set(const fs::path& selected) {
  std::optional<VolumeName> name = parse_volume_name(selected);
  if (!name) return refuse(kMsgNotVolumeName, E::ERR_UNSUPPORTED_FORMAT);

  // The selected path itself is what the user chose, so a link to a file is accepted here.
  const PathKind selected_kind = path_kind(selected);
  if (selected_kind == PathKind::kMissing) {
    return refuse(kMsgSelectedMissing, E::ERR_VOLUME_PART_MISSING);
  }
  if (selected_kind == PathKind::kUnknown) return refuse(kMsgSelectedUnknown, E::ERR_INPUT_NOT_FOUND);
  if (selected_kind != PathKind::kFile) return refuse(kMsgSelectedNotFile, E::ERR_INPUT_NOT_FOUND);

  auto listing = list_folder(name->folder);
  if (!listing) return refuse(kMsgFolderUnknown, E::ERR_INPUT_NOT_FOUND);

  VolumeSet set;
  for (const std::string& entry_name : listing->names) {
    // Only a real folder is passed over; a link is a candidate even when it points to one.
    const auto entry_status =
        platform::stat_at(listing->folder.get(), entry_name, Symlinks::kNoFollow);
    if (!entry_status) return refuse(kMsgFolderUnknown, E::ERR_INPUT_NOT_FOUND);
    if (entry_status->is_directory()) continue;
    const fs::path entry_path = name->folder / entry_name;
    std::optional<VolumeName> member = parse_volume_name(entry_path);
    // Only entries of the same kind, the same lowered folder and the same lowered base are kept as
    // members.
    if (!member || member->kind != name->kind || member->folder_lower != name->folder_lower ||
        member->base_lower != name->base_lower) {
      continue;
    }
    // A second entry with the same number is refused, for example "a.7z.001" together with
    // "a.7z.0001", or "A.7z.001" beside "a.7z.001".
    if (!set.members.emplace(member->number, entry_path).second) {
      return refuse(kMsgDuplicateNumber, E::ERR_ARCHIVE_DAMAGED);
    }
  }

  // Gaps are counted only below the highest member, so members {1, 2, 5} give missing {3, 4};
  // trailing volumes that are absent cannot be seen.
  const uint32_t highest = set.members.empty() ? 0 : set.members.rbegin()->first;
  for (uint32_t number = 1; number <= highest; ++number) {
    if (!set.members.contains(number)) set.missing.push_back(number);
  }
  const auto first = set.members.find(1);
  set.first_present = first != set.members.end();
  // When volume 1 is absent, the first-volume path is the name spelt from the selected one.
  set.first_volume_path = set.first_present ? first->second : name->first_volume_path;
  set.complete = set.first_present && set.missing.empty();
  if (!set.first_present) {
    set.state = VolumeSetState::kFirstMissing;
  } else if (!set.missing.empty()) {
    set.state = VolumeSetState::kIncomplete;
  } else {
    // A complete set records whether the user selected the first volume or a later one.
    set.state = name->number == 1 ? VolumeSetState::kCompleteFromFirst
                                  : VolumeSetState::kCompleteFromLater;
  }
  set.selected = *std::move(name);
  return set;
}

std::expected<fs::path, VolumeMessage> require_complete_volume_set(const fs::path& selected) {
  // A path that is not a volume name is returned unchanged, so ordinary archives pass straight
  // through.
  if (!parse_volume_name(selected)) return selected;
  auto set = discover_volume_set(selected);
  if (!set) return std::unexpected(set.error());
  if (!set->first_present) return refuse(kVolumeFirstMissingText, E::ERR_VOLUME_FIRST_MISSING);
  // A complete set yields its first volume's path, whichever volume was selected.
  if (set->missing.empty()) return set->first_volume_path;

  std::string message(kMsgPartsMissingPrefix);
  // For example, with 12 missing numbers the first 10 are listed and the remaining 2 are given as
  // a count.
  const size_t listed = std::min(set->missing.size(), kMaxListedMissing);
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0) message += ", ";
    message += format_volume_number(set->missing[i]);
  }
  if (set->missing.size() > listed) {
    message += ", ";
    message += kMsgPartsMoreBefore;
    message += std::to_string(set->missing.size() - listed);
    message += kMsgPartsMoreAfter;
  }
  message += kMsgPartsMissingSuffix;
  return refuse(message, E::ERR_VOLUME_PART_MISSING);
}

}  // namespace orvanta
