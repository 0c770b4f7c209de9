// The native single-entry ZIP writer against pigz: one 256 MiB file of mixed data (text gathered
// from /usr/share, with stretches of random bytes), compressed at level 6 with N threads, N the
// machine's parallelism, by `pigz -K -6 -p N` (its ZIP output), by the native writer called
// directly and by the program (`orvanta_cli archive.compress --format zip` of the one file, which
// takes the native road), round after round in the same run, each round starting with the next
// case so that no case always runs first. The archive's size is compared with single-thread zlib
// level 6 (`gzip -6`) of the same file, which chunks without a shared dictionary must stay close
// to; the program's archive must be the direct writer's, byte for byte.
//
// ORVANTA_BENCH_BASELINE_CLI, when set, names another build of orvanta_cli (say, of the code
// before a change), timed as a fourth case in the same rounds.
//
// A plain program rather than a Google Benchmark: the figures that matter are ratios. Run from a
// Release build (the program is taken from ../bin beside this one):
//   build/release/bench/zip_writer_bench [rounds [threads [chunk size]]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/zip_writer.h"
#include "platform/file_io.h"
#include "platform/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kInputSize = 256ull << 20;
constexpr size_t kCorpusLimit = 48u << 20;
constexpr size_t kTextStretch = 3u << 20;
constexpr size_t kRandomStretch = 1u << 20;
constexpr const char* kPigz = "/usr/bin/pigz";
constexpr const char* kGzip = "/usr/bin/gzip";
size_t g_chunk = orvanta::kZipDefaultChunkSize;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zip_writer_bench: %s\n", what.c_str());
  std::exit(1);
}

bool looks_like_text(const std::string& bytes) {
  if (bytes.empty()) return false;
  const size_t probe = std::min<size_t>(bytes.size(), 4096);
  for (size_t i = 0; i < probe; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || (c < 9) || (c > 13 && c < 32 && c != 27)) return false;
  }
  return true;
}

// Plain text files of /usr/share (licences, documentation, data files), up to kCorpusLimit.
std::string gather_text() {
  std::string corpus;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           "/usr/share", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && corpus.size() < kCorpusLimit; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto size = it->file_size(ec);
    if (ec || size == 0 || size > (4u << 20)) continue;
    const std::string ext = it->path().extension().string();
    if (ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".png" || ext == ".mo") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (looks_like_text(bytes)) corpus += bytes;
  }
  if (corpus.size() < (1u << 20)) fail("not enough text under /usr/share");
  return corpus;
}

void write_mixed_input(const fs::path& path) {
  const std::string text = gather_text();
  std::mt19937_64 random(20261214);
  std::ofstream out(path, std::ios::binary);
  uint64_t written = 0;
  size_t text_offset = 0;
  std::string stretch;
  while (written < kInputSize) {
    stretch.clear();
    while (stretch.size() < kTextStretch) {
      const size_t piece = std::min(kTextStretch - stretch.size(), text.size() - text_offset);
      stretch.append(text, text_offset, piece);
      text_offset = (text_offset + piece) % text.size();
    }
    for (size_t i = 0; i < kRandomStretch; i += 8) {
      const uint64_t value = random();
      stretch.append(reinterpret_cast<const char*>(&value), 8);
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(stretch.size(), kInputSize - written));
    out.write(stretch.data(), static_cast<std::streamsize>(take));
    written += take;
  }
  if (!out) fail("cannot write the input");
}

struct Timing {
  double wall = 0;
  double user = 0;
  double system = 0;
  double faults = 0;  // minor page faults
};

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// Runs a program with its standard output sent to `stdout_path` (or /dev/null) and `environment`
// added to ours; the child's own CPU times come from wait4.
Timing run_timed(const std::vector<std::string>& arguments, const fs::path& stdout_path,
                 const std::vector<std::string>& environment = {}) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp(environment.size());
  for (size_t i = 0; i < environment.size(); ++i) envp[i] = const_cast<char*>(environment[i].c_str());
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    fail("cannot start " + arguments[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments[0] + " failed");
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall, seconds_of(usage.ru_utime), seconds_of(usage.ru_stime),
          static_cast<double>(usage.ru_minflt)};
}

class NoProgress : public orvanta::ZipProgressReporter {
 public:
  void report(uint32_t) override {}
};

Timing time_native(const fs::path& input, const fs::path& output, size_t workers) {
  fs::remove(output);
  NoProgress progress;
  const orvanta::CancellationFlag cancel;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  const orvanta::ZipWriteOutcome outcome = orvanta::write_single_entry_zip(
      input, "mixed.dat", output, orvanta::kZipDefaultLevel, workers,
      g_chunk, cancel, progress);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  if (outcome.status != orvanta::ZipWriteStatus::kWritten) fail("native writer: " + outcome.message);
  return {elapsed, seconds_of(after.ru_utime) - seconds_of(before.ru_utime),
          seconds_of(after.ru_stime) - seconds_of(before.ru_stime),
          static_cast<double>(after.ru_minflt - before.ru_minflt)};
}

