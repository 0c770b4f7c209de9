/*
 * Tests the Windows path-text helpers as pure string functions, so they run on any host.
 * extended_length_path adds the extended-length prefix only to absolute drive and UNC paths
 * without dot pieces. long_path_form applies it only from a length counted in UTF-16 units, and
 * last_component and separators_to_backslash cover name handling.
 */
#include "safefs/path_text.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace orvanta {
namespace {

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ExtendedLengthPath, RewritesOnlyDriveAndUncPaths) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"C:/data/x.txt", R"(\\?\C:\data\x.txt)"},
      {R"(C:\data\x.txt)", R"(\\?\C:\data\x.txt)"},
      {R"(c:\a/b)", R"(\\?\c:\a\b)"},
      {R"(C:\)", R"(\\?\C:\)"},
      {R"(\\srv\share\a)", R"(\\?\UNC\srv\share\a)"},
      {"//srv/share/a", R"(\\?\UNC\srv\share\a)"},
      // Relative, drive-relative, rooted without a drive: unchanged, separators kept.
      {R"(relative\x)", R"(relative\x)"},
      {"relative/x", "relative/x"},
      {"C:x", "C:x"},
      {R"(\x)", R"(\x)"},
      {"1:/x", "1:/x"},
      // UNC forms without a server or share name.
      {R"(\\srv)", R"(\\srv)"},
      {R"(\\srv\)", R"(\\srv\)"},
      {R"(\\\share\a)", R"(\\\share\a)"},
      {R"(\\srv\\a)", R"(\\srv\\a)"},
      // Dot pieces are never rewritten.
      {R"(C:\a\..\b)", R"(C:\a\..\b)"},
      {R"(C:\a\.\b)", R"(C:\a\.\b)"},
      {"C:/a/./b", "C:/a/./b"},
      // Already prefixed.
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      {R"(\\?\UNC\srv\share)", R"(\\?\UNC\srv\share)"},
      // Not valid UTF-8.
      {"C:\\\xff\\x", "C:\\\xff\\x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extended_length_path(c.input), c.expected) << c.input;
  }
}

// "C:\" is 3 units, and with 244 letters that makes 247, which is left alone; one more letter
// makes 248, which gets the prefix.
TEST(ExtendedLengthPath, LongFormFrom248Utf16Units) {
  const std::string drive = R"(C:\)";
  const std::string ascii_247 = drive + repeat("a", 244);
  ASSERT_EQ(platform::utf16_length(ascii_247), 247u);
  EXPECT_EQ(long_path_form(ascii_247), ascii_247);
  EXPECT_EQ(long_path_form(ascii_247 + "b"), R"(\\?\)" + ascii_247 + "b");

  // Characters outside the Basic Multilingual Plane count two units each.
  const std::string wide_247 = drive + repeat("\U0001F600", 122);
  ASSERT_EQ(platform::utf16_length(wide_247), 247u);
  EXPECT_EQ(long_path_form(wide_247), wide_247);
  EXPECT_EQ(long_path_form(wide_247 + "x"), R"(\\?\)" + wide_247 + "x");

  // A long path with a parent piece reaches the system unchanged.
  const std::string dotted = R"(C:\a\..\)" + repeat("b", 300);
  // A path with a parent piece is left unprefixed even past the limit, as in extended_length_path.
  EXPECT_EQ(long_path_form(dotted), dotted);
  // A long UNC path.
  const std::string unc = R"(\\srv\share\)" + repeat("c", 300);
  EXPECT_EQ(long_path_form(unc), R"(\\?\UNC\)" + unc.substr(2));
}

TEST(PathText, ReplacesSeparators) {
  EXPECT_EQ(separators_to_backslash("a/日/b\\c"), "a\\日\\b\\c");
}

TEST(PathText, LastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> leaf;
  };
  // A trailing separator or '.' is ignored; a path ending in '..', or one naming nothing, has no
  // last component.
  const Case cases[] = {
      {"a/b", "b"},   {"a/b/", "b"},          {"a/b/.", "b"},         {"/x", "x"},
      {"x", "x"},     {"./x", "x"},           {"a/..", std::nullopt}, {"..", std::nullopt},
      {"", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_component(c.path), c.leaf) << c.path;
}

}  // namespace
}  // namespace orvanta
