#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bin/orvanta_cli/run.h"
#include "orvan/resource_store.h"
#include "platform/private_files.h"
#include "temp_dir.h"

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

// A file holding `input`, open for reading while the value lives.
struct InputFile {
  explicit InputFile(const std::string& input) {
    testing::write_file(dir / "input", input);
    fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
  }
  ~InputFile() { ::close(fd); }
  std::string rest() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  testing::TempDir dir;
  int fd = -1;
};

// The longest password the store accepts is read whole, whatever line end follows it.
TEST(PasswordLine, TheLongestAcceptedPasswordIsReadWhole) {
  const std::string longest(kMaxSecretBytes, 'p');
  for (const std::string& input_text : {longest + "\nnext\n", longest + "\r\nnext\n", longest}) {
    SCOPED_TRACE(input_text.size());
    InputFile input(input_text);
    auto line = read_password_line(input.fd);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->text() == longest);
    EXPECT_EQ(input.rest(), input_text.size() > longest.size() + 2 ? "next\n" : "");
  }
}

// A longer line is read only to one byte past that length (and a CR that may begin CR LF): the
// bytes read are handed on, for the store to refuse as over-long, and the rest stays unread.
TEST(PasswordLine, ALongerLineIsReadOnlyOneBytePastTheLongestPassword) {
  const std::string longest(kMaxSecretBytes, 'p');
  struct Case {
    std::string input;
    std::string password;
    std::string left;
  };
  const Case cases[] = {
      {longest + "qrest\nnext\n", longest + "q", "rest\nnext\n"},
      {longest + "q\n", longest + "q", "\n"},  // the LF is past the cut
      {longest + "\rq\n", longest + "\rq", "\n"},
      {longest + std::string(3'000'000, 'x'), longest + "x", std::string(2'999'999, 'x')},
      // A character that the cut splits is not refused as text: the bytes before it are.
      {longest.substr(1) + "パスワード\n", longest.substr(1) + "\xE3\x83", "\x91スワード\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.substr(kMaxSecretBytes - 1));
    InputFile input(c.input);
    auto line = read_password_line(input.fd);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), c.password.size());
    EXPECT_TRUE(line->text() == c.password);
    EXPECT_TRUE(input.rest() == c.left);
  }
}

TEST(PasswordLine, ALongerLineWithBytesThatAreNotUtf8BeforeTheCutIsRefused) {
  for (const char* bad : {"\xff", "\xE0\x80", "\xC0"}) {
    InputFile input(std::string("ab") + bad + std::string(kMaxSecretBytes, 'p') + "\n");
    EXPECT_FALSE(read_password_line(input.fd).has_value());
  }
}

}  // namespace
}  // namespace orvanta::cli
