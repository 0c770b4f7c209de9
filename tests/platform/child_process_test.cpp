#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "temp_dir.h"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using ::testing::HasSubstr;

// Test children are small shell scripts: the program itself never starts a shell.
constexpr const char* kShell = "/bin/sh";

struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Ran run(std::string script, ChildSpec spec = {}) {
  spec.program = kShell;
  spec.arguments = {"-c", std::move(script)};
  auto child = spawn_child(std::move(spec));
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto streams = read_both_to_end(child->standard_output.get(), child->standard_error.get());
  EXPECT_TRUE(streams.has_value());
  auto code = child->process.wait();
  EXPECT_TRUE(code.has_value());
  child->process.reap();
  return Ran{code.value_or(-1), streams ? streams->first : "", streams ? streams->second : ""};
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
bool group_exists(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

TEST(SpawnChild, ExitCodesAndDeathBySignal) {
  EXPECT_EQ(run("exit 0").exit_code, 0);
  EXPECT_EQ(run("exit 3").exit_code, 3);
  EXPECT_EQ(run("kill -9 $$").exit_code, 128 + SIGKILL);
  EXPECT_EQ(run("kill -SEGV $$").exit_code, 128 + SIGSEGV);
}

TEST(SpawnChild, OwnSessionLocaleAndNothingInherited) {
  // A descriptor of ours without close-on-exec must not reach the child either.
  TempDir dir;
  const int leaked = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 3);
  const Ran ran = run(
      "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; echo lc=$LC_ALL; "
      "ls /proc/self/fd | tr '\\n' ' '; echo; read x; echo read=$?; echo err >&2");
  ::close(leaked);
  EXPECT_THAT(ran.out, HasSubstr("lc=C.UTF-8"));
  // The session id is the child's own pid.
  const auto sid = ran.out.substr(ran.out.find("sid=") + 4);
  const auto pid = ran.out.substr(ran.out.find("pid=") + 4);
  EXPECT_EQ(sid.substr(0, sid.find(' ')), pid.substr(0, pid.find('\n')));
  // 0, 1, 2 and the one ls opens for itself.
  EXPECT_THAT(ran.out, HasSubstr("\n0 1 2 3 \n"));
  EXPECT_THAT(ran.out, HasSubstr("read=1"));  // standard input is /dev/null
  EXPECT_EQ(ran.err, "err\n");
}

// The one descriptor handed down reaches the child at kChildInheritedFd, open across exec, whatever
// number it has here (the standard three, the status pipe's place, its own place, a high one), and
// leads to the folder it holds after that folder was renamed and another made under its name. No
// other descriptor comes along, not even one of ours without close-on-exec.
TEST(SpawnChild, OneInheritedFolderAtItsFixedNumber) {
  static_assert(kChildInheritedFd == 4);
  for (const int number : {0, 3, 4, 40}) {
    SCOPED_TRACE("handed down from descriptor " + std::to_string(number));
    TempDir dir;
    const fs::path held = dir.path() / "held";
    fs::create_directory(held);
    const int opened = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    int folder = opened;
    int saved = -1;  // our standard input, put back afterwards
    if (number != opened) {
      if (number == 0) saved = ::fcntl(0, F_DUPFD_CLOEXEC, 100);
      if (number != 0 && ::fcntl(number, F_GETFD) >= 0) {
        ::close(opened);
        continue;  // taken here by something else
      }
      ASSERT_EQ(::dup3(opened, number, O_CLOEXEC), number);
      ::close(opened);
      folder = number;
    }
    const int leaked = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 0);
    fs::rename(held, dir.path() / "away");
    fs::create_directory(held);

    ChildSpec spec;
    spec.inherited_fd = folder;
    const Ran ran = run("ls /proc/self/fd | tr '\\n' ' '; echo; echo in > /proc/self/fd/4/out", std::move(spec));
    ::close(leaked);
    if (saved >= 0) {
      ::dup2(saved, 0);
      ::close(saved);
    } else {
      ::close(folder);
    }

    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    // 0, 1, 2, the one ls opens for itself in the first free place, and the folder.
    EXPECT_EQ(ran.out, "0 1 2 3 4 \n");
    EXPECT_EQ(read_file(dir.path() / "away" / "out"), "in\n");
    EXPECT_FALSE(fs::exists(held / "out"));
  }
}