Timing time_pigz(const fs::path& input, const fs::path& output, size_t workers) {
  return run_timed({kPigz, "-K", "-6", "-p", std::to_string(workers), "-c", input.string()}, output);
}

// `orvanta_cli archive.compress --input input --output output --format zip`, its receipts logged
// under `app_data`.
Timing time_program(const std::string& program, const fs::path& input, const fs::path& output,
                    const fs::path& app_data) {
  fs::remove(output);
  return run_timed({program, "archive.compress", "--input", input.string(), "--output",
                    output.string(), "--format", "zip"},
                   "/dev/null", {"APPDATA=" + app_data.string()});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// orvanta_cli of the same build: ../bin/orvanta_cli from this program's folder.
std::string program_beside_this_one() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = self.parent_path().parent_path() / "bin" / "orvanta_cli";
  if (ec || ::access(program.c_str(), X_OK) != 0) fail("orvanta_cli not found beside the bench");
  return program.string();
}

struct Case {
  std::string label;
  std::function<Timing()> run;
  std::vector<Timing> rounds;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (::access(kPigz, X_OK) != 0) fail("pigz not found (package pigz)");
  size_t workers = orvanta::platform::available_parallelism().value_or(
      orvanta::kZipDefaultWorkers);
  if (argc > 2) workers = static_cast<size_t>(std::max(1, std::atoi(argv[2])));
  if (argc > 3) g_chunk = static_cast<size_t>(std::atol(argv[3]));
  const std::string program = program_beside_this_one();
  const char* baseline = std::getenv("ORVANTA_BENCH_BASELINE_CLI");

  const char* tmp = std::getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/zip-writer-bench-XXXXXX";
  if (::mkdtemp(base_template.data()) == nullptr) fail("mkdtemp");
  const fs::path base = fs::canonical(base_template);
  const fs::path input = base / "mixed.dat";
  write_mixed_input(input);
  fs::create_directory(base / "appdata");

  run_timed({kGzip, "-6", "-c", input.string()}, base / "mixed.gz");
  const auto gzip_size = fs::file_size(base / "mixed.gz");

  std::vector<Case> cases;
  cases.push_back({"pigz -K -6 -p N", [&] { return time_pigz(input, base / "pigz.zip", workers); }, {}});
  cases.push_back(
      {"native writer", [&] { return time_native(input, base / "native.zip", workers); }, {}});
  if (g_chunk == orvanta::kZipDefaultChunkSize) {
    cases.push_back({"orvanta_cli archive.compress", [&] {
                       return time_program(program, input, base / "program.zip", base / "appdata");
                     }, {}});
    if (baseline != nullptr && *baseline != '\0') {
      cases.push_back({"orvanta_cli (baseline build)", [&] {
                         return time_program(baseline, input, base / "baseline.zip",
                                             base / "appdata");
                       }, {}});
    }
  }

  const std::string load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Case& current = cases[(static_cast<size_t>(round) + i) % cases.size()];
      current.rounds.push_back(current.run());
    }
  }
  const std::string load_after = load_average();

  const auto native_size = fs::file_size(base / "native.zip");
  const auto pigz_size = fs::file_size(base / "pigz.zip");
  const std::string native_bytes = file_bytes(base / "native.zip");
  for (const char* other : {"program.zip", "baseline.zip"}) {
    if (fs::exists(base / other) && file_bytes(base / other) != native_bytes) {
      fs::remove_all(base);
      fail(std::string(other) + " differs from the direct writer's archive");
    }
  }
  fs::remove_all(base);

  std::printf("256 MiB mixed input, N = %zu, level 6, chunk %zu, %d rounds, medians\n", workers,
              g_chunk, rounds);
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              load_after.c_str());
  std::printf("%-30s %8s %8s %8s %7s %7s %7s %8s\n", "case", "median", "min", "max", "ratio", "user",
              "system", "faults");
  double pigz_median = 0;
  for (const Case& c : cases) {
    std::vector<double> wall, user, system, faults;
    for (const Timing& t : c.rounds) {
      wall.push_back(t.wall);
      user.push_back(t.user);
      system.push_back(t.system);
      faults.push_back(t.faults);
    }
    const double m = median(wall);
    if (pigz_median == 0) pigz_median = m;
    std::printf("%-30s %8.3f %8.3f %8.3f %7.3f %7.2f %7.2f %8.0f\n", c.label.c_str(), m,
                *std::min_element(wall.begin(), wall.end()),
                *std::max_element(wall.begin(), wall.end()), m / pigz_median, median(user),
                median(system), median(faults));
  }
  std::printf("bytes: pigz %ju, native %ju, gzip -6 %ju\n", static_cast<uintmax_t>(pigz_size),
              static_cast<uintmax_t>(native_size), static_cast<uintmax_t>(gzip_size));
  std::printf("size native / gzip -6:     %.5f (goal <= 1.005)\n",
              static_cast<double>(native_size) / static_cast<double>(gzip_size));
  return 0;
}
