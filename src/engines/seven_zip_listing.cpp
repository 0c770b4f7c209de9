#include "engines/seven_zip_listing.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/app_error.h"
#include "core/saturating_add.h"
#include "engine_common/active_child.h"
#include "engines/engine_text.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_output.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/file_head.h"
#include "platform/path_state.h"

namespace orvanta {

namespace {

constexpr std::string_view kSeparator = "----------";
constexpr std::string_view kArchiveStart = "--";
constexpr std::string_view kItemStart = "----";
constexpr std::string_view kKeyValue = " = ";
constexpr std::string_view kPath = "Path";
constexpr std::string_view kSize = "Size";
constexpr std::string_view kPackedSize = "Packed Size";
constexpr std::string_view kModified = "Modified";
constexpr std::string_view kFolder = "Folder";
constexpr std::string_view kHardLink = "Hard Link";
constexpr std::string_view kSymbolicLink = "Symbolic Link";
constexpr std::string_view kAttributes = "Attributes";
constexpr std::string_view kMode = "Mode";
constexpr std::string_view kMethod = "Method";
constexpr std::string_view kComment = "Comment";
constexpr std::string_view kEncrypted = "Encrypted";
constexpr std::string_view kAnti = "Anti";
constexpr std::string_view kType = "Type";
constexpr std::string_view kSolid = "Solid";
constexpr std::string_view kBlocks = "Blocks";
constexpr std::string_view kHeadersSize = "Headers Size";
constexpr std::string_view kPhysicalSize = "Physical Size";

// An unsigned decimal with one optional leading '+', after trimming; none when empty, a lone sign,
// any other character, or more than 64 bits.
std::optional<uint64_t> parse_listing_number(std::string_view raw) {
  return parse_unsigned_decimal(trim_white_space(raw));
}

// Only the leading attribute letters count: "D drwxr-xr-x" is a folder, " -rw-r--r--" and
// "VvPM 0DA40000 0rwsr-sr-x" are not.
bool attributes_mark_folder(std::string_view value) {
  return value.substr(0, value.find(' ')).find('D') != std::string_view::npos;
}

// The permission bits of a mode as `ls -l` prints it ("dr-xr-xr-x", "-rwsr-S--T"): a type letter
// and three triads, where the third place of a triad may carry the setuid, setgid or sticky bit
// (lower case with the execute bit, upper case without). None for any other text.
std::optional<uint32_t> parse_mode_text(std::string_view text) {
  constexpr std::string_view kTypes = "-dlbcps";
  if (text.size() != 10 || kTypes.find(text[0]) == std::string_view::npos) return std::nullopt;
  constexpr std::array<uint32_t, 3> kSpecial{04000, 02000, 01000};
  uint32_t mode = 0;
  for (size_t triad = 0; triad < 3; ++triad) {
    const std::string_view places = text.substr(1 + 3 * triad, 3);
    const uint32_t shift = static_cast<uint32_t>(6 - 3 * triad);
    const char special = triad == 2 ? 't' : 's';          // with the execute bit
    const char special_alone = triad == 2 ? 'T' : 'S';    // without it
    if (places[0] == 'r') {
      mode |= 4u << shift;
    } else if (places[0] != '-') {
      return std::nullopt;
    }
    if (places[1] == 'w') {
      mode |= 2u << shift;
    } else if (places[1] != '-') {
      return std::nullopt;
    }
    if (places[2] == 'x' || places[2] == special) mode |= 1u << shift;
    if (places[2] == special || places[2] == special_alone) {
      mode |= kSpecial[triad];
    } else if (places[2] != 'x' && places[2] != '-') {
      return std::nullopt;
    }
  }
  return mode;
}

// The Unix part of "Attributes" is its last word ("D drwxr-xr-x", "RD d--x------"); attributes
// without one ("D", "A") give none.
std::optional<uint32_t> attributes_mode(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  return parse_mode_text(trimmed.substr(trimmed.rfind(' ') + 1));
}

// One logical line of the listing: a multi-line value is folded into its property line.
struct SltLine {
  // kArchiveStart "--" opens an archive's block; kItemStart "----" the block of the item of an
  // outer archive that the next archive was opened from (a .deb's data.tar.xz).
  enum class Kind : uint8_t { kBlank, kSeparator, kArchiveStart, kItemStart, kProperty, kOther };
  Kind kind = Kind::kOther;
  std::string_view key;
  std::string_view value;  // the rest after "Key = ", as written (see SltLines for a CR)
  bool multi_line = false;
};

// The lines of a listing. They end as its first line ends: in CR LF where it does (as a console
// program writes on Windows), and the CR goes from each; else in LF (7zz on Linux), and a CR before
// the LF is the last byte of the line's value, a name's own (a macOS "Icon\r").
class SltLines {
 public:
  explicit SltLines(std::string_view text) : text_(text) {
    const size_t first_end = text.find('\n');
    crlf_ = first_end != std::string_view::npos && first_end > 0 && text[first_end - 1] == '\r';
  }

