#include "engines/seven_zip_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "engines/engine_text.h"
#include "engines/seven_zip_interface.h"
#include "platform/utf8.h"

namespace orvanta {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls `visit` with every line of the text (split at line feeds, a trailing carriage return
// removed).
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool is_progress_residue(char c) {
  return is_ascii_digit(c) || c == ' ' || c == '%' || c == '\b' || c == '\r' || c == '\t';
}

// How a progress display of 7zz opens `text`: white space, ASCII digits, then '%' (a percentage,
// "  5%", " 40% 1") or 'M' (a size, "  0M Scan /dir/"). The length of that opening and its last
// byte; nothing when the text opens no display.
struct DisplayOpening {
  size_t length;
  char kind;  // '%' or 'M'
};
std::optional<DisplayOpening> display_opening(std::string_view text) {
  // Most lines open otherwise: they are told at their first byte.
  if (text.empty() || (text[0] != ' ' && text[0] != '\t' && !is_ascii_digit(text[0]))) {
    return std::nullopt;
  }
  size_t end = text.find_first_not_of(" \t");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t digits_at = end;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  if (end == digits_at || end == text.size() || (text[end] != '%' && text[end] != 'M')) {
    return std::nullopt;
  }
  return DisplayOpening{end + 1, text[end]};
}

// Whether a line opens as 7zz opens the line of an item: with the marker (after nothing but
// backspaces and carriage returns) or with a progress display. A line of 7zz's own words that a
// name moves back over is no item line.
bool opens_as_item_line(std::string_view line, std::string_view marker) {
  size_t first = 0;
  while (first < line.size() && (line[first] == '\b' || line[first] == '\r')) ++first;
  if (first == line.size()) return false;
  return line.substr(first).starts_with(marker) || display_opening(line).has_value();
}

size_t run_of(std::string_view text, size_t at, char c) {
  size_t end = at;
  while (end < text.size() && text[end] == c) ++end;
  return end - at;
}

// Where the erasures of a line stand: every run of backspaces that 7zz may have written to erase a
// display (N backspaces or more, then N spaces, then N backspaces or more), and every U+FFFD. 7zz
// erases a display of N bytes with N backspaces, N spaces and N backspaces; N counts the bytes 7zz
// wrote, and a byte that was no UTF-8 became U+FFFD (three bytes) in the text, so each U+FFFD in
// the display stands for one to three of them.
class LineErasures {
 public:
  struct Erasure {
    size_t at;  // the first backspace
    size_t backspaces;
    size_t spaces;
    size_t replacements_before;  // U+FFFD before `at` in the line
    size_t end() const { return at + backspaces + 2 * spaces; }
  };

  explicit LineErasures(std::string_view line) {
    for (size_t at = 0; at < line.size();) {
      if (line.substr(at).starts_with(platform::kReplacementCharacter)) {
        replacements_.push_back(at);
        at += platform::kReplacementCharacter.size();
        continue;
      }
      if (line[at] != '\b') {
        ++at;
        continue;
      }
      const size_t backspaces = run_of(line, at, '\b');
      const size_t spaces = run_of(line, at + backspaces, ' ');
      if (spaces > 0 && spaces <= backspaces &&
          run_of(line, at + backspaces + spaces, '\b') >= spaces) {
        erasures_.push_back({at, backspaces, spaces, replacements_.size()});
      }
      at += backspaces;
    }
  }

  const std::vector<Erasure>& erasures() const { return erasures_; }
  size_t replacements_before(size_t at) const {
    return static_cast<size_t>(std::ranges::lower_bound(replacements_, at) - replacements_.begin());
  }

 private:
  std::vector<Erasure> erasures_;
  std::vector<size_t> replacements_;
};

// Whether `erasure` erases a display that 7zz drew from `start` on, its opening ending at `after`:
// the bytes it erases are those from `start` to its spaces, counting each U+FFFD among them as one
// to three bytes.
bool erases_display(const LineErasures& line, const LineErasures::Erasure& erasure, size_t start,
                    size_t after) {
  if (erasure.at < after) return false;
  const size_t shown = erasure.at + erasure.backspaces - erasure.spaces - start;
  const size_t replacements = erasure.replacements_before - line.replacements_before(after);
  return erasure.spaces <= shown && erasure.spaces + 2 * replacements >= shown;
}

// A line of 7zz's output without the progress displays that open it, each with its erasure (7zz
// draws the next display where it erased the last). A display that is not erased on the line
// stays. A percentage holds only numbers and ends at its first erasure: a name may follow it on
// the line ("T name"). A size display names the archive's folder, which may hold backspaces and
// spaces, even a whole erasure: it ends at the last erasure on the line that fits the bytes before
// it, since 7zz follows it on that line only with words of its own.
//
// One pass over the line finds its erasures; each display then looks only at those that may fit
// it. An erasure of N spaces erases at least N bytes and, since at most two of every three bytes
// it erases are the extra bytes of a U+FFFD, at most 3N: it fits only a display that began
// between 2N and 4N bytes before the end of its first run of backspaces. Each erasure is looked at
// for at most 2N + 1 displays, so a line costs in proportion to its length, however many displays
// it holds.
std::string_view without_progress_displays(std::string_view line) {
  if (!display_opening(line) || line.find('\b') == std::string_view::npos) return line;
  const LineErasures erasures(line);
  const auto& all = erasures.erasures();
  // The first and the last display start that an erasure may fit.
  const auto first_start = [](const LineErasures::Erasure& e) {
    const size_t erased_to = e.at + e.backspaces;
    return erased_to > 4 * e.spaces ? erased_to - 4 * e.spaces : 0;
  };
  const auto last_start = [](const LineErasures::Erasure& e) {
    return e.at + e.backspaces - 2 * e.spaces;
  };
  std::vector<size_t> by_first_start;  // an erasure that begins too early fits no display
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].at + all[i].backspaces >= 2 * all[i].spaces) by_first_start.push_back(i);
  }
  std::ranges::stable_sort(by_first_start, {}, [&](size_t i) { return first_start(all[i]); });
  std::vector<size_t> open;  // the erasures whose window of display starts has begun
  size_t next = 0;
  size_t start = 0;
  while (const auto opening = display_opening(line.substr(start))) {
    const size_t after = start + opening->length;
    while (next < by_first_start.size() && first_start(all[by_first_start[next]]) <= start) {
      open.push_back(by_first_start[next++]);
    }
    std::optional<size_t> chosen;
    for (size_t k = 0; k < open.size();) {
      const LineErasures::Erasure& e = all[open[k]];
      if (last_start(e) < start) {
        open[k] = open.back();
        open.pop_back();
        continue;
      }
      if (erases_display(erasures, e, start, after) &&
          (!chosen || (opening->kind == '%' ? e.at < all[*chosen].at : e.at > all[*chosen].at))) {
        chosen = open[k];
      }
      ++k;
    }
    if (!chosen) break;
    start = all[*chosen].end();
  }
  return line.substr(start);
}

