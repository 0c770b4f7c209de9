#include "engines/compress_entry.h"

#include <gtest/gtest.h>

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
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

class CompressEntry : public ::testing::Test {
 protected:
  CompressEntry() {
    root = fs::canonical(dir.path());
    fs::create_directory(root / "in");
    fs::create_directory(root / "out");
    std::string noise(1500000, '\0');
    std::mt19937 random(9);
    for (char& c : noise) c = static_cast<char>(random());
    write_file(root / "in" / "noise.bin", noise);
  }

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
  EXPECT_EQ(done.output, (root / "out" / "set.7z.001").string());
  EXPECT_EQ(folder_names(root / "out"),
            (std::vector<std::string>{"set.7z.001", "set.7z.002", "set.7z.003"}));
  EXPECT_EQ(run_program({k7zz, "t", (root / "out" / "set.7z.001").string()}), 0);
}

TEST_F(CompressEntry, SplitRefusalsComeBeforeAnyWrite) {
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
  EXPECT_EQ(std::get<CompressSucceeded>(result),
            (CompressSucceeded{(root / "out" / "one.zip").string(), 1}));
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"one.zip"}));
}

}  // namespace
}  // namespace orvanta
