// The text searches of a failed listing against 7zz's own run that produced the text. The archive
// is a tar of N symbolic links whose targets begin with the folders of the archive's own path,
// cut inside its last header: 7zz lists every link ("Symbolic Link = <target>") and exits with 2.
// A failed listing then searches that text twice (classify_engine_error_text for its code,
// engine_own_text for its password verdict), and every target holds places where the archive's
// folders stand. The searches should cost a small share of 7zz's run, at any N.
//
// 7zz runs as the listing runs it (l -slt -sccUTF-8), its output to /dev/null; the text searched
// is the one it prints (standard output, then standard error). Prints the ratio per N after the
// benchmarks. Run from a Release build:
//   build/release-bench/bench/seven_zip_failure_text_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engines/engine_paths.h"
#include "engines/seven_zip_output.h"
#include "peer_run.h"
#include "platform/utf8.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kName = "seven_zip_failure_text_bench";
constexpr int kLinkCounts[] = {5000, 10000, 20000, 40000};

struct Fixture {
  std::string seven_zip;
  fs::path base;
  std::map<int, std::string> archives;  // links -> the archive's path
  std::map<int, std::string> texts;     // links -> what 7zz printed of it
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture;
    auto engine = orvanta::engine_path_7z();
    if (!engine) bench::fail(kName, "no 7zz");
    f->seven_zip = *engine;
    char pattern[] = "/tmp/orvanta-failure-text-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) bench::fail(kName, "no temporary folder");
    f->base = pattern;
    return f;
  }();
  return *made;
}

// A ustar header of a symbolic link `name` -> `target`.
std::string link_header(const std::string& name, const std::string& target) {
  std::string header(512, '\0');
  const auto put = [&](size_t at, const std::string& value) { header.replace(at, value.size(), value); };
  put(0, name);
  put(100, "0000777");
  put(108, "0000000");
  put(116, "0000000");
  put(124, "00000000000");
  put(136, "00000000000");
  put(148, "        ");
  header[156] = '2';
  put(157, target);
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string(checksum, 6) + '\0' + ' ');
  return header;
}

// A tar of `links` symbolic links into folders under the archive's own folder, cut in the middle
// of its last header.
std::string make_archive(int links) {
  const fs::path archive = fixture().base / ("links-" + std::to_string(links) + ".tar");
  std::ofstream out(archive, std::ios::binary);
  for (int i = 0; i < links; ++i) {
    const std::string target = (fixture().base / "target" / ("d" + std::to_string(i % 50)) /
                                ("file" + std::to_string(i))).string();
    std::string header = link_header("links/l" + std::to_string(i), target);
    if (i + 1 == links) header.resize(200);
    out << header;
  }
  if (!out.flush()) bench::fail(kName, "cannot write the archive");
  return archive.string();
}

// 7zz's standard output, then its standard error, as the listing's capture joins them.
std::string listing_text(const std::string& archive) {
  const fs::path errors = fixture().base / "errors.txt";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) bench::fail(kName, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> arguments{fixture().seven_zip, "l", "-slt", "-sccUTF-8", "--", archive};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    bench::fail(kName, "cannot start 7zz");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) bench::fail(kName, "7zz did not fail with 2");
  std::ifstream in(errors, std::ios::binary);
  const std::string error_output{std::istreambuf_iterator<char>(in), {}};
  return orvanta::platform::to_valid_utf8(output) + orvanta::platform::to_valid_utf8(error_output);
}

const std::string& archive_of(int links) {
  auto& archives = fixture().archives;
  if (!archives.contains(links)) {
    archives[links] = make_archive(links);
    fixture().texts[links] = listing_text(archives[links]);
  }
  return archives[links];
}

void BM_SevenZipListing(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const std::string archive = archive_of(links);
  for (auto _ : state) {
    bench::run_quiet({fixture().seven_zip, "l", "-slt", "-sccUTF-8", "--", archive}, 2);
  }
  state.counters["text_MB"] = static_cast<double>(fixture().texts[links].size()) / 1e6;
}

void BM_FailureTextSearches(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const std::string archive = archive_of(links);
  const std::string& text = fixture().texts[links];
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanta::classify_engine_error_text(text, archive));
    benchmark::DoNotOptimize(orvanta::engine_own_text(text, archive));
  }
}

void link_counts(benchmark::internal::Benchmark* b) {
  for (int links : kLinkCounts) b->Arg(links);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SevenZipListing)->Apply(link_counts);
BENCHMARK(BM_FailureTextSearches)->Apply(link_counts);

// Keeps each run's real time, to set the searches beside 7zz's run at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of the repetitions when there are several.
  double time_of(const std::string& name) const {
    for (const std::string& key : {name + "_median", name}) {
      if (const auto found = times_.find(key); found != times_.end()) return found->second;
    }
    return 0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nfailure text searches / 7zz l -slt of the same archive (real time)\n");
  for (int links : kLinkCounts) {
    const std::string n = "/" + std::to_string(links) + "/real_time";
    const double seven_zip = reporter.time_of("BM_SevenZipListing" + n);
    const double searches = reporter.time_of("BM_FailureTextSearches" + n);
    if (seven_zip <= 0 || searches <= 0) continue;
    std::printf("  %6d links: 7zz %9.1f ms, searches %9.1f ms, ratio %.3f\n", links, seven_zip,
                searches, searches / seven_zip);
  }
  benchmark::Shutdown();
  if (Fixture* f = &fixture(); !f->base.empty()) fs::remove_all(f->base);
  return 0;
}