constexpr std::string_view kTestItemPrefix = "T ";
constexpr std::string_view kErrorMarker = "ERROR:";
// The lines in which 7zz names the archive it works on.
constexpr std::array<std::string_view, 3> kArchiveLabels{
    "Extracting archive: ", "Testing archive: ", "Listing archive: "};

// The archive paths 7zz announced in a text, and the one it was given.
using ArchiveNames = std::vector<std::string_view>;

// Paths are compared trimmed: the end of a failure's text is trimmed, and so may be a path that
// ends in white space. `trimmed_archives`: the archive paths, each trimmed.
bool is_archive_name(std::string_view text, const ArchiveNames& trimmed_archives) {
  return std::ranges::find(trimmed_archives, trim_white_space(text)) != trimmed_archives.end();
}

// The archive paths that 7zz announces anywhere in its lines (an error report may name the
// archive before the announcement).
ArchiveNames announced_archives(const std::vector<std::string_view>& lines) {
  ArchiveNames archives;
  for (std::string_view line : lines) {
    for (std::string_view label : kArchiveLabels) {
      if (line.starts_with(label)) archives.push_back(line.substr(label.size()));
    }
  }
  return archives;
}

// An archive path as 7zz prints it: a byte that is no UTF-8 becomes U+FFFD (in the text that is
// searched), a line feed '_'.
std::string as_printed(std::string_view path) {
  std::string printed = platform::to_valid_utf8(path);
  std::ranges::replace(printed, '\n', '_');
  return printed;
}