TEST(SpawnChild, WorkingFolderAndStandardInput) {
  TempDir dir;
  ChildSpec spec;
  spec.working_folder = dir.str();
  auto pipe = prefilled_pipe(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>("se cret"), 7));
  ASSERT_TRUE(pipe);
  spec.standard_input = std::move(*pipe);
  const Ran ran = run("pwd; cat; echo; cat", std::move(spec));
  EXPECT_EQ(ran.out, fs::canonical(dir.path()).string() + "\nse cret\n");
}

TEST(SpawnChild, FailuresAreReportedByKind) {
  ChildSpec missing;
  missing.program = "/nonexistent/7zz";
  auto no_program = spawn_child(std::move(missing));
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().kind, SpawnFailure::kStart);
  EXPECT_EQ(no_program.error().error.errno_value(), ENOENT);

  ChildSpec nul;
  nul.program = kShell;
  nul.arguments = {std::string("a\0b", 3)};
  auto zero = spawn_child(std::move(nul));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, SpawnFailure::kZeroCharacter);

  ChildSpec bad_folder;
  bad_folder.program = kShell;
  bad_folder.working_folder = "/nonexistent-folder";
  auto folder = spawn_child(std::move(bad_folder));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, SpawnFailure::kStart);

  ChildSpec relative;
  relative.program = "sh";  // never a PATH search
  EXPECT_FALSE(spawn_child(std::move(relative)));
}

TEST(SpawnChild, LimitsRefuseNewProcesses) {
  ChildSpec spec;
  spec.limits.no_new_processes = true;
  spec.limits.address_space = 0x60000000;
  // The shell cannot start /bin/true: it gives up with its fork error.
  const Ran ran = run("echo before; /bin/true; echo started=$?", std::move(spec));
  EXPECT_EQ(ran.out, "before\n");
  EXPECT_THAT(ran.err, HasSubstr("fork"));
  EXPECT_NE(ran.exit_code, 0);

  ChildSpec limited;
  limited.limits.address_space = 0x60000000;
  const Ran limits = run("grep 'Max address space' /proc/self/limits", std::move(limited));
  EXPECT_THAT(limits.out, HasSubstr("1610612736"));
}

TEST(ChildProcess, KillJobEndsTheChildAndWhatItStarted) {
  ChildSpec spec;
  spec.program = kShell;
  spec.arguments = {"-c", "sleep 60 & echo $!; wait"};
  auto child = spawn_child(std::move(spec));
  ASSERT_TRUE(child);
  std::string line;
  char c = 0;
  while (read_some(child->standard_output.get(), std::span<char>(&c, 1)).value_or(0) == 1 &&
         c != '\n') {
    line += c;
  }
  const pid_t grandchild = std::stoi(line);
  const pid_t group = child->process.process_group();
  ASSERT_TRUE(process_exists(grandchild));
  EXPECT_EQ(child->process.poll().value(), std::nullopt);

  ASSERT_TRUE(child->process.kill_job());
  EXPECT_EQ(child->process.wait().value(), 128 + SIGKILL);
  child->process.reap();
  // The grandchild was a member of the job; once the init process has collected it the group is
  // gone.
  for (int i = 0; i < 500 && group_exists(group); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(group_exists(group));
}

TEST(ChildProcess, DestroyingAnUnreapedChildStopsIt) {
  pid_t pid = 0;
  {
    ChildSpec spec;
    spec.program = kShell;
    spec.arguments = {"-c", "sleep 60"};
    auto child = spawn_child(std::move(spec));
    ASSERT_TRUE(child);
    pid = child->process.pid();
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));  // killed and reaped, not left a zombie
}

