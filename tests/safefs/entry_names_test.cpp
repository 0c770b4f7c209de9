/*
 * Checks the name rules used for archive entries and destinations. Each row of the entry table
 * goes through both classify_entry_name and validate_entry_path, so the classification and the
 * validation (normalised path or tagged refusal) must agree. Further tests cover the gap between
 * Windows unit limits and Linux byte limits, single file names, and ordinal case-insensitive
 * comparison and ordering. The Windows destination grammar is tested as text only. Destinations on
 * this system are checked against real temporary folders holding links, files and a locked
 * ancestor.
 */
#include "safefs/entry_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/app_error.h"
#include "platform/os_error.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string repeat(std::string_view text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A joined path of exactly `units` UTF-16 units made of 200-unit elements.
std::string joined_path_of(size_t units) {
  // Each 200-unit element after the first costs one more unit for its separator. For 401: 200
  // letters leave 201, then "/" and 200 more letters leave 0. For 31,999: 158 full elements with
  // separators, then "/" and a last element of 40, giving 160 elements.
  std::string path;
  while (units > 0) {
    if (!path.empty()) {
      path += '/';
      // The separator is paid for before the element is filled, so the total is exactly `units`.
      // Every character is an ASCII letter or "/", so bytes and UTF-16 units are the same count
      // here.
      --units;
    }
    const size_t take = std::min<size_t>(units, 200);
    path += repeat("a", take);
    units -= take;
  }
  return path;
}

