// The native single-entry ZIP writer against pigz: one 256 MiB file of mixed data (text gathered
// from /usr/share, with stretches of random bytes), compressed at level 6 with N threads, N the
// machine's parallelism, by the native writer and by `pigz -K -6 -p N` (its ZIP output), round
// after round in the same run. The archive's size is compared with single-thread zlib level 6
// (`gzip -6`) of the same file, which chunks without a shared dictionary must stay close to.
//
// A plain program rather than a Google Benchmark: the figures that matter are two ratios. Run
// from a Release build:
//   build/rel/bench/zip_writer_bench [rounds [threads]]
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
#include <random>
#include <string>
#include <vector>

#include "codecs/zip_writer.h"
#include "platform/file_io.h"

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program with its standard output sent to `stdout_path`.
void run_to_file(const std::vector<std::string>& arguments, const fs::path& stdout_path) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + arguments[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments[0] + " failed");
  }
}

class NoProgress : public orvanta::ZipProgressReporter {
 public:
  void report(uint32_t) override {}
};

double time_native(const fs::path& input, const fs::path& output, size_t workers) {
  fs::remove(output);
  NoProgress progress;
  const orvanta::CancellationFlag cancel;
  const auto start = Clock::now();
  const orvanta::ZipWriteOutcome outcome = orvanta::write_single_entry_zip(
      input, "mixed.dat", output, orvanta::kZipDefaultLevel, workers,
      g_chunk, cancel, progress);
  const double elapsed = seconds_since(start);
  if (outcome.status != orvanta::ZipWriteStatus::kWritten) fail("native writer: " + outcome.message);
  return elapsed;
}

double time_pigz(const fs::path& input, const fs::path& output, size_t workers) {
  const auto start = Clock::now();
  run_to_file({kPigz, "-K", "-6", "-p", std::to_string(workers), "-c", input.string()}, output);
  return seconds_since(start);
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::access(kPigz, X_OK) != 0) fail("pigz not found (package pigz)");
  size_t workers = orvanta::platform::available_parallelism().value_or(
      orvanta::kZipDefaultWorkers);
  if (argc > 2) workers = static_cast<size_t>(std::max(1, std::atoi(argv[2])));
  if (argc > 3) g_chunk = static_cast<size_t>(std::atol(argv[3]));

  const char* tmp = std::getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/zip-writer-bench-XXXXXX";
  if (::mkdtemp(base_template.data()) == nullptr) fail("mkdtemp");
  const fs::path base = fs::canonical(base_template);
  const fs::path input = base / "mixed.dat";
  write_mixed_input(input);

  run_to_file({kGzip, "-6", "-c", input.string()}, base / "mixed.gz");
  const auto gzip_size = fs::file_size(base / "mixed.gz");

  std::vector<double> native_times, pigz_times;
  double native_cpu = 0;
  double pigz_cpu = 0;
  for (int round = 0; round < rounds; ++round) {
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    pigz_times.push_back(time_pigz(input, base / "pigz.zip", workers));
    pigz_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
    const double self_before = cpu_seconds(RUSAGE_SELF);
    native_times.push_back(time_native(input, base / "native.zip", workers));
    native_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
  }
  const auto native_size = fs::file_size(base / "native.zip");
  const auto pigz_size = fs::file_size(base / "pigz.zip");
  fs::remove_all(base);

  const double pigz = median(pigz_times);
  const double native = median(native_times);
  std::printf("256 MiB mixed input, N = %zu, level 6, %d rounds, medians\n", workers, rounds);
  std::printf("%-34s %10s %8s %14s\n", "case", "seconds", "ratio", "bytes");
  std::printf("%-34s %10.3f %8.3f %14ju\n", "pigz -K -6 -p N", pigz, 1.0,
              static_cast<uintmax_t>(pigz_size));
  std::printf("%-34s %10.3f %8.3f %14ju\n", "native writer", native, native / pigz,
              static_cast<uintmax_t>(native_size));
  std::printf("%-34s %10s %8s %14ju\n", "gzip -6 (size reference)", "-", "-",
              static_cast<uintmax_t>(gzip_size));
  std::printf("cpu seconds per round: pigz %.3f, native %.3f\n", pigz_cpu / rounds,
              native_cpu / rounds);
  std::printf("wall time native / pigz:   %.3f (goal <= 1.000)\n", native / pigz);
  std::printf("size native / gzip -6:     %.5f (goal <= 1.005)\n",
              static_cast<double>(native_size) / static_cast<double>(gzip_size));
  return 0;
}
