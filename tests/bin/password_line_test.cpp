#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bin/orvanta_cli/run.h"
#include "platform/private_files.h"

namespace orvanta::cli {
namespace {

// A pipe holding `input`, its write end closed when `close_writer` says so.
struct Pipe {
  explicit Pipe(const std::string& input, bool close_writer = true) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_TRUE(platform::write_all(fds[1], input).has_value());
    if (close_writer) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string rest() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
    std::string out;
    char c;
    while (::read(fds[0], &c, 1) == 1) out += c;
    return out;
  }
  int fds[2] = {-1, -1};
};

struct LineCase {
  std::string input;
  std::string password;
  std::string left;
};

TEST(PasswordLine, LineEndsAndWhatIsLeft) {
  const LineCase cases[] = {
      {"secret\r\n", "secret", ""},
      {"secret\n", "secret", ""},
      {"secret\r", "secret\r", ""},
      {" two words \t\nsecond line\n", " two words \t", "second line\n"},
      {"パスワード\n", "パスワード", ""},
      {"", "", ""},
      {"\n", "", ""},
      {"no line end", "no line end", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.input);
    Pipe pipe(c.input);
    auto line = read_password_line(pipe.fds[0]);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text(), c.password);
    EXPECT_EQ(pipe.rest(), c.left);
  }
}

TEST(PasswordLine, StopsAtTheLineWithoutWaitingForMore) {
  Pipe pipe("first\nsecond", /*close_writer=*/false);
  auto line = read_password_line(pipe.fds[0]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text(), "first");
}

TEST(PasswordLine, RefusesBytesThatAreNotUtf8AndReadErrors) {
  Pipe pipe("ab\xff\n");
  EXPECT_FALSE(read_password_line(pipe.fds[0]).has_value());
  int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(read_password_line(write_only).has_value());
  ::close(write_only);
}

}  // namespace
}  // namespace orvanta::cli