// Messages are compared whole, so both the wording and the bracketed code must match.
constexpr const char* kMsgEmptyName = "Orvanta: 名前のない項目は解凍できません [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgAbsolute = "Orvanta: 絶対パスの項目は安全に解凍できません [QV:ERR_DEST_UNSAFE]";
constexpr const char* kMsgTrailingSeparator = "Orvanta: ファイル名の末尾に区切り文字があります [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgEmptyElement = "Orvanta: 空のパス要素を含む項目は解凍できません [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgTraversal = "Orvanta: 親フォルダーへ移動する項目は安全に解凍できません [QV:ERR_DEST_UNSAFE]";
constexpr const char* kMsgTrailingCharacter =
    "Orvanta: Windows で安全に扱えない末尾文字があります [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgForbidden = "Orvanta: Windows で使えない文字を含む項目があります [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgNameTooLong = "Orvanta: 解凍する項目の名前が長すぎます [QV:ERR_PATH_TOO_LONG]";
constexpr const char* kMsgReserved = "Orvanta: Windows の予約名を含む項目があります [QV:ERR_ARCHIVE_DAMAGED]";
constexpr const char* kMsgPathTooLong = "Orvanta: 解凍後の項目パスが長すぎます [QV:ERR_PATH_TOO_LONG]";

// The folder flag changes the outcome of some rows. For example, "a/" is refused as a file but
// becomes "a" as a folder.
struct EntryCase {
  std::string name;
  bool folder;
  EntryNameSafety safety;
  // The normalised path when plain, else the tagged refusal.
  std::string result;
};

TEST(EntryNames, ValidationAndClassificationAgree) {
  using enum EntryNameSafety;
  // In plain rows, "\" becomes "/" and a single trailing separator is dropped only for folders.
  // Drive forms such as "C:x" count as a forbidden character, not as absolute.
  const EntryCase cases[] = {
      {"", false, kMalformed, kMsgEmptyName},
      {"", true, kMalformed, kMsgEmptyName},
      // Absolute and drive forms.
      {"/etc/passwd", false, kAbsolute, kMsgAbsolute},
      {"\\Windows\\x", false, kAbsolute, kMsgAbsolute},
      {"/", true, kAbsolute, kMsgAbsolute},
      {"C:\\x", false, kIllegalCharacter, kMsgForbidden},
      {"C:/x", false, kIllegalCharacter, kMsgForbidden},
      {"c:", false, kIllegalCharacter, kMsgForbidden},
      // Separators.
      {"a/", false, kMalformed, kMsgTrailingSeparator},
      {"a/", true, kPlain, "a"},
      {"a\\b\\", true, kPlain, "a/b"},
      {"a\\b/c", false, kPlain, "a/b/c"},
      {"a//b", false, kMalformed, kMsgEmptyElement},
      {"a//", true, kMalformed, kMsgEmptyElement},
      // Traversal.
      {"a/../b", false, kTraversal, kMsgTraversal},
      {"./a", false, kTraversal, kMsgTraversal},
      {"..", false, kTraversal, kMsgTraversal},
      {"a\\..\\..\\b", false, kTraversal, kMsgTraversal},
      {"..b", false, kPlain, "..b"},
      {"b..c", false, kPlain, "b..c"},
      // The first failing element decides.
      {"../x?", false, kTraversal, kMsgTraversal},
      {"x?/..", false, kIllegalCharacter, kMsgForbidden},
      {"con/a.", false, kReservedName, kMsgReserved},
      // Trailing dots and spaces.
      {"a.", false, kIllegalCharacter, kMsgTrailingCharacter},
      {"a ", false, kIllegalCharacter, kMsgTrailingCharacter},
      {"...", false, kIllegalCharacter, kMsgTrailingCharacter},
      {"dir./x", false, kIllegalCharacter, kMsgTrailingCharacter},
      {" a", false, kPlain, " a"},
      // Characters Windows refuses; U+007F and above are allowed.
      {"a:b", false, kIllegalCharacter, kMsgForbidden},
      {"a*b", false, kIllegalCharacter, kMsgForbidden},
      {"a\tb", false, kIllegalCharacter, kMsgForbidden},
      {"a\x01", false, kIllegalCharacter, kMsgForbidden},
      {"a\x1f" "b", false, kIllegalCharacter, kMsgForbidden},
      {std::string("a\0b", 3), false, kIllegalCharacter, kMsgForbidden},
      {"a\"b", false, kIllegalCharacter, kMsgForbidden},
      {"a<b", false, kIllegalCharacter, kMsgForbidden},
      {"a>b", false, kIllegalCharacter, kMsgForbidden},
      {"a|b", false, kIllegalCharacter, kMsgForbidden},
      {"x/a?b", false, kIllegalCharacter, kMsgForbidden},
      {"a\x7f" "b", false, kPlain, "a\x7f" "b"},
      {"日本語/ファイル.txt", false, kPlain, "日本語/ファイル.txt"},
      // Bytes that are not UTF-8 cannot become a Windows name.
      {"a\xff" "b", false, kIllegalCharacter, kMsgForbidden},
      {"\xe3\x81", false, kIllegalCharacter, kMsgForbidden},
      // Element lengths in UTF-16 units.
      {repeat("a", 255), false, kPlain, repeat("a", 255)},
      {repeat("a", 256), false, kTooLong, kMsgNameTooLong},
      {repeat("\xF0\x9F\x98\x80", 127), false, kPlain, repeat("\xF0\x9F\x98\x80", 127)},
      {repeat("\xF0\x9F\x98\x80", 128), false, kTooLong, kMsgNameTooLong},
      // 255 units but 765 bytes: within the Windows limit (Linux refuses it when it is created).
      {repeat("あ", 255), false, kPlain, repeat("あ", 255)},
      {repeat("あ", 256), false, kTooLong, kMsgNameTooLong},
      // Reserved names, any case, with extensions, in any element.
      {"con", false, kReservedName, kMsgReserved},
      {"Con.txt", false, kReservedName, kMsgReserved},
      {"COM1.log", false, kReservedName, kMsgReserved},
      {"lpt9", false, kReservedName, kMsgReserved},
      {"LPT\u00B2", false, kReservedName, kMsgReserved},
      {"com\u00B9.x", false, kReservedName, kMsgReserved},
      {"CONIN$", false, kReservedName, kMsgReserved},
      {"conout$.txt", false, kReservedName, kMsgReserved},
      {"nul.tar.gz", false, kReservedName, kMsgReserved},
      {"dir/Aux", false, kReservedName, kMsgReserved},
      {"PRN/", true, kReservedName, kMsgReserved},
      // Full upper-casing maps the dotless i to I.
      {"con\u0131n$", false, kReservedName, kMsgReserved},
      {"COM0", false, kPlain, "COM0"},
      {"COM10", false, kPlain, "COM10"},
      {"LPT0.txt", false, kPlain, "LPT0.txt"},
      {"CONX", false, kPlain, "CONX"},
      {"CON .txt", false, kPlain, "CON .txt"},
      {"xcon", false, kPlain, "xcon"},
      {"\uFF23\uFF2F\uFF2E", false, kPlain, "\uFF23\uFF2F\uFF2E"},
      // Joined path length.
      {joined_path_of(31999), false, kPlain, joined_path_of(31999)},
      {joined_path_of(32000), false, kTooLong, kMsgPathTooLong},
      {joined_path_of(31999) + "/", true, kPlain, joined_path_of(31999)},
  };
  // An ASSERT inside the loop stops the whole test at the first failing row, so later rows are not
  // reported.
  for (const EntryCase& c : cases) {
    // Long generated names are cut to 40 bytes so that the trace stays readable.
    SCOPED_TRACE(c.name.size() > 40 ? c.name.substr(0, 40) + "..." : c.name);
    EXPECT_EQ(classify_entry_name(c.name, c.folder), c.safety);
    auto validated = validate_entry_path(c.name, c.folder);
    // The expected safety picks which half of the expected result applies: a normalised path when
    // plain, a refusal message otherwise.
    if (c.safety == EntryNameSafety::kPlain) {
      ASSERT_TRUE(validated.has_value()) << validated.error();
      EXPECT_EQ(*validated, c.result);
    } else {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().message(), c.result);
    }
  }
}

// The Windows limit counts units, Linux counts bytes: a name of 255 units can still be too long
// for a Linux folder, and then creating it fails with the path-too-long code, not silently.
TEST(EntryNames, NameWithinTheUnitLimitButOverTheByteLimitFailsAsTooLongOnCreation) {
  // The name passes the UTF-16 unit check, but its 765 bytes are refused by the filesystem when
  // the file is created.
  TempDir dir;
  const std::string name = repeat("あ", 255);
  ASSERT_TRUE(validate_entry_path(name, false).has_value());
  const std::string path = (dir.path() / name).string();
  // O_EXCL|O_CREAT makes the call create the file, so the length refusal comes from creation
  // itself and not from a lookup.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_LT(fd, 0);
  // errno is read straight after the failed open and then mapped through OsError. This proves that
  // the refusal surfaces as ERR_PATH_TOO_LONG.
  const auto error = platform::OsError::from_errno(errno);
  EXPECT_EQ(error.errno_value(), ENAMETOOLONG);
  EXPECT_EQ(app_error_code_from_io(error), AppErrorCode::ERR_PATH_TOO_LONG);
}

TEST(EntryNames, SafeFileNames) {
  EXPECT_TRUE(is_safe_file_name("report.txt"));
  EXPECT_TRUE(is_safe_file_name("ファイル"));
  // Each rejected form fails a rule from the entry table: empty, separator, trailing dot, reserved
  // name, forbidden character, traversal, or invalid UTF-8.
  for (std::string_view name : {"", "a/b", "a\\b", "a.", "con", "a?", "..", "\xff"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_safe_file_name(name));
  }
}

TEST(OrdinalIgnoreCase, ComparesUpperCasedUnits) {
  // Matching is by upper-casing each UTF-16 unit and comparing the results, so "Readme.txt" and
  // "README.TXT" give the same key.
  EXPECT_TRUE(equals_ordinal_ignore_case("Readme.txt", "README.TXT"));
  EXPECT_TRUE(equals_ordinal_ignore_case("ärger", "ÄRGER"));
  EXPECT_TRUE(equals_ordinal_ignore_case("σ", "Σ"));
  EXPECT_TRUE(equals_ordinal_ignore_case("ς", "Σ"));
  // Only one-to-one mappings: ß has no single upper-case unit.
  EXPECT_FALSE(equals_ordinal_ignore_case("straße", "STRASSE"));
  // Each unit on its own: letters outside the Basic Multilingual Plane are not folded.
  EXPECT_FALSE(equals_ordinal_ignore_case("\U00010428", "\U00010400"));
  // Invalid bytes are not folded together. Each becomes its own unit, so 0xFF and 0xFE still
  // differ.
  EXPECT_FALSE(equals_ordinal_ignore_case("a\xff", "a\xfe"));
  // The lone byte 0xFF is keyed as the unit 0xDCFF, while "a" is upper-cased to 0x41.
  EXPECT_EQ(ordinal_case_key("a\xff"), std::u16string(u"A\xDCFF"));

  // Ordering is by upper-cased unit: "a" sorts as "A" (0x41), before "_" (0x5F) and "B".
  EXPECT_EQ(compare_ordinal_ignore_case("a", "_"), std::strong_ordering::less);
  // Comparison uses the upper-cased units: 0x41 for "a" is below 0x42 for "B".
  EXPECT_EQ(compare_ordinal_ignore_case("a", "B"), std::strong_ordering::less);
  EXPECT_EQ(compare_ordinal_ignore_case("abc", "ABC"), std::strong_ordering::equal);
  EXPECT_EQ(compare_ordinal_ignore_case("abd", "ABC"), std::strong_ordering::greater);
  // When one key is a prefix of the other, the shorter key sorts first.
  EXPECT_EQ(compare_ordinal_ignore_case("ab", "ABC"), std::strong_ordering::less);
}

// --- Windows destination grammar ---

constexpr const char* kDestNotAbsolute = "Orvanta: 解凍先には絶対パスを指定してください [QV:ERR_DEST_UNSAFE]";
// These messages all carry the same ERR_DEST_UNSAFE code, so only the wording tells which check
// refused.
constexpr const char* kDestUnresolvable = "Orvanta: 解凍先のパスを安全に解決できませんでした [QV:ERR_DEST_UNSAFE]";
constexpr const char* kDestUnsupported = "Orvanta: 解凍先のパス形式には対応していません [QV:ERR_DEST_UNSAFE]";
constexpr const char* kDestUncheckable = "Orvanta: 解凍先の安全性を確認できませんでした [QV:ERR_DEST_UNSAFE]";
constexpr const char* kDestLink = "Orvanta: 解凍先にリンクまたは再解析ポイントが含まれています [QV:ERR_DEST_UNSAFE]";
constexpr const char* kDestNotFolder = "Orvanta: 解凍先の祖先がフォルダーではありません [QV:ERR_DEST_UNSAFE]";

TEST(WindowsDestination, NormalisesSupportedFormsAndRefusesTheRest) {
  struct Case {
    std::string path;
    bool ok;
    std::string result;
  };
  // In accepted rows, separators become "\", repeated separators and "." elements vanish, and a
  // trailing separator is dropped except at a root. A bare UNC share gains a root "\". The prefix
  // is kept as written, so "//server/share" survives with forward slashes.
  const Case cases[] = {
      {"C:\\out", true, "C:\\out"},
      {"C:/a//b/", true, "C:\\a\\b"},
      {"c:\\a\\.\\b\\.", true, "c:\\a\\b"},
      {"C:\\", true, "C:\\"},
      {"\\\\server\\share\\x", true, "\\\\server\\share\\x"},
      {"//server/share/x/", true, "//server/share\\x"},
      {"\\\\server\\share", true, "\\\\server\\share\\"},
      {"\\\\?\\C:\\out\\x", true, "\\\\?\\C:\\out\\x"},
      {"\\\\?\\UNC\\server\\share\\x", true, "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\a\\\\b\\", true, "\\\\?\\C:\\a\\b"},
      // Not absolute.
      {"", false, kDestNotAbsolute},
      {"out", false, kDestNotAbsolute},
      {"\\out", false, kDestNotAbsolute},
      {"/out", false, kDestNotAbsolute},
      {"C:out", false, kDestNotAbsolute},
      {"C:", false, kDestNotAbsolute},
      {"\\\\server", false, kDestNotAbsolute},
      // Climbing, and a "." that a verbatim path keeps.
      {"C:\\a\\..\\b", false, kDestUnresolvable},
      {"\\\\server\\share\\..", false, kDestUnresolvable},
      {"\\\\?\\C:\\a\\.\\b", false, kDestUnresolvable},
      {"\\\\?\\C:\\a\\..", false, kDestUnresolvable},
      // Device and volume forms.
      {"\\\\.\\C:\\x", false, kDestUnsupported},
      {"\\\\.\\pipe\\x", false, kDestUnsupported},
      {"\\\\?\\Volume{0e1f}\\x", false, kDestUnsupported},
      {"\\\\?\\C:/a/b", false, kDestUnsupported},
  };
  // The ASSERT message prints whichever side the result holds, whether the normalised path or the
  // error text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto normalised = normalize_windows_destination(c.path);
    ASSERT_EQ(normalised.has_value(), c.ok) << (normalised ? *normalised : normalised.error().message());
    // The same column holds either the normalised path or the message, chosen by `ok`.
    EXPECT_EQ(c.ok ? *normalised : normalised.error().message(), c.result);
  }
}

