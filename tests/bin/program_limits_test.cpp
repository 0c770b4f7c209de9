// The built program under the limits a user's shell may set or reach: standard input that never
// ends where the password line is read, and a file-size limit (`ulimit -f`) below the size of an
// archive member, on each extraction road (native tar in gzip and in LZ4, 7zz, unar).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "program_runner.h"
#include "temp_dir.h"

extern char** environ;

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than the program needs; a program that reads for ever is killed at this limit.
constexpr auto kHangGuard = 60s;

const std::string kOverLongText = "Orvanta: 指定したパスを扱えませんでした。\n";
const std::string kOverLongJson =
    "{\"cli_error_version\":\"0.1\",\"code\":\"cli.capability_unavailable\",\"category\":"
    "\"internal\",\"retryable\":false}\n";

// The names in `dir` that begin with ".orvanta-" (private staging folders).
std::vector<std::string> staging_left_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".orvanta-")) names.push_back(name);
  }
  return names;
}

class ProgramLimitsTest : public ProgramFixture {
 protected:
  ProgramLimitsTest() { write_file(work_ / "plain.txt", "hello\n"); }
};

// Standard input that never ends (/dev/zero) where the password line is read: the program stops
// reading one byte past the longest password it accepts and refuses the password as over-long,
// exactly as it refuses a long line that does end.
TEST_F(ProgramLimitsTest, EndlessPasswordInputIsRefusedAsOverLong) {
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args = {"archive.list", "--archive", "plain.txt", "--password-stdin"};
    if (json) args.insert(args.begin(), "--json");

    ProgramOptions endless = options();
    endless.stdin_fd = zero;
    RunningProgram program(args, endless);
    ProgramResult result = program.finish_within(kHangGuard);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, json ? kOverLongJson : kOverLongText);

    ProgramOptions long_line = options();
    long_line.stdin_data = std::string(70'000, 'p') + "\n";
    ProgramResult line = run_program(args, long_line);
    EXPECT_EQ(line.exit_code, 1);
    EXPECT_EQ(line.err, result.err);
  }
  ::close(zero);
}

// A member larger than the file-size limit: the write fails (the program does not end by
// SIGXFSZ), the extraction fails with exit 1, and no staging folder nor destination is left.
class FileSizeLimitTest : public ProgramLimitsTest {
 protected:
  static constexpr uint64_t kLimit = 256 * 1024;

  void SetUp() override {
    const std::string big(1024 * 1024, 'x');
    const std::string tar = tar_file("big.bin", big) + tar_file("small.txt", "small\n") + tar_end();
    write_file(work_ / "big.tar.gz", gzip_member(tar));
    write_file(work_ / "big.tar.lz4", lz4_frame(tar));
    fs::create_directories(work_ / "tree");
    write_file(work_ / "tree" / "big.bin", big);
    ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", "-mx=1", "../big.zip", "big.bin"},
                         work_ / "tree"));
    // A web archive of one large response, read through lsar and unar.
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(big.size()) + "\r\n\r\n" + big;
    write_file(work_ / "big.warc",
               "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.com/big.bin\r\n"
               "WARC-Date: 2024-01-01T00:00:00Z\r\n"
               "WARC-Record-ID: <urn:uuid:12345678-1234-1234-1234-123456789abc>\r\n"
               "Content-Type: application/http; msgtype=response\r\nContent-Length: " +
                   std::to_string(http.size()) + "\r\n\r\n" + http + "\r\n\r\n");
  }

  ProgramOptions limited() const {
    ProgramOptions o = options();
    o.file_size_limit = kLimit;
    return o;
  }
};

TEST_F(FileSizeLimitTest, ExtractionFailsCleanlyOnEveryRoad) {
  const std::string not_writable =
      "archive.extract: failed\nOrvanta: 解凍先に書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]\n";
  const std::string engine_failed =
      "archive.extract: failed\nOrvanta: 解凍に失敗しました [QV:ERR_ENGINE_FAILED]\n";
  struct Case {
    std::string archive;
    std::string err;
  };
  const Case cases[] = {
      {"big.tar.gz", not_writable},     // native, streamed out of gzip
      {"big.tar.lz4", not_writable},    // native, through payload.tar
      {"big.zip", engine_failed},       // 7zz, which ends by SIGXFSZ itself
      {"big.warc", engine_failed},      // unar, likewise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    ProgramResult result =
        run_program({"archive.extract", "--archive", c.archive, "--destination", "out"}, limited());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(staging_left_in(work_.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(work_ / "out"));
  }
  // Without the limit each of them extracts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string destination = "whole-" + c.archive;
    ProgramResult result = run_program(
        {"archive.extract", "--archive", c.archive, "--destination", destination}, options());
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

TEST_F(FileSizeLimitTest, MergeIntoAnExistingFolderFailsCleanly) {
  fs::create_directories(work_ / "existing");
  write_file(work_ / "existing" / "keep.txt", "kept\n");
  ProgramResult result = run_program(
      {"--json", "archive.extract", "--archive", "big.tar.gz", "--destination", "existing"},
      limited());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find(R"("result":"failed")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("failure":{"code":"archive.destination_not_writable","category":"io","retryable":true})"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(staging_left_in(work_.path()), std::vector<std::string>{});
  EXPECT_EQ(staging_left_in(work_ / "existing"), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(work_ / "existing")) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(work_ / "existing" / "keep.txt"), "kept\n");
}

}  // namespace
}  // namespace orvanta::testing