  bool next(SltLine& line) {
    std::string_view raw;
    if (!next_raw(raw)) return false;
    line = SltLine{};
    if (trim_white_space(raw).empty()) {
      line.kind = SltLine::Kind::kBlank;
    } else if (raw.starts_with(kSeparator)) {
      line.kind = SltLine::Kind::kSeparator;
    } else if (raw == kArchiveStart) {
      line.kind = SltLine::Kind::kArchiveStart;
    } else if (raw == kItemStart) {
      line.kind = SltLine::Kind::kItemStart;
    } else if (const size_t eq = raw.find(kKeyValue); eq != std::string_view::npos) {
      line.kind = SltLine::Kind::kProperty;
      line.key = raw.substr(0, eq);
      line.value = raw.substr(eq + kKeyValue.size());
    } else if (raw.size() >= 2 && raw.ends_with(" =")) {
      line.kind = SltLine::Kind::kProperty;
      line.key = raw.substr(0, raw.size() - 2);
    }
    if (line.kind == SltLine::Kind::kProperty && line.value.empty()) take_multi_line_value(line);
    return true;
  }

 private:
  bool next_raw(std::string_view& raw) {
    if (pos_ >= text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      raw = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      raw = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (crlf_ && raw.ends_with('\r')) raw.remove_suffix(1);
    }
    return true;
  }