TEST(WindowsDestination, ParsesPrefixRootAndElements) {
  // Parsing keeps ".." as an element; it is refused only later by normalisation.
  const WindowsPathComponents unc = parse_windows_path("\\\\srv\\share\\a\\..\\b");
  EXPECT_EQ(unc.prefix_kind, WindowsPrefixKind::kUnc);
  EXPECT_EQ(unc.prefix, "\\\\srv\\share");
  EXPECT_TRUE(unc.has_root);
  EXPECT_EQ(unc.elements, (std::vector<std::string>{"a", "..", "b"}));
  // Rebuilding from the components gives back the original text.
  EXPECT_EQ(path_from_components(unc), "\\\\srv\\share\\a\\..\\b");

  // After a verbatim prefix only "\" separates.
  const WindowsPathComponents verbatim = parse_windows_path("\\\\?\\C:\\a/b\\c");
  EXPECT_EQ(verbatim.prefix_kind, WindowsPrefixKind::kVerbatimDisk);
  EXPECT_EQ(verbatim.elements, (std::vector<std::string>{"a/b", "c"}));

  // A drive letter with no root after it yields a disk prefix but no root, so the path is not
  // absolute. The round trip keeps "C:name" intact.
  const WindowsPathComponents drive_relative = parse_windows_path("C:name");
  EXPECT_EQ(drive_relative.prefix_kind, WindowsPrefixKind::kDisk);
  EXPECT_FALSE(is_absolute_windows_path(drive_relative));
  EXPECT_EQ(path_from_components(drive_relative), "C:name");

  // A path with no prefix leaves prefix_kind empty rather than holding a kind.
  EXPECT_FALSE(parse_windows_path("relative\\x").prefix_kind.has_value());
  EXPECT_EQ(parse_windows_path("\\\\.\\COM1").prefix_kind, WindowsPrefixKind::kDeviceNs);
  EXPECT_EQ(parse_windows_path("\\\\?\\UNC\\srv\\sh").prefix, "\\\\?\\UNC\\srv\\sh");
}

