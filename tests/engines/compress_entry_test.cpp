/*
 * End-to-end tests that run engine_compress through the real 7zz runner on a temporary tree. The
 * fixture writes pseudo-random noise that hardly compresses, so volume counts stay predictable.
 * The tests cover split volumes committed as one readable set, refusals that happen before
 * anything is written, and the single-output path. They also cover inputs and output in a folder
 * whose name is raw non-UTF-8 bytes. Each result is checked both in the returned record and in
 * what the output folder actually holds.
 */
#include "engines/compress_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "engine_common/active_child.h"
#include "engines/compress_checks.h"
#include "compress_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::folder_names;
using orvanta::testing::k7zz;
using orvanta::testing::run_7zz;
using orvanta::testing::run_program;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using orvanta::testing::tree_text;
using orvanta::testing::write_file;

class CompressEntry : public ::testing::Test {
 protected:
  CompressEntry() {
    root = fs::canonical(dir.path());
    fs::create_directory(root / "in");
    fs::create_directory(root / "out");
    // 1,500,000 bytes of seeded noise stay about that size once packed, so 512k volumes split them
    // into three.
    std::string noise(1500000, '\0');
    std::mt19937 random(9);
    for (char& c : noise) c = static_cast<char>(random());
    write_file(root / "in" / "noise.bin", noise);
  }

  // The request names only noise.bin as input and places its output in out.
  CompressRequest request(std::string format, std::string name) {
    CompressRequest r;
    r.program = k7zz;
    r.output = root / "out" / name;
    r.inputs = {root / "in" / "noise.bin"};
    r.format = std::move(format);
    return r;
  }

  TempDir dir;
  fs::path root;
};

TEST_F(CompressEntry, SplitVolumesAreCommittedAndReadAsOneSet) {
  const CompressResult result = engine_compress(request("7z", "set.7z"), "512k", run_7zz);
  ASSERT_TRUE(std::holds_alternative<CompressSucceeded>(result))
      << std::get<CompressFailed>(result).failure;
  const auto& done = std::get<CompressSucceeded>(result);
  EXPECT_EQ(done.volume_count, 3u);
  // A split result names its first volume, which ends in ".001".
  EXPECT_EQ(done.output, (root / "out" / "set.7z.001").string());
  EXPECT_EQ(folder_names(root / "out"),
            (std::vector<std::string>{"set.7z.001", "set.7z.002", "set.7z.003"}));
  // Testing the first volume makes 7zz read the whole set, and exit code 0 confirms the volumes
  // fit together.
  EXPECT_EQ(run_program({k7zz, "t", (root / "out" / "set.7z.001").string()}), 0);
}

TEST_F(CompressEntry, SplitRefusalsComeBeforeAnyWrite) {
  // tar is refused when splitting, and rar is refused as not creatable. The empty out folder shows
  // both refusals came before any write.
  const CompressResult tar = engine_compress(request("tar", "x.tar"), "10m", run_7zz);
  ASSERT_TRUE(std::holds_alternative<CompressFailed>(tar));
  const CompressResult rar = engine_compress(request("rar", "x.rar"), "10m", run_7zz);
  ASSERT_TRUE(std::holds_alternative<CompressFailed>(rar));
  EXPECT_EQ(std::get<CompressFailed>(rar).failure, format_not_creatable_message("rar"));
  EXPECT_TRUE(folder_names(root / "out").empty());
}

TEST_F(CompressEntry, SingleOutputRoad) {
  const CompressResult result = engine_compress(request("zip", "one.zip"), std::nullopt, run_7zz);
  ASSERT_TRUE(std::holds_alternative<CompressSucceeded>(result));
  // A single output reports a volume count of 1 and the output path exactly as requested.
  EXPECT_EQ(std::get<CompressSucceeded>(result),
            (CompressSucceeded{(root / "out" / "one.zip").string(), 1}));
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"one.zip"}));
}

// 7zz is handed every path as its bytes: inputs in a folder named in Shift-JIS bytes ("日本語")
// all reach the archive, which is written into that folder with nothing left beside it, on the
// single-output road and on the split road alike.
TEST_F(CompressEntry, InputsAndOutputInAFolderNamedInShiftJisBytes) {
  const fs::path legacy = root / "\x93\xfa\x96\x7b\x8c\xea";
  fs::create_directories(legacy / "docs");
  write_file(legacy / "a.txt", "alpha\n");
  write_file(legacy / "docs" / "b.txt", "beta\n");
  fs::copy_file(root / "in" / "noise.bin", legacy / "noise.bin");
  const std::string noise = read_file(legacy / "noise.bin");
  struct Case {
    std::string format;
    std::string name;
    std::optional<std::string> volume_size;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"zip", "one.zip", std::nullopt, {"one.zip"}},
      {"7z", "one.7z", std::nullopt, {"one.7z"}},
      {"7z", "set.7z", "512k", {"set.7z.001", "set.7z.002", "set.7z.003"}},
  };
  for (const Case& c : cases) {
    CompressRequest r = request(c.format, c.name);
    r.output = legacy / c.name;
    r.inputs = {legacy / "a.txt", legacy / "docs", legacy / "noise.bin"};
    const CompressResult result = engine_compress(r, c.volume_size, run_7zz);
    ASSERT_TRUE(std::holds_alternative<CompressSucceeded>(result))
        << c.name << ": " << std::get<CompressFailed>(result).failure;
    // The folder must hold exactly the inputs plus the written archives, sorted, so no temporary
    // file may be left beside them.
    std::vector<std::string> expected{"a.txt", "docs", "noise.bin"};
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(legacy), expected) << c.name;

    const fs::path check = root / ("check-" + c.name);
    // Extracting from the first written file also covers the split set, since 7zz follows the
    // remaining volumes.
    ASSERT_EQ(run_program({k7zz, "x", "-o" + check.string(), (legacy / c.written.front()).string()}), 0)
        << c.name;
    // In tree_text, files appear as name=contents and folders with a trailing '/', so the noise
    // must come back byte for byte.
    EXPECT_EQ(tree_text(check), "a.txt=alpha\ndocs/\ndocs/b.txt=beta\nnoise.bin=" + noise) << c.name;
    // The archives and the check folder are removed so the next case's listing sees only its own
    // output.
    for (const std::string& name : c.written) fs::remove(legacy / name);
    fs::remove_all(check);
  }
  // Only in, out and the byte-named folder may remain at the root, so no run left anything
  // elsewhere.
  EXPECT_EQ(folder_names(root), (std::vector<std::string>{"in", "out", legacy.filename().string()}));
}

}  // namespace
}  // namespace orvanta
