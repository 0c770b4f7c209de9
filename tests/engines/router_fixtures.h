// Fixtures of the router and listing tests: running a real program to capture what it prints,
// and writing small archives byte by byte where the tools cannot make them (a ZIP with a
// multi-line comment or a Unix mode without file-type bits).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace orvanta::testing {

struct Captured {
  int exit_code = -1;
  std::string out;
};

// Runs `program` with `args` in `cwd` (stdin from /dev/null, stderr dropped) and returns its exit
// code and standard output.
inline Captured run_program(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd = {}) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Captured result;
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline const std::string kSevenZip = "/usr/bin/7zz";

// `7zz l -slt -sccUTF-8 -- archive`, the listing command of the engine.
inline Captured list_with_7zz(const std::filesystem::path& archive,
                              const std::string& password = {}) {
  std::vector<std::string> args{"l", "-slt", "-sccUTF-8"};
  if (!password.empty()) args.push_back("-p" + password);
  args.push_back("--");
  args.push_back(archive.string());
  return run_program(kSevenZip, args);
}

// `7zz a -y <switches> -- archive inputs...` run in `cwd`; true on exit code 0.
inline bool make_with_7zz(const std::filesystem::path& cwd, const std::filesystem::path& archive,
                          const std::vector<std::string>& switches,
                          const std::vector<std::string>& inputs) {
  std::vector<std::string> args{"a", "-y", "-bso0", "-bsp0"};
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back("--");
  args.push_back(archive.string());
  args.insert(args.end(), inputs.begin(), inputs.end());
  return run_program(kSevenZip, args, cwd).exit_code == 0;
}

struct ZipMember {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0100644;  // the upper half of the external attributes
  bool folder = false;           // sets the DOS folder attribute
};

// A stored (uncompressed) ZIP made by Unix, with an archive comment.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                      const std::string& comment) {
  std::string out;
  std::string central;
  const auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  constexpr uint32_t kDosTime = 0x6000;  // 12:00:00
  constexpr uint32_t kDosDate = 0x5821;  // 2024-01-01
  for (const ZipMember& m : members) {
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(m.data.size());
    u32(out, 0x04034b50);
    u16(out, 20); u16(out, 0); u16(out, 0); u16(out, kDosTime); u16(out, kDosDate);
    u32(out, crc); u32(out, size); u32(out, size);
    u16(out, static_cast<uint32_t>(m.name.size())); u16(out, 0);
    out += m.name;
    out += m.data;
    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20); u16(central, 20); u16(central, 0); u16(central, 0);
    u16(central, kDosTime); u16(central, kDosDate);
    u32(central, crc); u32(central, size); u32(central, size);
    u16(central, static_cast<uint32_t>(m.name.size())); u16(central, 0); u16(central, 0);
    u16(central, 0); u16(central, 0);
    u32(central, (m.unix_mode << 16) | (m.folder ? 0x10u : 0u));
    u32(central, offset);
    central += m.name;
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0); u16(out, 0);
  u16(out, static_cast<uint32_t>(members.size())); u16(out, static_cast<uint32_t>(members.size()));
  u32(out, static_cast<uint32_t>(central.size())); u32(out, central_offset);
  u16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  write_file(path, out);
}

}  // namespace orvanta::testing