// --- Destinations on this system ---

TEST(Destination, RefusesRelativeAndClimbingPaths) {
  // Each of these lacks a leading "/" and is refused before any filesystem lookup.
  for (std::string_view path : {"", "out", "./out", "relative/x"}) {
    SCOPED_TRACE(path);
    auto result = validate_destination_path(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kDestNotAbsolute);
  }
  TempDir dir;
  // The path starts inside an existing absolute folder, yet the ".." element alone is enough for
  // refusal.
  auto climbing = validate_destination_path(dir.str() + "/a/../b");
  ASSERT_FALSE(climbing.has_value());
  EXPECT_EQ(climbing.error().message(), kDestUnresolvable);
}

TEST(Destination, ExistingAndMissingFoldersAreNormalised) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");

  // Doubled slashes, "." and the trailing slash are removed. The bool records that the folder
  // already exists.
  auto existing = validate_destination_path(dir.str() + "//a/./b/");
  ASSERT_TRUE(existing.has_value()) << existing.error();
  EXPECT_EQ(*existing, (ValidatedDestination{dir.str() + "/a/b", true}));

  // A missing last element is accepted, with exists false, so the commit can create it.
  auto missing = validate_destination_path(dir.str() + "/a/b/new");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, (ValidatedDestination{dir.str() + "/a/b/new", false}));

  // Below the first missing element nothing is examined.
  auto deeper = validate_destination_path(dir.str() + "/missing/x/y");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_FALSE(deeper->exists);

  // The root has no parent to check and stays "/" with exists true.
  auto root = validate_destination_path("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, (ValidatedDestination{"/", true}));
}

