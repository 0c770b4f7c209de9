// An input that vanishes while 7zz runs: 7zz ends with warnings and an archive without it. The run
// must fail and keep no such archive. The input is removed at a fixed point: at the first progress
// report 7zz is stopped, seen (through /proc) to be still reading the first input and not to have
// opened the second, which is then removed before 7zz goes on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "compress_fixtures.h"
#include "engines/compress_entry.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// The 7zz child of this process, if one runs.
std::optional<pid_t> seven_zip_child() {
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == self && comm == "7zz") return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (fs::read_symlink(fd.path(), ignored) == file) return true;
  }
  return false;
}

// Waits until the stopped process shows as stopped.
void await_stopped(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return;
    ::usleep(1000);
  }
}

class CompressVanishedInput : public ::testing::Test {
 protected:
  CompressVanishedInput() {
    root = fs::canonical(dir.path());
    fs::create_directories(root / "in");
    first = root / "in" / "a-first.bin";
    second = root / "in" / "b-second.txt";
    // Zeros, sparse: large to read, quick to compress, small on disk.
    { std::ofstream(first, std::ios::binary).put('\0'); }
    fs::resize_file(first, 256u << 20);
    write_file(second, "the second input");
  }

  // The progress report that removes `second` while 7zz is still on `first`.
  ProgressCallback remover() {
    return [this](uint8_t, uint32_t) {
      if (removed || gave_up) return;
      const std::optional<pid_t> child = seven_zip_child();
      if (!child) return;
      ::kill(*child, SIGSTOP);
      await_stopped(*child);
      if (holds_open(*child, first) && !holds_open(*child, second)) {
        removed = fs::remove(second);
      } else {
        gave_up = true;
      }
      ::kill(*child, SIGCONT);
    };
  }

  CompressRequest request(const fs::path& output, std::vector<fs::path> inputs) {
    CompressRequest r;
    r.program = testing::k7zz;
    r.output = output;
    r.inputs = std::move(inputs);
    r.format = "7z";
    r.profile = "fastest";
    r.progress = remover();
    return r;
  }

  TempDir dir;
  fs::path root;
  fs::path first;
  fs::path second;
  bool removed = false;
  bool gave_up = false;
};

TEST_F(CompressVanishedInput, FailsAndKeepsNoArchive) {
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "input folder" : "input files");
    removed = gave_up = false;
    write_file(second, "the second input");
    const fs::path output = root / (whole_folder ? "folder.7z" : "files.7z");
    const std::vector<fs::path> inputs =
        whole_folder ? std::vector<fs::path>{root / "in"} : std::vector<fs::path>{first, second};
    const CompressResult result = engine_compress(request(output, inputs), std::nullopt, testing::run_7zz);
    ASSERT_TRUE(removed) << "7zz had left the first input before its first progress report";
    const auto* failed = std::get_if<CompressFailed>(&result);
    ASSERT_NE(failed, nullptr) << "reported as succeeded";
    EXPECT_NE(failed->failure.message().find("[QV:ERR_ENGINE_FAILED]"), std::string::npos) << failed->failure;
    EXPECT_FALSE(failed->partial);
    EXPECT_TRUE(failed->residual_items.empty());
    // No archive that lacks an input, and nothing temporary beside it.
    EXPECT_EQ(testing::folder_names(root), (std::vector<std::string>{"in"}));
  }
}

}  // namespace
}  // namespace orvanta