  // "Key = " followed by a line "{": the value runs up to the first line "}" (or the end).
  void take_multi_line_value(SltLine& line) {
    const size_t saved = pos_;
    std::string_view raw;
    if (!next_raw(raw) || raw != "{") {
      pos_ = saved;
      return;
    }
    line.multi_line = true;
    const size_t start = pos_;
    for (size_t before = pos_; next_raw(raw); before = pos_) {
      if (raw == "}") {
        // The value ends before the line break that precedes "}".
        line.value = text_.substr(start, before > start ? before - start - 1 : 0);
        return;
      }
    }
    line.value = text_.substr(start);  // cut short: the value runs to the end
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool crlf_ = false;
};

// What the blocks before the entries say about the stream a pathless entry block stands for.
struct ArchiveChain {
  bool nested = false;              // the innermost archive was opened from an item of another
  std::string_view innermost_path;  // the "Path" of the innermost archive's block
  std::optional<uint64_t> item_size;  // the "Size" of the item it was opened from
};

// Reads the archive chain up to the line of ten dashes; `visit` sees every property line of the
// archive blocks (not those of the items between them).
template <typename Visit>
ArchiveChain read_archive_chain(SltLines& lines, Visit visit) {
  ArchiveChain chain;
  bool in_item = false;
  bool item_seen = false;
  SltLine line;
  while (lines.next(line) && line.kind != SltLine::Kind::kSeparator) {
    if (line.kind == SltLine::Kind::kItemStart) {
      in_item = item_seen = true;
      chain.item_size.reset();
    } else if (line.kind == SltLine::Kind::kArchiveStart) {
      in_item = false;
      chain.nested = item_seen;
    } else if (line.kind == SltLine::Kind::kProperty) {
      if (in_item) {
        if (line.key == kSize) chain.item_size = parse_listing_number(line.value);
        continue;
      }
      if (line.key == kPath) chain.innermost_path = line.value;
      visit(line);
    }
  }
  return chain;
}

// The name and the packed size of a single stream's entry, whose block has no "Path" and may
// have no packed size: a stream inside an item of another archive is named by that item (its
// name without the last extension: data.tar.xz gives data.tar, as 7zz extracts it) and is as
// long as the item; a stream that is the archive itself takes the caller's name and length.
struct StreamDefaults {
  std::string name;
  std::optional<uint64_t> packed_size;
};

StreamDefaults stream_defaults(const ArchiveChain& chain, const SingleStream& outer) {
  if (!chain.nested) return StreamDefaults{outer.name, outer.length};
  return StreamDefaults{archive_stem_name(std::filesystem::path(std::string(chain.innermost_path))),
                        chain.item_size};
}

}  // namespace

Tristate parse_listing_flag(std::string_view text) {
  const std::string folded = ascii_lower(trim_white_space(text));
  if (folded == "+" || folded == "yes" || folded == "true") return Tristate::kTrue;
  if (folded == "-" || folded == "no" || folded == "false") return Tristate::kFalse;
  return Tristate::kUnknown;
}

std::vector<ListingRecord> parse_slt_listing(std::string_view text, const SingleStream& stream) {
  std::vector<ListingRecord> records;
  SltLines lines(text);
  SltLine line;
  const StreamDefaults defaults =
      stream_defaults(read_archive_chain(lines, [](const SltLine&) {}), stream);

  ListingRecord current;
  bool open = false;
  bool block_started = false;  // a property line was seen since the last empty line
  bool pathless = false;       // the current block is a single stream's
  bool packed_known = false;   // the current block gave a valid packed size
  const auto emit = [&] {
    if (open && !current.path.empty()) {
      if (pathless && !packed_known) current.packed_size = defaults.packed_size.value_or(0);
      records.push_back(std::move(current));
      current = ListingRecord{};
      open = false;
    }
  };
  while (lines.next(line)) {
    if (line.kind == SltLine::Kind::kBlank) {
      emit();
      block_started = false;
      continue;
    }
    if (line.kind != SltLine::Kind::kProperty) continue;
    if (line.key == kPath) {
      current = ListingRecord{};
      current.path = platform::to_valid_utf8(line.value);
      open = true;
      pathless = packed_known = false;
    } else if (!block_started && !defaults.name.empty()) {
      // A block that does not begin with "Path": the one entry of a single stream.
      current = ListingRecord{};
      current.path = platform::to_valid_utf8(defaults.name);
      open = true;
      pathless = true;
      packed_known = false;
    }
    block_started = true;
    if (line.key == kSize) {
      current.size = parse_listing_number(line.value).value_or(0);
    } else if (line.key == kPackedSize) {
      const auto packed = parse_listing_number(line.value);
      current.packed_size = packed.value_or(0);
      packed_known = packed.has_value();
    } else if (line.key == kModified) {
      current.modified = platform::to_valid_utf8(trim_white_space(line.value));
    } else if (line.key == kFolder) {
      if (trim_white_space(line.value) == "+") current.is_dir = true;
    } else if (line.key == kAttributes) {
      if (attributes_mark_folder(line.value)) current.is_dir = true;
      if (const auto mode = attributes_mode(line.value)) current.mode = mode;
    } else if (line.key == kMode) {
      if (const auto mode = parse_mode_text(trim_white_space(line.value))) current.mode = mode;
    } else if (line.key == kHardLink) {
      if (!trim_white_space(line.value).empty()) current.is_hard_link = true;
    } else if (line.key == kSymbolicLink) {
      if (!trim_white_space(line.value).empty()) current.is_symbolic_link = true;
    } else if (line.key == kAnti) {
      current.is_anti = parse_listing_flag(line.value) == Tristate::kTrue;
    }
  }
  emit();
  return records;
}

std::string name_as_listed(std::string_view name) {
  std::string listed = platform::to_valid_utf8(name);
  std::replace(listed.begin(), listed.end(), '\n', '_');
  return listed;
}

bool listing_may_narrow_folders(std::string_view text) {
  constexpr size_t kModeText = 10;
  for (size_t at = text.find(" d"); at != std::string_view::npos; at = text.find(" d", at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.size() < kModeText) break;
    if (rest.size() > kModeText && rest[kModeText] != '\n' && rest[kModeText] != '\r') continue;
    const auto mode = parse_mode_text(rest.substr(0, kModeText));
    if (mode && (*mode & 0700) != 0700) return true;
  }
  return false;
}

bool listing_may_list_its_root(std::string_view text) {
  const std::string path_key = std::string(kPath) + " = ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(path_key)) continue;
    const std::string_view path = trim_white_space(line.substr(path_key.size()));
    if (!path.empty() && path.find_first_not_of("./") == std::string_view::npos) return true;
  }
  return false;
}

bool listing_may_hold_anti_items(std::string_view text) {
  const std::string key = std::string(kAnti) + std::string(kKeyValue);
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    const std::string_view rest = text.substr(at + key.size());
    if (parse_listing_flag(rest.substr(0, rest.find('\n'))) == Tristate::kTrue) return true;
  }
  return false;
}