TEST(Destination, RefusesLinksAndNonFolders) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  testing::write_file(dir / "file", "x");

  struct Case {
    std::string path;
    const char* message;
  };
  // A dangling link is refused as a link even though its target is missing. The NUL row is built
  // with an explicit length of 9 so the byte stays inside the string.
  const Case cases[] = {
      {dir.str() + "/link/dest", kDestLink},
      {dir.str() + "/link", kDestLink},
      {dir.str() + "/dangling", kDestLink},
      {dir.str() + "/file/dest", kDestNotFolder},
      {dir.str() + "/file", kDestNotFolder},
      {dir.str() + std::string("/real/a\0b", 9), kDestUncheckable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = validate_destination_path(c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(Destination, RefusesAnAncestorThatCannotBeExamined) {
  // Permission bits do not block a process with effective uid 0, so the refusal could not happen
  // under the superuser.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  TempDir dir;
  fs::create_directory(dir / "locked");
  fs::create_directory(dir / "locked" / "inner");
  // Mode 0 removes search permission on "locked", so "inner" below it cannot be examined.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  auto result = validate_destination_path(dir.str() + "/locked/inner");
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), kDestUncheckable);
}

TEST(Destination, SplitsTheLastElement) {
  // The path is split at its last "/" into parent and name.
  auto split = split_destination_path("/a/b");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->parent, "/a");
  EXPECT_EQ(split->name, "b");
  auto top = split_destination_path("/a");
  ASSERT_TRUE(top.has_value());
  // For a top-level element, the parent is the root itself.
  EXPECT_EQ(top->parent, "/");
  // "/" has no last element to split off, so no result is returned.
  EXPECT_FALSE(split_destination_path("/").has_value());
}

}  // namespace
}  // namespace orvanta