// Every place in `text` where 7zz printed an archive's path or a folder on the way to it (a scan
// display "  0M Scan /dir/" left unerased, error reports) becomes a line feed, so no part of a path can
// join 7zz's words. Only parts that hold a '/' are taken: 7zz's phrases hold none, so none of its
// words is lost with them.
//
// The longest part goes first, so a folder's own occurrences go with the path that holds them;
// each part then takes, from the left, its places that touch neither a place already taken nor its
// own last one. No part holds a line feed, so a part can never be found across a place taken
// before: the places are all found in the text as it came, and the text is rewritten once.
void leave_out_archive_paths(std::string& text, const ArchiveNames& archives) {
  std::vector<std::string_view> parts;
  for (std::string_view archive : archives) {
    parts.push_back(archive);
    parts.push_back(trim_white_space(archive));
    for (size_t slash = archive.find('/', 1); slash != std::string_view::npos;
         slash = archive.find('/', slash + 1)) {
      parts.push_back(archive.substr(0, slash + 1));
    }
  }
  std::erase_if(parts, [](std::string_view part) {
    return part.find('/') == std::string_view::npos || part.find_first_not_of('/') == part.npos;
  });
  std::ranges::sort(parts, std::ranges::greater{}, &std::string_view::size);
  struct Place {
    size_t begin;
    size_t end;
  };
  std::vector<Place> taken;  // in the order of the text, none touching another
  std::vector<Place> found;
  std::vector<Place> merged;
  for (std::string_view part : parts) {
    found.clear();
    size_t next = 0;  // the first place taken that ends after the occurrence begins
    for (size_t at = text.find(part); at != std::string::npos;) {
      while (next < taken.size() && taken[next].end <= at) ++next;
      if (next < taken.size() && taken[next].begin < at + part.size()) {
        // Every occurrence that begins before that place ends touches it.
        at = text.find(part, taken[next].end);
        continue;
      }
      found.push_back({at, at + part.size()});
      at = text.find(part, at + part.size());
    }
    if (found.empty()) continue;
    merged.clear();
    std::ranges::merge(taken, found, std::back_inserter(merged), {}, &Place::begin, &Place::begin);
    taken.swap(merged);
  }
  if (taken.empty()) return;
  // Each place becomes a single byte: the text is rewritten in place, from the left.
  size_t to = 0;
  size_t from = 0;
  const auto keep = [&](size_t end) {
    std::copy(text.begin() + from, text.begin() + end, text.begin() + to);
    to += end - from;
  };
  for (const auto& [begin, end] : taken) {
    keep(begin);
    text[to++] = '\n';
    from = end;
  }
  keep(text.size());
  text.resize(to);
}

// Where "ERROR:" opens an error report in a line: at its start, or right after the last line of
// standard output that a failure message joins to the first line of standard error ("...: 1ERROR:
// ..."). Not "Open ERROR:" and "System ERROR:", whose texts name nothing.
std::optional<size_t> error_marker(std::string_view line) {
  for (size_t at = line.find(kErrorMarker); at != std::string_view::npos;
       at = line.find(kErrorMarker, at + 1)) {
    if (at == 0) return at;
    const char before = line[at - 1];
    const bool letter = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z');
    if (!letter && before != ' ') return at;
  }
  return std::nullopt;
}

// 7zz's own part of an error report "<message> : <name>": the message, with the system error
// that follows a "Cannot ..." message ("Cannot open output file : errno=13 : Permission denied :
// <path>"). Archive paths before the message ("<archive> : Cannot open encrypted archive. Wrong
// password?") and the entry or path at the end are left out, whatever they hold.
std::string own_part_of_error(std::string_view body, const ArchiveNames& archives) {
  constexpr std::string_view kSeparator = " : ";
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view archive : archives) {
      if (trim_white_space(body) == trim_white_space(archive)) return {};
      if (body.starts_with(archive) && body.substr(archive.size()).starts_with(kSeparator)) {
        body.remove_prefix(archive.size() + kSeparator.size());
        stripped = true;
      }
    }
  }
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t next = body.find(kSeparator, at);
    parts.push_back(body.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + kSeparator.size();
  }
  std::string own(parts[0]);
  // How many parts after the message are the system error: "errno=NN" and its text.
  size_t system_parts = 0;
  if (own.starts_with("errno=")) {
    system_parts = 1;
  } else if (own.starts_with("Can") && parts.size() > 3 && parts[1].starts_with("errno=")) {
    system_parts = 2;
  }
  for (size_t i = 1; i <= system_parts && i < parts.size(); ++i) {
    own += kSeparator;
    own += parts[i];
  }
  return own;
}