void accumulate_listing_entry(ListingTotals& totals, const SltEntry& entry) {
  if (!entry.has_path) return;
  totals.entries = saturating_add(totals.entries, 1);
  if (entry.is_dir) {
    totals.directory_count = saturating_add(totals.directory_count, 1);
    if (entry.encrypted == Tristate::kTrue) totals.any_encrypted = true;
  } else {
    totals.file_count = saturating_add(totals.file_count, 1);
    if (entry.size_seen) totals.files_with_size = saturating_add(totals.files_with_size, 1);
    if (entry.encrypted != Tristate::kUnknown) {
      totals.files_with_known_encryption = saturating_add(totals.files_with_known_encryption, 1);
      if (entry.encrypted == Tristate::kTrue) totals.any_encrypted = true;
    }
  }
  const auto add_size = [](bool seen, const std::optional<uint64_t>& value, bool& seen_total,
                           bool& incomplete, uint64_t& sum) {
    if (!seen) return;
    seen_total = true;
    if (value && *value <= std::numeric_limits<uint64_t>::max() - sum) {
      sum += *value;
    } else {
      incomplete = true;
    }
  };
  add_size(entry.size_seen, entry.size, totals.size_seen, totals.size_incomplete,
           totals.unpacked_size);
  add_size(entry.packed_seen, entry.packed_size, totals.packed_seen, totals.packed_incomplete,
           totals.packed_size);
  for (const std::string& method : entry.methods) {
    bool listed = false;
    for (const std::string& known : totals.methods) listed = listed || known == method;
    if (!listed) totals.methods.push_back(method);
  }
  if (entry.comment != Tristate::kUnknown) {
    totals.entries_with_known_comment = saturating_add(totals.entries_with_known_comment, 1);
    if (entry.comment == Tristate::kTrue) totals.any_comment = true;
  }
}

namespace {

// One property line of an entry's block.
void read_entry_property(SltEntry& current, const SltLine& line) {
  const std::string_view value = trim_white_space(line.value);
  if (line.key == kSize) {
    current.size_seen = true;
    current.size = parse_listing_number(value);
  } else if (line.key == kPackedSize) {
    current.packed_seen = true;
    current.packed_size = parse_listing_number(value);
  } else if (line.key == kFolder) {
    if (parse_listing_flag(value) == Tristate::kTrue) current.is_dir = true;
  } else if (line.key == kAttributes) {
    if (attributes_mark_folder(line.value)) current.is_dir = true;
  } else if (line.key == kMethod) {
    if (!value.empty()) current.methods.push_back(platform::to_valid_utf8(value));
  } else if (line.key == kComment) {
    current.comment = line.multi_line || !value.empty() ? Tristate::kTrue : Tristate::kFalse;
  } else if (line.key == kEncrypted) {
    current.encrypted = parse_listing_flag(value);
  }
}

// The counts, sizes, methods, encryption and comment of the archive, from its entries' totals and
// the comment of its own block.
void fill_properties_from_totals(ArchiveProperties& properties, ListingTotals totals,
                                 Tristate archive_comment) {
  properties.file_count = totals.file_count;
  properties.directory_count = totals.directory_count;
  properties.unpacked_size = totals.unpacked_size;
  properties.unpacked_size_known =
      !totals.size_incomplete && totals.size_seen &&
      (totals.file_count == 0 || totals.files_with_size == totals.file_count);
  properties.packed_size = totals.packed_size;
  properties.packed_size_known = !totals.packed_incomplete && totals.packed_seen;
  properties.methods = std::move(totals.methods);
  properties.update_ratio();

  if (totals.any_encrypted) {
    properties.encrypted = Tristate::kTrue;
  } else if (totals.file_count > 0 && totals.files_with_known_encryption == totals.file_count) {
    properties.encrypted = Tristate::kFalse;
  } else {
    properties.encrypted = Tristate::kUnknown;
  }

  if (totals.any_comment || archive_comment == Tristate::kTrue) {
    properties.comment_present = Tristate::kTrue;
  } else if (archive_comment == Tristate::kFalse &&
             (totals.entries == 0 || totals.entries_with_known_comment == totals.entries)) {
    properties.comment_present = Tristate::kFalse;
  } else {
    properties.comment_present = Tristate::kUnknown;
  }
}

}  // namespace

