// The staging commit of one deep chain of folders named "d" with a file at the bottom: how long it
// takes and how much memory the process reaches, on either road. 16,000 levels is the deepest
// such chain an entry path allows (31,999 UTF-16 units); a deeper one is refused by the scan and
// its staging folder removed, at the same cost rules.
//
// Memory is the process's peak, so each road runs in a process of its own:
//   build/rel/bench/staging_commit_depth_bench new|existing|merge [levels]
// "merge" commits into a destination that holds the same chain already, so that every folder is
// merged and the file overwritten.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "peer_run.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { bench::fail("staging_commit_depth_bench", what); }

// The chain below `base`, `levels` deep, with a small file in its last folder.
void make_chain(const fs::path& base, size_t levels) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 0; level < levels && fd >= 0; ++level) {
    if (::mkdirat(fd, "d", 0755) != 0) fail("mkdirat");
    const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) fail("openat");
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0 || ::write(file, "deep\n", 5) != 5) fail("cannot write the last file");
  ::close(file);
  ::close(fd);
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "new" && mode != "existing" && mode != "merge") {
    fail("usage: staging_commit_depth_bench new|existing|merge [levels]");
  }
  const bool existing = mode != "new";
  const size_t levels = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 16000;

  const char* tmp = std::getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/staging-depth-bench-XXXXXX";
  if (::mkdtemp(base_template.data()) == nullptr) fail("mkdtemp");
  const fs::path base = fs::canonical(base_template);
  const fs::path destination = base / "out";
  if (existing) fs::create_directory(destination);
  if (mode == "merge") make_chain(destination, levels);
  auto area = orvanta::create_engine_staging(destination.string());
  if (!area) fail(area.error().failure.message());
  make_chain(area->items, levels);

  const long before_kib = peak_kib();
  const auto start = bench::Clock::now();
  const orvanta::CommitOutcome outcome = orvanta::commit_staging(
      *area, destination, orvanta::ExtractionConflictPolicy::kOverwrite, existing, std::nullopt);
  const double seconds = bench::seconds_since(start);
  const long after_kib = peak_kib();

  std::printf("%s destination, %zu levels: %s, %.3f s, peak %ld MiB (%ld MiB before the commit)\n",
              mode == "merge" ? "merged" : mode.c_str(), levels,
              outcome ? "committed" : outcome.error().message().c_str(), seconds, after_kib / 1024,
              before_kib / 1024);
  if (fs::exists(destination)) {
    if (auto removed = orvanta::remove_staging_area(destination); !removed) fail(removed.error().message());
  }
  fs::remove_all(base);
  return 0;
}