// The lines of a failure's text (split at line feeds) without the progress displays that open them
// and without the lines of processed items ("- name", "T name"). The displays go first: the scan
// display names the archive's folder, which no later rule may read as anything.
std::vector<std::string_view> lines_to_search(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::ranges::count(text, '\n')) + 1);
  for_each_line(text, [&](std::string_view line) {
    line = without_progress_displays(line);
    if (item_name_start(line, seven_zip::kItemLinePrefix) || item_name_start(line, kTestItemPrefix)) {
      return;
    }
    lines.push_back(line);
  });
  return lines;
}

// 7zz's own words in a failure's text, line by line: the names it reports are outside input and
// are never searched. Left out are progress displays, processed items ("- name", "T name"),
// listing paths ("Path = name"), the path of the archive 7zz was given (`archive`) and of those it
// announces, and every folder on the way to them, wherever they stand (alone, after "Extracting
// archive: " and the like, in an error report), and the entry or file an error report ends with.
std::string searchable_text(std::string_view text, std::string_view archive) {
  // The tag at the end of a failure message is ours (engine text never holds one), and it stands
  // on the last line of engine text.
  if (const size_t tag = text.rfind(" [QV:");
      tag != std::string_view::npos && text.find(']', tag) == text.size() - 1) {
    text = text.substr(0, tag);
  }
  const std::vector<std::string_view> lines = lines_to_search(text);
  ArchiveNames archives = announced_archives(lines);
  const std::string given = as_printed(archive);
  if (!trim_white_space(given).empty()) archives.push_back(given);
  ArchiveNames trimmed_archives;
  for (std::string_view archive : archives) trimmed_archives.push_back(trim_white_space(archive));
  std::string out;
  out.reserve(text.size());
  bool body_follows = false;  // a bare "ERROR:" puts its report on the next line
  const auto add = [&](std::string_view line) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    if (trimmed.starts_with("Path = ")) return;
    if (std::exchange(body_follows, false)) {
      out += own_part_of_error(line, archives);
      out += '\n';
      return;
    }
    for (std::string_view label : kArchiveLabels) {
      if (!line.starts_with(label)) continue;
      out.append(label);
      out += '\n';
      return;
    }
    if (is_archive_name(line, trimmed_archives)) return;
    if (const auto at = error_marker(line)) {
      const size_t body_at = *at + kErrorMarker.size();
      out.append(line.substr(0, body_at));
      const std::string_view body = trim_white_space(line.substr(body_at));
      if (body.empty()) {
        body_follows = true;
      } else {
        out += ' ';
        out += own_part_of_error(body, archives);
      }
      out += '\n';
      return;
    }
    out.append(line);
    out += '\n';
  };
  for (std::string_view line : lines) add(line);
  leave_out_archive_paths(out, archives);
  return out;
}

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// "errno=NN :" anywhere in the text: the first number with a class decides.
std::optional<AppErrorCode> classify_errno_form(std::string_view text) {
  constexpr std::string_view kMarker = "errno=";
  size_t at = 0;
  while ((at = text.find(kMarker, at)) != std::string_view::npos) {
    at += kMarker.size();
    size_t end = at;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end == at || !text.substr(end).starts_with(" :")) continue;
    int number = 0;
    if (std::from_chars(text.data() + at, text.data() + end, number).ec != std::errc()) continue;
    switch (number) {
      case 28: case 122: return AppErrorCode::ERR_DISK_FULL;
      case 13: case 1: return AppErrorCode::ERR_ACCESS_DENIED;
      case 30: return AppErrorCode::ERR_DEST_NOT_WRITABLE;
      case 100: case 101: case 107: case 112: case 113: case 116:
        return AppErrorCode::ERR_NETWORK_UNAVAILABLE;
      default: break;
    }
  }
  return std::nullopt;
}

