// The built program under the limits a user's shell may set or reach: standard input that never
// ends where the password line is read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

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

}  // namespace
}  // namespace orvanta::testing
