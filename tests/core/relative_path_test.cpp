/*
 * Tests RelativePath, a path held as a sequence of names, built from text or by appending names
 * with child(). The tests cover how text splits into names, how equality, hash and parent()
 * compare names rather than text, and how a 300,000-level chain is built, read, compared and
 * released without running out of stack.
 */
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/relative_path.h"

namespace orvanta {
namespace {

// Empty names from doubled or trailing slashes are dropped, a leading slash becomes the name "/"
// and marks the path rooted, and "." and ".." stay ordinary names; e.g. "dir//sub/" reads as two
// names and prints back as "dir/sub".
TEST(RelativePath, ReadsTextNameByName) {
  const struct {
    std::string_view text;
    std::string_view joined;
    std::vector<std::string_view> names;
    bool rooted;
  } cases[] = {
      {"", "", {}, false},
      {"a", "a", {"a"}, false},
      {"dir//sub/", "dir/sub", {"dir", "sub"}, false},
      {"/abs/x", "/abs/x", {"/", "abs", "x"}, true},
      {"/", "/", {"/"}, true},
      {"../x", "../x", {"..", "x"}, false},
      {"a/./b", "a/./b", {"a", ".", "b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RelativePath path(c.text);
    EXPECT_EQ(path.text(), c.joined);
    EXPECT_EQ(path.names(), c.names);
    EXPECT_EQ(path.depth(), c.names.size());
    EXPECT_EQ(path.rooted(), c.rooted);
    EXPECT_EQ(path.empty(), c.names.empty());
    EXPECT_EQ(path.name(), c.names.empty() ? std::string_view() : c.names.back());
  }
}

TEST(RelativePath, ComparesNameByNameWhateverTheChain) {
  const RelativePath folder = RelativePath().child("a").child("b");
  const RelativePath file = folder.child("f.txt");
  EXPECT_EQ(file, RelativePath("a/b/f.txt"));
  EXPECT_EQ(file.hash(), RelativePath("a//b/f.txt").hash());
  EXPECT_EQ(file.parent(), folder);
  // Three parent steps from the depth-3 path reach the empty path, which equals a
  // default-constructed one.
  EXPECT_EQ(file.parent().parent().parent(), RelativePath());
  // A difference of case in one name is enough to make two paths unequal.
  EXPECT_NE(file, RelativePath("a/b/f.txT"));
  EXPECT_NE(file, RelativePath("a/b"));
  EXPECT_NE(file, RelativePath("a/c/f.txt"));
  // Names are compared whole, not the text they make: "a/b" is not the one name "a/b".
  EXPECT_NE(RelativePath().child("a/b"), RelativePath("a/b"));
  std::ostringstream written;
  written << file;
  EXPECT_EQ(written.str(), "a/b/f.txt");
}

TEST(RelativePath, AChainDeeperThanAnyStackIsMadeReadAndReleased) {
  // At this depth, a text(), depth(), comparison or destructor that recursed once per level would
  // overflow the stack.
  constexpr size_t kDepth = 300'000;
  std::string expected;
  RelativePath deep;
  {
    RelativePath top;
    for (size_t level = 0; level < kDepth; ++level) {
      top = top.child("d");
      if (level == 0) deep = top;  // one link held from outside the chain
    }
    // The first level adds "d" and every later one "/d", so the expected text is 2 * kDepth - 1
    // characters long.
    expected.reserve(2 * kDepth);
    for (size_t level = 0; level < kDepth; ++level) expected.append(level == 0 ? "d" : "/d");
    EXPECT_EQ(top.text(), expected);
    EXPECT_EQ(top.depth(), kDepth);
    EXPECT_EQ(top, RelativePath(expected));
  }
  // The chain below the held link went when `top` did; the held link is whole.
  EXPECT_EQ(deep.text(), "d");
}

}  // namespace
}  // namespace orvanta