// Rule 9: a line exactly "open error: cannot open the file as [<alnum>+] archive".
bool has_open_error_line(std::string_view lowered) {
  constexpr std::string_view kHead = "open error: cannot open the file as [";
  constexpr std::string_view kTail = "] archive";
  bool found = false;
  for_each_line(lowered, [&](std::string_view line) {
    if (found) return;
    line = trim_white_space(line);
    if (!line.starts_with(kHead) || !line.ends_with(kTail)) return;
    const std::string_view name =
        line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
    if (name.empty()) return;
    for (char c : name) {
      if (!is_ascii_alnum(c)) return;
    }
    found = true;
  });
  return found;
}

struct PhraseRule {
  std::string_view phrase;
  AppErrorCode code;
};

constexpr std::array<PhraseRule, 8> kRulesBeforeOpenError{{
    {"not enough space", AppErrorCode::ERR_DISK_FULL},
    {"disk full", AppErrorCode::ERR_DISK_FULL},
    {"access is denied", AppErrorCode::ERR_ACCESS_DENIED},
    {"access denied", AppErrorCode::ERR_ACCESS_DENIED},
    {"crc failed", AppErrorCode::ERR_ARCHIVE_DAMAGED},
    {"data error", AppErrorCode::ERR_ARCHIVE_DAMAGED},
    {"unexpected end of data", AppErrorCode::ERR_ARCHIVE_DAMAGED},
    {"headers error", AppErrorCode::ERR_ARCHIVE_DAMAGED},
}};

