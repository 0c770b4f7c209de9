// Safety rules for archive entry names and extraction destinations, and the case rules of names.
//
// Entry names come from archives written by someone else. They are judged element by element
// against the rules of Windows names (no absolute names, no climbing out, no characters or device
// names Windows cannot store safely, nothing too long), whatever system we run on, so an archive
// behaves alike everywhere. The same checks run as a validation that refuses with a Japanese
// text and its application error code, or as a silent classification.
//
// A destination must be an absolute path whose existing parts are all real folders, reached
// without a symbolic link. The Windows path grammar of destinations is kept as a pure function;
// validate_destination_path applies the same rules and texts to the paths of the system we run on.
//
// Lengths are counted in UTF-16 code units. Text is UTF-8; a byte that is not part of well-formed
// UTF-8 counts as one unit of its own and, inside an entry name, as a character Windows refuses.
//
// Everything here is a pure function of its input (and, for destinations, of what the file system
// answers at that moment); any thread may call it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_outputs.h"
#include "core/app_failure.h"

namespace orvanta {

// EntryNameSafety (orvan/action_outputs.h) is the verdict; its texts are enum_texts(EntryNameSafety).

// Longest element (name) and longest joined entry path, in UTF-16 units.
inline constexpr size_t kMaxNameUtf16 = 255;
inline constexpr size_t kMaxEntryPathUtf16 = 31999;

// True when the element names a Windows device: the part before its first "." is, after full
// Unicode upper-casing, CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM or LPT with a superscript 1, 2 or
// 3, CONIN$ or CONOUT$.
bool is_windows_reserved_name(std::string_view element);

// Checks an entry name ("/" and "\" both separate elements). `allow_trailing_separator` is for
// folder entries, which may end with one separator. Returns the elements joined with "/", or the
// failure of the first rule the name breaks.
std::expected<std::string, AppFailure> validate_entry_path(std::string_view name, bool allow_trailing_separator);

// The same checks as validate_entry_path, reporting the first broken rule instead of refusing.
EntryNameSafety classify_entry_name(std::string_view name, bool allow_trailing_separator);

// A single name that can be created as it is: valid UTF-8, no "/" or "\", and classified plain.
bool is_safe_file_name(std::string_view name);

// Ordinal, case-insensitive comparison of names, as Windows compares file names: each UTF-16
// code unit is upper-cased on its own (simple mapping), then units are compared by value. The key
// is the upper-cased UTF-16 text; two names are equal exactly when their keys are. Bytes that are
// not well-formed UTF-8 become units 0xDC80-0xDCFF, so distinct names never share a key by
// accident.
std::u16string ordinal_case_key(std::string_view name);
bool equals_ordinal_ignore_case(std::string_view a, std::string_view b);
std::strong_ordering compare_ordinal_ignore_case(std::string_view a, std::string_view b);

// --- Destinations -----------------------------------------------------------------------------

// The prefix forms of the Windows path grammar.
enum class WindowsPrefixKind : uint8_t {
  kVerbatim,      // \\?\anything
  kVerbatimUnc,   // \\?\UNC\server\share
  kVerbatimDisk,  // \\?\C:
  kDeviceNs,      // \\.\device
  kUnc,           // \\server\share
  kDisk,          // C:
};

struct WindowsPathComponents {
  std::optional<WindowsPrefixKind> prefix_kind;
  std::string prefix;  // the prefix as written
  bool has_root = false;
  // Empty elements dropped; "." dropped except after a verbatim prefix; ".." kept.
  std::vector<std::string> elements;
};

// Splits a Windows path into prefix, root folder and elements, the way Windows parses paths:
// "\" and "/" separate, but after a "\\?\" prefix only "\" does.
WindowsPathComponents parse_windows_path(std::string_view path);
// A path absolute in the Windows sense: a prefix and a root (UNC and device forms have one
// implicitly; "C:name" and "\name" are not absolute).
bool is_absolute_windows_path(const WindowsPathComponents& components);
// The path rebuilt from its parsed components: the prefix as written, "\" for the root, the
// elements joined by "\".
std::string path_from_components(const WindowsPathComponents& components);

// The Windows form of the destination rules without the file-system walk: absolute, no ".." (nor
// a kept "."), a drive, UNC share, or their "\\?\" forms. Returns the normalised path or the
// refusal (ERR_DEST_UNSAFE).
std::expected<std::string, AppFailure> normalize_windows_destination(std::string_view path);

struct ValidatedDestination {
  std::string path;  // normalised
  bool exists = false;

  friend bool operator==(const ValidatedDestination&, const ValidatedDestination&) = default;
};

// Checks a destination of this system: absolute, no ".." element, and, walking down from the
// root without following links, every existing part a folder that is not a symbolic link, the
// destination itself included. Returns the normalised path (single separators, "." elements and a
// trailing separator dropped) and whether the destination exists, or a refusal with
// ERR_DEST_UNSAFE. Looks at the file system once: callers that act later re-check by handle.
std::expected<ValidatedDestination, AppFailure> validate_destination_path(std::string_view path);

// The last element of a normalised destination and the path above it (nothing for the root).
struct PathSplit {
  std::string parent;
  std::string name;
};
std::optional<PathSplit> split_destination_path(std::string_view normalised);

}  // namespace orvanta
