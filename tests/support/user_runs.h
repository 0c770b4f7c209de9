// The built program, or another tool, run as an ordinary user from a suite that runs as root,
// through `setpriv`: as uid and gid 65534, or as a member of groups with a umask of its own; and
// the folders and files made by root for such runs, with the owner and mode they are to have.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

extern char** environ;

namespace orvanta::testing {

inline constexpr char kSetpriv[] = "/usr/bin/setpriv";
// The exit code of a child that could not set up its own mount namespace.
inline constexpr int kNoNamespace = 120;

// One run of the program as uid and gid 65534.
struct NobodyRun {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"; APPDATA, HOME and XDG_STATE_HOME only from here
  std::filesystem::path cwd;
  // Items bind-mounted over others (source, target) in a mount namespace of the run's own, such
  // as an account database in place of /etc/passwd.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

// A run as a member of a team: its supplementary groups, as setpriv's "--groups" takes them, its
// umask, and its user (65534, or another member), whose own group has its number.
struct Membership {
  std::string groups;
  mode_t umask = 022;
  uid_t user = kNobodyId;
};

// `program` is the built program as uid 65534 may reach it.
inline ProgramResult run_as_nobody(const std::filesystem::path& program, const NobodyRun& run,
                                   const std::optional<Membership>& team = std::nullopt) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "APPDATA" && name != "HOME" && name != "XDG_STATE_HOME" &&
        name != "ORVANTA_DIAGNOSTIC_TIMING") {
      env_text.push_back(entry);
    }
  }
  env_text.insert(env_text.end(), run.env.begin(), run.env.end());
  const uid_t user = team ? team->user : kNobodyId;  // its own group has its number
  std::vector<std::string> argv_text{
      kSetpriv, "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
      team ? "--groups=" + team->groups : std::string("--clear-groups"), program.string()};
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  TempDir capture;
  const std::string out_path = (capture / "out").string();
  const std::string err_path = (capture / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    if (!run.binds.empty() && (::unshare(CLONE_NEWNS) != 0 ||
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      ::_exit(kNoNamespace);
    }
    for (const auto& [source, target] : run.binds) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
    }
    if (team) ::umask(team->umask);
    if (::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    ::execve(kSetpriv, argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramResult result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// A folder made by root with the given owner and mode (the mode set after the umask).
inline void make_folder(const std::filesystem::path& path, uid_t owner, mode_t mode) {
  std::filesystem::create_directory(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void make_file(const std::filesystem::path& path, const std::string& content, uid_t owner,
                      mode_t mode) {
  write_file(path, content);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every item under `root` whose name begins with ".orvanta-".
inline std::vector<std::string> private_folders_under(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (item.path().filename().string().starts_with(".orvanta-")) found.push_back(item.path().string());
  }
  return found;
}

// The owner, mode, size and modification time of a file, to tell whether anything touched it.
inline std::string stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "(missing)";
  return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + read_file(path);
}

// A python script run as another account beside the program, such as a teammate who watches a
// shared folder. It is given `args`, then the paths of its log and of a stop file, and is to end
// once the stop file exists; stop() makes the file, waits for the script and returns its log
// ("(no log)" when it wrote none). `groups` as setpriv's "--groups" takes them; empty for none.
class AccountScript {
 public:
  AccountScript(uid_t user, const std::string& groups, const char* script,
                std::vector<std::string> args, const std::filesystem::path& folder,
                const std::string& label)
      : log_(folder / (label + ".log")), stop_(folder / (label + ".stop")) {
    std::filesystem::remove(log_);
    std::filesystem::remove(stop_);
    std::vector<std::string> argv_text{kSetpriv,
                                       "--reuid=" + std::to_string(user),
                                       "--regid=" + std::to_string(user),
                                       groups.empty() ? "--clear-groups" : "--groups=" + groups,
                                       "/usr/bin/python3",
                                       "-c",
                                       script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back(log_.string());
    argv_text.push_back(stop_.string());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(kSetpriv, argv.data(), environ);
      ::_exit(127);
    }
  }
  ~AccountScript() { (void)stop(); }
  AccountScript(const AccountScript&) = delete;
  AccountScript& operator=(const AccountScript&) = delete;

  pid_t pid() const { return pid_; }

  std::string stop() {
    if (pid_ <= 0) return "";
    write_file(stop_, "");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!std::filesystem::exists(log_)) return "(no log)";
    return read_file(log_);
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path stop_;
  pid_t pid_ = -1;
};

// A suite whose runs are the built program as an ordinary user: a copy of it where such a user
// can reach it wherever the build tree lies (it finds the engines at their fixed paths), an
// application-data folder of uid 65534's, and a folder "polls" that every account may write.
class UserProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    make_folder(appdata_, kNobodyId, 0700);
    make_folder(work_ / "bin", 0, 0755);
    std::filesystem::copy_file(program_path(), program_);
    make_folder(work_ / "polls", 0, 0777);
  }

  TempDir work_;
  std::filesystem::path appdata_ = work_ / "appdata";
  std::filesystem::path program_ = work_ / "bin" / "orvanta_cli";
};

}  // namespace orvanta::testing