constexpr std::array<PhraseRule, 8> kRulesAfterOpenError{{
    {"cannot open the file as archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
    {"can not open the file as archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
    {"is not supported archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
    {"unsupported method", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
    {"network path was not found", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
    {"cannot perform the requested operation", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
    {"unexpected network error", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
    {"network name is no longer available", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
}};

bool shows(const AppFailure& failure, AppErrorCode code) {
  return failure.shows_tag && failure.code == code;
}

std::optional<AppFailure> transport_message_of(const AppFailure& failure) {
  if (shows(failure, AppErrorCode::ERR_PASSWORD_TRANSPORT_TOO_LONG)) {
    return password_too_long_message();
  }
  if (shows(failure, AppErrorCode::ERR_PASSWORD_TRANSPORT_CHARACTERS)) {
    return password_characters_message();
  }
  return std::nullopt;
}

bool is_environment_failure(AppErrorCode code) {
  return code == AppErrorCode::ERR_DISK_FULL || code == AppErrorCode::ERR_ACCESS_DENIED ||
         code == AppErrorCode::ERR_DEST_NOT_WRITABLE ||
         code == AppErrorCode::ERR_NETWORK_UNAVAILABLE;
}

// "Everything is Ok" preceded only by what a progress display leaves on the line.
bool is_everything_ok_line(std::string_view line) {
  constexpr std::string_view kOk = "Everything is Ok";
  if (line.size() < 16 || !line.ends_with(kOk)) return false;
  for (char c : line.substr(0, line.size() - kOk.size())) {
    const bool allowed = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' ||
                         c == '\b' || c == '%' || is_ascii_digit(c);
    if (!allowed) return false;
  }
  return true;
}

// "<label><number>": the rest after the label, trimmed, is ASCII digits fitting in 64 bits.
std::optional<uint64_t> labelled_number(std::string_view line, std::string_view label) {
  if (!line.starts_with(label)) return std::nullopt;
  const std::string_view rest = trim_white_space(line.substr(label.size()));
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<uint8_t> parse_progress_percent(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                           line.front() == '\v' || line.front() == '\f' || line.front() == '\r')) {
    line.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != '%') return std::nullopt;
  uint32_t value = 0;
  if (std::from_chars(line.data(), line.data() + digits, value).ec != std::errc()) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(value > 100 ? 100 : value);
}

std::optional<size_t> item_name_start(std::string_view line, std::string_view marker) {
  if (!opens_as_item_line(line, marker)) return std::nullopt;
  // The line as a terminal shows it: a backspace moves back one byte (7zz counts its display in
  // bytes), a carriage return to the start, and every other byte overwrites the one it lands on.
  std::string shown;
  size_t column = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const bool moved_back = at == 0 || line[at - 1] == '\b' || line[at - 1] == '\r';
    if (moved_back && column == 0 && line.substr(at).starts_with(marker) &&
        std::ranges::all_of(shown, is_progress_residue)) {
      return at + marker.size();
    }
    const char c = line[at];
    if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\r') {
      column = 0;
    } else {
      if (column < shown.size()) {
        shown[column] = c;
      } else {
        shown.push_back(c);
      }
      ++column;
    }
  }
  return std::nullopt;
}

void SevenZipOutputReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      end_segment();
      end_line();
    } else if (c == '\r' || c == '\b') {
      end_segment();
      line_ += c;
    } else {
      segment_ += c;
      line_ += c;
    }
  }
}

void SevenZipOutputReader::finish() {
  if (segment_.empty() && line_.empty()) return;
  end_segment();
  end_line();
}

void SevenZipOutputReader::end_segment() {
  if (segment_.empty()) return;
  const std::string text = platform::to_valid_utf8(segment_);
  segment_.clear();
  // The rest of an item's line is its name, whatever it holds.
  if (in_item_) return;
  if (text.starts_with(seven_zip::kItemLinePrefix) &&
      item_name_start(line_, seven_zip::kItemLinePrefix)) {
    in_item_ = true;
    return;
  }
  const auto percent = parse_progress_percent(text);
  if (percent && (!last_percent_ || *percent > *last_percent_)) {
    last_percent_ = percent;
    if (progress_) progress_(*percent, items_);
  }
}

void SevenZipOutputReader::end_line() {
  if (std::exchange(in_item_, false)) {
    std::string_view name = line_;
    name.remove_prefix(item_name_start(line_, seven_zip::kItemLinePrefix).value_or(name.size()));
    if (name.ends_with('\r')) name.remove_suffix(1);
    if (!name.empty()) {
      if (items_ < std::numeric_limits<uint32_t>::max()) ++items_;
      if (item_) item_(platform::to_valid_utf8(name));
      if (progress_) progress_(last_percent_.value_or(0), items_);
    }
  }
  platform::append_valid_utf8(collected_, line_);
  collected_ += '\n';
  line_.clear();
}

std::string engine_own_text(std::string_view text, std::string_view archive) {
  return searchable_text(text, archive);
}

AppErrorCode classify_engine_error_text(std::string_view text, std::string_view archive) {
  const std::string searched = searchable_text(text, archive);
  if (auto errno_form = classify_errno_form(searched)) return *errno_form;
  const std::string lowered = ascii_lower(searched);
  for (const PhraseRule& rule : kRulesBeforeOpenError) {
    if (contains(lowered, rule.phrase)) return rule.code;
  }
  if (has_open_error_line(lowered)) return AppErrorCode::ERR_ARCHIVE_UNREADABLE;
  for (const PhraseRule& rule : kRulesAfterOpenError) {
    if (contains(lowered, rule.phrase)) return rule.code;
  }
  return AppErrorCode::ERR_ENGINE_FAILED;
}

AppFailure password_wrong_message() {
  return AppFailure{AppErrorCode::ERR_PW_WRONG,
                    "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした"};
}

AppFailure password_required_message() {
  return AppFailure{AppErrorCode::ERR_PW_REQUIRED,
                    "[PW_REQUIRED] この圧縮ファイルは暗号化されています。パスワードを入力してください"};
}

AppFailure password_other_message() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_UNREADABLE,
                    "[PW_OTHER] この圧縮ファイルを開けませんでした（壊れているか対応していない形式の可能性があります）"};
}

AppFailure password_too_long_message() {
  return AppFailure{AppErrorCode::ERR_PASSWORD_TRANSPORT_TOO_LONG,
                    "Orvanta: このパスワードは長すぎます。UTF-8 で 262144 バイト以内にしてください。"};
}

AppFailure password_characters_message() {
  return AppFailure{AppErrorCode::ERR_PASSWORD_TRANSPORT_CHARACTERS,
                    "Orvanta: このパスワードには改行や使用できない制御文字が含まれています。取り除いてからお試しください。"};
}