// A child dies with the thread that started it, not with the process: started from a thread that
// ends first, it is killed then, while its process object still holds it. The program therefore
// starts its engines from the request's main thread, which ends only with the process.
TEST(ChildProcess, EndsWithTheThreadThatStartedIt) {
  ChildProcess child;
  std::thread starter([&] {
    ChildSpec spec;
    spec.program = kShell;
    spec.arguments = {"-c", "exec sleep 60"};  // nothing read from it, nothing written to it
    auto spawned = spawn_child(std::move(spec));
    ASSERT_TRUE(spawned);
    child = std::move(spawned->process);
  });
  starter.join();
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.wait().value_or(-1), 128 + SIGKILL);
}

// The pause a reader takes between reads: over at the timeout while the child runs, at once when
// it ends, and still without reaping it.
TEST(ChildProcess, WaitEndedForReturnsAtTheTimeoutOrAtTheEnd) {
  // The child ends when its standard input ends.
  auto [read_end, write_end] = make_pipe().value();
  ChildSpec waiting;
  waiting.program = kShell;
  waiting.arguments = {"-c", "read line; exit 5"};
  waiting.standard_input = std::move(read_end);
  auto running = spawn_child(std::move(waiting));
  ASSERT_TRUE(running);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(running->process.wait_ended_for(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_end.reset();  // end of input: the child exits
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(running->process.wait_ended_for(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(20));
  ender.join();
  EXPECT_TRUE(process_exists(running->process.pid()));  // a zombie until reaped
  EXPECT_EQ(running->process.wait().value_or(-1), 5);
}

TEST(SetPipeCapacity, GrowsAPipeWithinTheSystemLimit) {
  auto [read_end, write_end] = make_pipe().value();
  ASSERT_TRUE(set_pipe_capacity(read_end.get(), 1 << 20));
  EXPECT_GE(::fcntl(write_end.get(), F_GETPIPE_SZ), 1 << 20);
  EXPECT_FALSE(set_pipe_capacity(read_end.get(), size_t{1} << 40));
}

TEST(PrefilledPipe, HoldsTheBytesThenEnds) {
  std::vector<unsigned char> big(262144, 'x');
  auto pipe = prefilled_pipe(big);
  ASSERT_TRUE(pipe);
  char buffer[65536];
  size_t total = 0;
  for (;;) {
    auto n = read_some(pipe->get(), buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, big.size());

  auto empty = prefilled_pipe({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_some(empty->get(), buffer).value(), 0u);
}

TEST(PrivateTempFolder, PrivateFilesCreatedOnceAndRemoved) {
  std::string folder;
  {
    auto temp = PrivateTempFolder::create();
    ASSERT_TRUE(temp);
    folder = temp->path();
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto file = temp->write_new_file("orvanta_sel_1_1.txt", "a\nb\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(read_file(*file), "a\nb\n");
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Never create-or-truncate: a name that exists, or a link planted under it, is refused.
    EXPECT_FALSE(temp->write_new_file("orvanta_sel_1_1.txt", "c"));
    ASSERT_EQ(::symlink("/etc/passwd", (folder + "/planted").c_str()), 0);
    EXPECT_FALSE(temp->write_new_file("planted", "c"));
    ::unlink((folder + "/planted").c_str());
    EXPECT_FALSE(temp->write_new_file("../escape", "c"));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(OwnExecutable, IsThisTestProgram) {
  auto own = own_executable_path();
  ASSERT_TRUE(own);
  EXPECT_THAT(*own, HasSubstr("platform_child_process_test"));
  EXPECT_TRUE(is_executable_file(*own));
  EXPECT_FALSE(is_executable_file("/etc/passwd"));
  EXPECT_FALSE(is_executable_file("/usr/bin"));
}

}  // namespace
}  // namespace orvanta::platform
