// The walk that finds a tar's hard links to their own names, on tars GNU tar makes of real trees
// (and a few that only a hand makes), and the copy without them, as GNU tar reads it back.
#include "codecs/tar_self_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::run_tool;
using testing::write_file;

constexpr char kTar[] = "/usr/bin/tar";
constexpr char kShell[] = "/bin/sh";
constexpr char kPython[] = "/usr/bin/python3";

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::optional<TarSelfLinks> walk_of(const fs::path& tar) {
  platform::UniqueFd fd(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << tar;
  return find_tar_self_links(fd.get(), fs::file_size(tar));
}

// The copy of `tar` without the spans its walk found, beside it.
fs::path copy_of(const fs::path& tar, const TarSelfLinks& walk) {
  const fs::path copy = tar.string() + ".copy";
  platform::UniqueFd in(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(in && out);
  EXPECT_TRUE(copy_tar_without(in.get(), fs::file_size(tar), out.get(), walk.spans).has_value());
  return copy;
}

class TarSelfLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_ / "d" / "sub");
    write_file(src_ / "d" / "f", "first\n");
    write_file(src_ / "d" / "sub" / "g", "g\n");
    fs::create_symlink("f", src_ / "d" / "lnk");
    // A name past 100 bytes takes a GNU long name (and long link), or a PAX record.
    write_file(src_ / "d" / long_leaf_, "long\n");
  }

  // `tar_args` given to GNU tar run in the tree, or a shell line run there.
  fs::path make(const std::string& label, const std::vector<std::string>& tar_args) {
    const fs::path tar = work_ / (label + ".tar");
    std::vector<std::string> argv = {kTar, "-cf", tar.string()};
    argv.insert(argv.end(), tar_args.begin(), tar_args.end());
    EXPECT_TRUE(run_tool(argv, src_)) << label;
    return tar;
  }

  TempDir work_;
  fs::path src_ = work_ / "src";
  std::string long_leaf_ = std::string(120, 'n');
};

// Each shape GNU tar gives a tree met twice: every self link goes, with the extension blocks
// before it, and GNU tar reads the copy as the tar less exactly those members.
TEST_F(TarSelfLinksTest, EveryLinkToItselfGoesAndNothingElse) {
  const std::string long_name = "d/" + long_leaf_;
  struct Shape {
    const char* label;
    std::vector<std::string> args;
    size_t self_links;
  };
  const Shape shapes[] = {
      {"named-again", {"d", "d/f", "d/lnk", long_name}, 3},
      {"pax", {"--format=posix", "d", "d/f", long_name}, 2},
      {"ustar", {"--format=ustar", "d/sub", "d/sub/g", "d/f"}, 1},
      {"none", {"d"}, 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const fs::path tar = make(shape.label, shape.args);
    const auto walk = walk_of(tar);
    ASSERT_TRUE(walk.has_value());
    const std::string listed = output_of(std::string(kTar) + " -tvf " + tar.string());
    size_t links = 0;
    for (size_t at = 0; (at = listed.find("\nh", at)) != std::string::npos; ++at) ++links;
    EXPECT_EQ(links, shape.self_links);
    size_t dropped = 0;
    for (const TarByteSpan& span : walk->spans) dropped += span.end - span.begin;
    EXPECT_EQ(walk->spans.empty(), shape.self_links == 0);
    EXPECT_EQ(walk->members.size(),
              static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n')));
    if (walk->spans.empty()) continue;

    const fs::path copy = copy_of(tar, *walk);
    EXPECT_EQ(fs::file_size(copy), fs::file_size(tar) - dropped);
    // GNU tar reads the copy whole, and lists every member but the links.
    std::string kept;
    for (size_t begin = 0, end; begin < listed.size(); begin = end + 1) {
      end = listed.find('\n', begin);
      const std::string line = listed.substr(begin, end - begin + 1);
      if (!line.starts_with("h")) kept += line;
    }
    EXPECT_EQ(output_of(std::string(kTar) + " -tvf " + copy.string() + " 2>&1"), kept);
  }
}

// `find | tar -T -`, and `tar -r` of a changed file with its self link: the file given again
// stays, only the link goes.
TEST_F(TarSelfLinksTest, AFileGivenAgainStaysAndItsSelfLinkGoes) {
  const fs::path found = work_ / "found.tar";
  ASSERT_TRUE(run_tool({kShell, "-c", "find d | " + std::string(kTar) + " -cf " + found.string() +
                                          " -T -"},
                       src_));
  write_file(src_ / "d" / "f", "second\n");
  ASSERT_TRUE(run_tool({kTar, "-rf", found.string(), "d", "d/f"}, src_));
  const auto walk = walk_of(found);
  ASSERT_TRUE(walk.has_value());
  const fs::path copy = copy_of(found, *walk);
  const std::string listed = output_of(std::string(kTar) + " -tvf " + copy.string());
  EXPECT_EQ(listed.find("link to"), std::string::npos) << listed;
  const fs::path out = work_ / "out";
  fs::create_directories(out);
  ASSERT_TRUE(run_tool({kTar, "-xf", copy.string()}, out));
  EXPECT_EQ(testing::read_file(out / "d" / "f"), "second\n");
  EXPECT_EQ(fs::hard_link_count(out / "d" / "f"), 1U);
}

// Hard links that are not certainly a name's link to itself stay, and a tar the walk cannot read
// whole is no tar to it.
TEST_F(TarSelfLinksTest, AnythingElseIsKeptOrGivenUp) {
  // Members made by hand: (type, name, link target), in order.
  const std::string script = R"(
import io, sys, tarfile
members = [m.split(':') for m in sys.argv[2:]]
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as tar:
    for kind, name, link in members:
        info = tarfile.TarInfo(name)
        if kind == 'f':
            tar.addfile(info, io.BytesIO(b''))
            continue
        info.type = {'d': tarfile.DIRTYPE, 'h': tarfile.LNKTYPE}[kind]
        info.linkname = link
        tar.addfile(info)
)";
  struct Shape {
    const char* label;
    std::vector<std::string> members;
    size_t self_links;
  };
  const Shape shapes[] = {
      {"a link to another name", {"f:a:", "h:b:a"}, 0},
      {"a link to itself before its file", {"h:a:a", "f:a:"}, 0},
      {"after a folder of its name", {"d:a:", "h:a:a"}, 0},
      {"a climbing name", {"f:a:", "h:x/../a:x/../a"}, 0},
      {"a rooted name", {"f:/a:", "h:/a:/a"}, 0},
      {"written another way", {"f:./d/a:", "h:d//a:d/./a"}, 1},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const fs::path tar = work_ / "made.tar";
    fs::remove(tar);
    std::vector<std::string> argv = {kPython, "-c", script, tar.string()};
    argv.insert(argv.end(), shape.members.begin(), shape.members.end());
    ASSERT_TRUE(run_tool(argv, work_.path()));
    const auto walk = walk_of(tar);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->spans.size(), shape.self_links);
    EXPECT_EQ(walk->members.size(), shape.members.size());
  }

  const fs::path tar = make("whole", {"d", "d/f"});
  const uint64_t size = fs::file_size(tar);
  const fs::path cut = work_ / "cut.tar";
  fs::copy_file(tar, cut);
  for (const uint64_t end : {612, 1027, 2000}) {  // inside a header block, or a file's data
    fs::resize_file(cut, end);
    EXPECT_FALSE(walk_of(cut).has_value()) << end;
  }
  const fs::path other = work_ / "other.bin";
  write_file(other, std::string(size, 'x'));
  EXPECT_FALSE(walk_of(other).has_value());
}

}  // namespace
}  // namespace orvanta