ArchiveProperties sevenzip_listing_to_properties(std::string_view text,
                                                 std::optional<uint64_t> stream_length) {
  ArchiveProperties properties;
  Tristate archive_comment = Tristate::kUnknown;
  SltLines lines(text);
  SltLine line;

  // The archive blocks: everything before the line of dashes.
  const ArchiveChain chain = read_archive_chain(lines, [&](const SltLine& property) {
    const std::string_view value = trim_white_space(property.value);
    const std::string_view key = property.key;
    if (key == kType) {
      properties.archive_type =
          value.empty() ? std::nullopt : std::optional(platform::to_valid_utf8(value));
    } else if (key == kSolid) {
      properties.solid = parse_listing_flag(value);
    } else if (key == kBlocks) {
      properties.blocks = parse_listing_number(value);
    } else if (key == kHeadersSize) {
      properties.header_size = parse_listing_number(value);
    } else if (key == kPhysicalSize) {
      properties.physical_size = parse_listing_number(value);
    } else if (key == kComment) {
      archive_comment = property.multi_line || !value.empty() ? Tristate::kTrue : Tristate::kFalse;
    }
  });
  const std::optional<uint64_t> stream_packed =
      stream_defaults(chain, SingleStream{{}, stream_length}).packed_size;

  ListingTotals totals;
  SltEntry current;
  bool block_started = false;
  bool pathless = false;
  const auto fold = [&] {
    if (pathless && !current.packed_size && stream_packed) {
      current.packed_seen = true;
      current.packed_size = stream_packed;
    }
    accumulate_listing_entry(totals, current);
    current = SltEntry{};
    pathless = false;
  };
  while (lines.next(line)) {
    if (line.kind == SltLine::Kind::kBlank) {
      fold();
      block_started = false;
      continue;
    }
    if (line.kind != SltLine::Kind::kProperty) continue;
    if (line.key == kPath) {
      fold();
      current.has_path = !line.value.empty();
    } else if (!block_started) {
      current.has_path = pathless = true;  // a single stream's block without "Path"
    }
    block_started = true;
    if (!current.has_path) continue;
    read_entry_property(current, line);
  }
  fold();

  fill_properties_from_totals(properties, std::move(totals), archive_comment);
  return properties;
}

SingleStreamFormat detect_single_stream_format(const std::filesystem::path& archive) {
  std::array<uint8_t, 6> head{};
  const auto read = platform::read_file_head(archive.string(), head);
  if (!read) return SingleStreamFormat::kNone;
  const size_t n = *read;
  if (n >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
      head[3] <= '9') {
    return SingleStreamFormat::kBzip2;
  }
  constexpr std::array<uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  if (n >= 6 && head == kXzMagic) return SingleStreamFormat::kXz;
  return SingleStreamFormat::kNone;
}

std::string archive_stem_name(const std::filesystem::path& archive) {
  if (!archive.has_filename()) return {};
  return platform::to_valid_utf8(archive.stem().string());
}

std::optional<ListingRecord> single_stream_listing_record(const std::filesystem::path& archive) {
  if (detect_single_stream_format(archive) == SingleStreamFormat::kNone) return std::nullopt;
  std::string stem = archive_stem_name(archive);
  if (stem.empty()) return std::nullopt;
  ListingRecord record;
  record.path = std::move(stem);
  if (const auto state = platform::item_state(archive.string(), platform::LinkMode::kFollow)) {
    record.packed_size = state->size;
  }
  return record;
}

