// Items in a folder to compress that 7zz would wait on for ever (a FIFO) or read to no end (a
// device): refused before anything is written, wherever they hide in the folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/compress_checks.h"
#include "engines/compress_output.h"
#include "compress_fixtures.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// Owner-only mode. A failed ASSERT here returns only from this helper, so callers check
// HasFatalFailure themselves.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// Binding leaves a socket file at `path`. Closing the descriptor afterwards does not remove that
// file, so the item stays in the tree.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less than the buffer leaves at least one byte of the zero-initialised address as the
  // terminating NUL.
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::copy_n(path.c_str(), path.string().size(), address.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// A chain of `depth` folders "d" below `top`, made by descriptor, with
// `leaf` made in the deepest one: deeper than the descriptors a process may usually hold.
void make_deep_chain(const fs::path& top, size_t depth, const std::function<void(int)>& leaf) {
  // Each step works relative to the parent's descriptor with the single name "d", so no path ever
  // grows to 1,100 components.
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
  }
  // The deepest descriptor is lent to `leaf` and closed here afterwards.
  leaf(folder);
  ::close(folder);
}

// Builds in/a.txt, in/sub/b.txt and elsewhere/deeper/c.txt under a canonical root. The cases below
// plant special items among them.
class CompressSpecialItems : public ::testing::Test {
 protected:
  CompressSpecialItems() {
    // canonical resolves any links in the temporary path, so every path built from `root` is
    // link-free.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "in" / "sub");
    write_file(root / "in" / "a.txt", "a");
    write_file(root / "in" / "sub" / "b.txt", "b");
    fs::create_directories(root / "elsewhere" / "deeper");
    write_file(root / "elsewhere" / "deeper" / "c.txt", "c");
  }

  std::expected<void, AppFailure> validate(const std::vector<fs::path>& inputs) {
    // Only validation runs, for a zip with no password; out.zip is never created by these checks.
    return validate_compress_request(root / "out.zip", inputs, "zip", nullptr);
  }

  TempDir dir;
  fs::path root;
};

TEST_F(CompressSpecialItems, FolderHoldingASpecialItemIsRefused) {
  // Every case must end in the same input-not-found failure, whatever kind of special item was
  // planted.
  const AppFailure refused = kCompressInputNotFoundMessage;
  struct Case {
    const char* name;
    std::function<void(const fs::path& in, const fs::path& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& in, const fs::path&) { make_fifo(in / "sub" / "pipe"); }},
      {"socket", [](const fs::path& in, const fs::path&) { make_socket(in / "sub" / "sock"); }},
      {"link to a fifo",
       [](const fs::path& in, const fs::path& elsewhere) {
         make_fifo(elsewhere / "pipe");
         fs::create_symlink(elsewhere / "pipe", in / "sub" / "link");
       }},
      {"link to a character device",
       [](const fs::path& in, const fs::path&) { fs::create_symlink("/dev/zero", in / "zero"); }},
      {"link to a link to a device",
       [](const fs::path& in, const fs::path& elsewhere) {
         fs::create_symlink("/dev/urandom", elsewhere / "random");
         fs::create_symlink(elsewhere / "random", in / "sub" / "random");
       }},
      // 7zz follows a link to a folder and archives what it holds.
      {"link to a folder holding a fifo",
       [](const fs::path& in, const fs::path& elsewhere) {
         make_fifo(elsewhere / "deeper" / "pipe");
         fs::create_symlink(elsewhere, in / "sub" / "away");
       }},
      {"fifo below a folder that a link loop also reaches",
       [](const fs::path& in, const fs::path&) {
         // ".." and "." links form loops that lead back into `sub`. The walk must still end, and
         // must still find the FIFO beside them.
         fs::create_symlink("..", in / "sub" / "up");
         fs::create_symlink(".", in / "sub" / "here");
         make_fifo(in / "sub" / "pipe");
       }},
      {"fifo 1,100 folders deep",
       [](const fs::path& in, const fs::path&) {
         // The FIFO sits below 1,100 nested folders, more than the descriptor comment above says a
         // process may usually hold at once.
         make_deep_chain(in / "sub", 1100, [](int folder) { ASSERT_EQ(::mkfifoat(folder, "p", 0600), 0); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh `case` tree, so an item planted for one case cannot decide the
    // next.
    const fs::path base = root / "case";
    fs::remove_all(base);
    fs::create_directories(base / "in" / "sub");
    fs::create_directories(base / "elsewhere" / "deeper");
    write_file(base / "in" / "a.txt", "a");
    c.plant(base / "in", base / "elsewhere");
    // A fatal failure while planting only left the helper, so the test stops here rather than
    // validate a half-built tree.
    if (::testing::Test::HasFatalFailure()) return;
    // Only the folder is named; the special item must be found by walking it.
    const auto result = validate({base / "in"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), refused);
  }
}

TEST_F(CompressSpecialItems, SpecialItemGivenDirectlyIsRefused) {
  make_fifo(root / "pipe");
  // One FIFO listed beside a valid folder fails the whole request.
  const auto result = validate({root / "in", root / "pipe"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kCompressInputNotFoundMessage);
}

TEST_F(CompressSpecialItems, PlainTreesPass) {
  // Links to files and folders, dangling links, loops and a deep chain hold nothing special.
  fs::create_symlink(root / "elsewhere", root / "in" / "sub" / "away");
  fs::create_symlink(root / "elsewhere" / "deeper" / "c.txt", root / "in" / "c-link");
  // A link to a name that does not exist.
  fs::create_symlink(root / "nowhere", root / "in" / "dangling");
  fs::create_symlink("..", root / "in" / "sub" / "up");
  // A link that points at itself.
  fs::create_symlink("loop", root / "in" / "loop");
  make_deep_chain(root / "in", 1100, [](int folder) {
    const int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
  });
  // Overlapping inputs, a folder plus a file inside it, also pass.
  EXPECT_TRUE(validate({root / "in", root / "elsewhere", root / "in" / "a.txt"}).has_value());
}

TEST_F(CompressSpecialItems, UnreadableFolderIsPassedOver) {
  // Root ignores mode 0, so the folder would stay readable and the test would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  make_fifo(root / "in" / "sub" / "pipe");
  ::chmod((root / "in" / "sub").c_str(), 0);
  // What nobody can read, 7zz cannot open either: it reports the folder itself.
  const auto result = validate({root / "in"});
  ::chmod((root / "in" / "sub").c_str(), 0700);
  EXPECT_TRUE(result.has_value());
}

// Supplies the work_ folder and the options() used to run the program below.
class CompressSpecialItemsProgram : public testing::ProgramFixture {};

TEST_F(CompressSpecialItemsProgram, EveryFormatRefusesBeforeWritingAnything) {
  const fs::path work = work_.path();
  fs::create_directories(work / "in" / "sub");
  write_file(work / "in" / "a.txt", "a");
  make_fifo(work / "in" / "sub" / "pipe");
  for (const char* format : {"zip", "7z", "tar", "wim"}) {
    SCOPED_TRACE(format);
    const std::string output = std::string("out.") + format;
    // This run_program overload takes options and returns exit_code and err, unlike the fixture's
    // int-returning one.
    const auto result = testing::run_program(
        {"archive.compress", "--input", "in", "--output", output, "--format", format}, options());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("[QV:ERR_INPUT_NOT_FOUND]"), std::string::npos) << result.err;
    // Neither the output nor a temporary file beside it.
    EXPECT_EQ(testing::folder_names(work), (std::vector<std::string>{"appdata", "in"}));
  }
}

}  // namespace
}  // namespace orvanta