PasswordOutcome classify_password_outcome(const EngineFailure& failure) {
  if (!failure.exit_code) return PasswordOutcome::kOther;
  const uint32_t unsigned_code = static_cast<uint32_t>(*failure.exit_code);
  if (unsigned_code == 0 || unsigned_code == 1) return PasswordOutcome::kNone;
  const std::string searched = searchable_text(failure.engine_text, failure.archive);
  if (unsigned_code == 255) {
    return contains(searched, seven_zip::kBreakSignaled) ||
                   contains(searched, seven_zip::kEnterPassword)
               ? PasswordOutcome::kRequired
               : PasswordOutcome::kOther;
  }
  if (unsigned_code == 2) {
    return contains(searched, seven_zip::kWrongPassword) ||
                   contains(searched, seven_zip::kCannotOpenEncrypted)
               ? PasswordOutcome::kWrong
               : PasswordOutcome::kOther;
  }
  return PasswordOutcome::kOther;
}

AppFailure password_failure_message(const EngineFailure& failure) {
  if (auto transport = transport_message_of(failure.failure)) return std::move(*transport);
  if (shows(failure.failure, AppErrorCode::ERR_CANCELLED)) return failure.failure;
  switch (classify_password_outcome(failure)) {
    case PasswordOutcome::kWrong: return password_wrong_message();
    case PasswordOutcome::kRequired: return password_required_message();
    case PasswordOutcome::kNone: return password_other_message();
    case PasswordOutcome::kOther: break;
  }
  // A run that never reached the engine, or that failed on the destination or the network, keeps
  // its own failure: it says nothing about the archive or the password.
  if (!failure.exit_code ||
      is_environment_failure(classify_engine_error_text(failure.engine_text, failure.archive))) {
    return failure.failure;
  }
  return password_other_message();
}

AppFailure password_hint_message(const EngineFailure& failure) {
  switch (classify_password_outcome(failure)) {
    case PasswordOutcome::kWrong: return password_wrong_message();
    case PasswordOutcome::kRequired: return password_required_message();
    default: return failure.failure;
  }
}

AppFailure listing_password_message(int32_t code, std::string_view text,
                                    std::string_view archive) {
  const std::string searched = searchable_text(text, archive);
  if (code == 255 && (contains(searched, seven_zip::kBreakSignaled) ||
                      contains(searched, seven_zip::kEnterPassword))) {
    return password_required_message();
  }
  if (code == 2 && (contains(searched, seven_zip::kWrongPassword) ||
                    contains(searched, seven_zip::kCannotOpenEncrypted))) {
    return password_wrong_message();
  }
  return password_other_message();
}

AppFailure listing_password_message(const EngineFailure& failure) {
  if (failure.exit_code) {
    return listing_password_message(*failure.exit_code, failure.engine_text, failure.archive);
  }
  if (auto transport = transport_message_of(failure.failure)) return std::move(*transport);
  return password_other_message();
}

ExtractOutcome error_outcome_from_message(AppFailure failure) {
  return extract_failed_from(std::move(failure));
}

bool parse_sevenzip_summary(std::string_view output) {
  std::vector<std::string_view> lines;
  for_each_line(output, [&](std::string_view line) {
    line = trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  });
  size_t at = lines.size();
  auto next = [&]() -> std::optional<std::string_view> {
    if (at == 0) return std::nullopt;
    return lines[--at];
  };
  auto line = next();
  if (!line || !labelled_number(*line, "Compressed:")) return false;
  line = next();
  if (!line || !labelled_number(*line, "Size:")) return false;
  line = next();
  if (line && line->size() >= 6 && line->starts_with("Files:")) {
    if (!labelled_number(*line, "Files:")) return false;
    line = next();
  }
  if (line && line->size() >= 8 && line->starts_with("Folders:")) {
    if (!labelled_number(*line, "Folders:")) return false;
    line = next();
  }
  if (!line) return false;
  const auto warnings = labelled_number(*line, "Warnings:");
  if (!warnings || *warnings == 0) return false;
  line = next();
  if (!line) return false;
  const auto archives = labelled_number(*line, "Archives with Warnings:");
  if (!archives || *archives == 0) return false;
  line = next();
  return line && is_everything_ok_line(*line);
}

std::string neutralize_engine_tags(std::string_view text) {
  constexpr std::string_view kTagStart = " [QV:";
  std::string out(text);
  size_t at = 0;
  while ((at = out.find(kTagStart, at)) != std::string::npos) {
    out[at + kTagStart.size() - 1] = ' ';
    // The space just written may open the next tag (" [QV:[QV:X]"): look again from it.
    at += kTagStart.size() - 1;
  }
  return out;
}

}  // namespace orvanta