namespace {

// `l -slt -sccUTF-8 -spd [-mcp=...] [-p] -- archive`, or the failure of a wrong encoding text.
std::expected<SevenZipArgs, AppFailure> listing_args(const std::filesystem::path& archive,
                                                     const platform::SharedSecret& password,
                                                     std::optional<std::string_view> encoding) {
  SevenZipArgs args{seven_zip::kList, seven_zip::kTechnicalListing, seven_zip::kConsoleUtf8,
                    seven_zip::kFullPaths,
                    seven_zip::kEndOfSwitches};
  args.push_back(archive.string());
  auto with_charset = apply_charset_switch(args, encoding);
  if (!with_charset) return std::unexpected(std::move(with_charset.error()));
  if (password) *with_charset = insert_password_switch(*with_charset, password);
  return with_charset;
}

// The one failure of a failed listing run.
AppFailure listing_failure(const EngineFailure& failure, bool with_password) {
  const bool contains = [&] {
    if (!failure.exit_code) return false;
    const std::string own = engine_own_text(failure.engine_text, failure.archive);
    const auto has = [&](std::string_view phrase) { return own.find(phrase) != own.npos; };
    if (*failure.exit_code == 255) {
      return has(seven_zip::kBreakSignaled) || has(seven_zip::kEnterPassword);
    }
    if (*failure.exit_code == 2) {
      return has(seven_zip::kWrongPassword) || has(seven_zip::kCannotOpenEncrypted);
    }
    return false;
  }();
  if (with_password || contains) return listing_password_message(failure);
  if (failure.exit_code) return failure.failure;
  return sevenzip_listing_failure(-1, failure.failure.message());
}

}  // namespace

std::expected<SevenZipCapture, AppFailure> sevenzip_list(
    const std::string& seven_zip, const std::filesystem::path& archive,
    const platform::SharedSecret& password, std::optional<std::string_view> filename_encoding) {
  auto args = listing_args(archive, password, filename_encoding);
  if (!args) return std::unexpected(std::move(args.error()));
  auto capture = run_sevenzip_capture(seven_zip, *args);
  if (capture) return std::move(*capture);
  return std::unexpected(listing_failure(capture.error(), password != nullptr));
}

std::expected<SevenZipCapture, AppFailure> run_sevenzip_listing(
    const std::string& seven_zip, const std::filesystem::path& archive,
    const platform::SharedSecret& password, std::optional<std::string_view> filename_encoding) {
  observe::ExecutionGuard validation =
      observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);

  auto guard = acquire_reservation({});
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The flag lets the task's scope reach this run; the listing itself never looks at it.
  const uint64_t id = attach_child_to_reservation(std::move(*guard), CancellationFlag{});
  auto result = sevenzip_list(seven_zip, archive, password, filename_encoding);
  release_reservation(id);
  if (result) observe::record_stage(observe::Stage::kValidationDone);
  return result;
}

std::expected<std::unique_ptr<SevenZipListingInBackground>, AppFailure>
SevenZipListingInBackground::start(const std::string& seven_zip,
                                   const std::filesystem::path& archive,
                                   const platform::SharedSecret& password,
                                   std::optional<std::string_view> filename_encoding) {
  observe::ExecutionGuard validation =
      observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);

  auto guard = acquire_reservation({});
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto args = listing_args(archive, password, filename_encoding);
  if (!args) return std::unexpected(std::move(args.error()));  // the guard drops the reservation
  auto run = SevenZipCaptureInBackground::start(seven_zip, *args, std::move(*guard));
  if (!run) return std::unexpected(listing_failure(run.error(), password != nullptr));
  std::unique_ptr<SevenZipListingInBackground> listing(new SevenZipListingInBackground());
  listing->run_ = std::move(*run);
  listing->with_password_ = password != nullptr;
  // The span closes with this call; the end of the listing is recorded on its copy.
  listing->validation_span_ = observe::current_execution();
  return listing;
}

std::expected<SevenZipCapture, AppFailure> SevenZipListingInBackground::finish() {
  auto capture = run_->finish();
  if (run_->cancelled()) return std::unexpected(std::move(capture.error().failure));
  if (!capture) return std::unexpected(listing_failure(capture.error(), with_password_));
  if (validation_span_) {
    observe::record_stage_for(std::move(*validation_span_), observe::Stage::kValidationDone);
  }
  return std::move(*capture);
}

}  // namespace orvanta
