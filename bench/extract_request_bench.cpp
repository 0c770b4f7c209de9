// A whole `archive.extract` request, run as a user runs it (the built orvanta_cli, default
// conflict policy, a destination that does not exist yet), against a bare `7zz x` of the same
// archive into a new folder, in the same run, the order rotating round by round. The archive is a
// ZIP of a copy of /usr/include (its regular files and folders; links are left out). Goal: the
// request at most 1.15x the bare engine.
//
// Further programs named on the command line (another build of orvanta_cli, for instance one of
// the main branch) run in the same rounds, so that before and after are compared minute by
// minute: this build's time over each of theirs, round by round. Goal: at most 1.03x an earlier
// build that told 7zz the private folder by its path, in a folder of the user's own. Every
// program runs in a session of its own, as a user starts it from a shell. Each figure is the
// median of the rounds, with the fastest and slowest round, and the machine's load
// (/proc/loadavg) before and after the rounds. Afterwards each program runs once more with
// ORVANTA_DIAGNOSTIC_TIMING=1, and the spans of its timing run show where the time around the
// engine goes.
//
// The destinations lie in a folder of the running user's own (0700, in /tmp), where nobody else
// may rename along the path and 7zz is told the private folder by its path; with --team first,
// in a 2775 team folder instead, where 7zz reaches it through the descriptor it inherits. Run
// from a Release build, at the umask to measure:
//   build/release/bench/extract_request_bench [--team] [rounds [other orvanta_cli ...]]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engines/engine_paths.h"
#include "peer_run.h"

#ifndef ORVANTA_CLI_PATH
#error "the benchmark needs the path of the built orvanta_cli"
#endif

namespace {

namespace fs = std::filesystem;
constexpr const char* kName = "extract_request_bench";

// The process's umask, read without changing it for longer than the two calls.
unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Contestant {
  std::string label;
  std::string program;  // empty: the bare 7zz
  std::vector<double> seconds;
  std::vector<double> cpu;
};

bench::QuietRun run_contestant(const Contestant& who, const std::string& seven_zip,
                      const std::string& archive, const fs::path& out) {
  if (who.program.empty()) {
    return bench::run_quiet({seven_zip, "x", "-y", "-o" + out.string(), "--", archive}, 1);
  }
  return bench::run_quiet(
      {who.program, "archive.extract", "--archive", archive, "--destination", out.string()}, 0);
}

// One request with diagnostic timing on; prints its spans in the order they started, indented by
// nesting, with their start and length in milliseconds.
void print_stages(const Contestant& who, const std::string& archive, const fs::path& base) {
  const fs::path appdata = base / ("timing-" + std::to_string(std::hash<std::string>{}(who.label)));
  fs::create_directories(appdata);
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("ORVANTA_DIAGNOSTIC_TIMING", "1", 1);
  const fs::path out = base / "timed-out";
  const double wall = bench::run_quiet(
      {who.program, "archive.extract", "--archive", archive, "--destination", out.string()}, 0)
                          .wall;
  ::unsetenv("ORVANTA_DIAGNOSTIC_TIMING");
  fs::remove_all(out);
  std::ifstream in(appdata / "Orvanta" / "operation-timing-v1" / "run-0.json");
  const nlohmann::json run = nlohmann::json::parse(in, nullptr, false);
  if (run.is_discarded()) bench::fail(kName, "no timing run of " + who.label);

  struct Span {
    std::string purpose;
    std::string parent;
    double start = -1, done = -1, engine_started = -1, engine_data_done = -1;
  };
  std::map<std::string, Span> spans;
  std::vector<std::string> order;
  double origin = -1, end = 0;
  for (const auto& event : run["run"]["events"]) {
    const double at = event["backend_ms"].get<double>();
    if (origin < 0) origin = at;
    end = std::max(end, at);
    const std::string id = event["execution_id"].get<std::string>();
    const std::string stage = event["stage"].get<std::string>();
    Span& span = spans[id];
    if (span.purpose.empty()) {
      span.purpose = event["purpose"].get<std::string>();
      span.parent = event.value("parent_execution_id", "");
      order.push_back(id);
    }
    if (stage == "span_started") span.start = at;
    if (stage == "span_done") span.done = at;
    if (stage == "engine_started") span.engine_started = at;
    if (stage == "engine_data_done") span.engine_data_done = at;
  }
  std::printf("\nstages of one request of %s (timing on; wall %.1f ms, last event %.1f ms):\n",
              who.label.c_str(), wall * 1000, end - origin);
  for (const std::string& id : order) {
    const Span& span = spans[id];
    if (span.start < 0) continue;
    int depth = 0;
    for (std::string up = span.parent; spans.contains(up) && depth < 8; up = spans[up].parent) {
      ++depth;
    }
    std::printf("  %*s%-28s at %8.1f  %8.1f ms", std::max(depth - 1, 0) * 2, "",
                span.purpose.c_str(), span.start - origin,
                span.done >= 0 ? span.done - span.start : 0.0);
    if (span.engine_started >= 0 && span.engine_data_done >= 0) {
      if (span.done >= 0 && span.engine_data_done > span.done) {
        // A child that runs beside the request's thread: its span ends when it has started.
        std::printf("  (start %.1f, child %.1f, beside)", span.engine_started - span.start,
                    span.engine_data_done - span.engine_started);
      } else {
        std::printf("  (start %.1f, child %.1f, after %.1f)", span.engine_started - span.start,
                    span.engine_data_done - span.engine_started,
                    span.done >= 0 ? span.done - span.engine_data_done : 0.0);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool team = argc > 1 && std::string(argv[1]) == "--team";
  if (team) {
    --argc;
    ++argv;
  }
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  auto engine = orvanta::engine_path_7z();
  if (!engine) bench::fail(kName, "no 7zz");
  const std::string seven_zip = *engine;

  std::vector<Contestant> contestants{{"7zz x", "", {}, {}},
                                      {"orvanta_cli", ORVANTA_CLI_PATH, {}, {}}};
  for (int i = 2; i < argc; ++i) {
    contestants.push_back({"orvanta_cli (" + std::string(argv[i]) + ")", argv[i], {}, {}});
  }

  char pattern[] = "/tmp/orvanta-request-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) bench::fail(kName, "no temporary folder");
  const fs::path base = pattern;
  // A team folder: its group may add and rename names in it, so the private folder is reached
  // through a descriptor.
  if (team && ::chmod(base.c_str(), 02775) != 0) bench::fail(kName, "no team folder");
  const fs::path tree = base / "include";
  fs::copy("/usr/include", tree, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(tree)) files += item.is_regular_file();
  const std::string archive = (base / "include.zip").string();
  {
    const fs::path here = fs::current_path();
    fs::current_path(base);
    bench::run_command({seven_zip, "a", "-y", "-tzip", "-bso0", "-bsp0", "--", archive, "include"});
    fs::current_path(here);
  }
  fs::remove_all(tree);
  std::printf("archive: ZIP of /usr/include, %zu files, %.1f MB\n", files,
              static_cast<double>(fs::file_size(archive)) / 1e6);
  ::setenv("APPDATA", (base / "appdata").c_str(), 1);  // receipts of the runs go here

  const std::string load_before = load_average();
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches, untimed
    const size_t n = contestants.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (static_cast<size_t>(round + 1) + k) % n;
      const fs::path out = base / ("out-" + std::to_string(i));
      const bench::QuietRun timing = run_contestant(contestants[i], seven_zip, archive, out);
      if (round >= 0) {
        contestants[i].seconds.push_back(timing.wall);
        contestants[i].cpu.push_back(timing.cpu);
      }
      fs::remove_all(out);
    }
  }
  const std::string load_after = load_average();

  std::printf("%d rounds in %s at umask %03o; load average (1, 5, 15 min) before: %s, after: %s\n",
              rounds, team ? "a 2775 team folder" : "a folder of the user's own", current_umask(),
              load_before.c_str(), load_after.c_str());
  const std::vector<double>& bare = contestants[0].seconds;
  const double bare_median = bench::median(bare);
  for (const Contestant& who : contestants) {
    const auto [low, high] = std::minmax_element(who.seconds.begin(), who.seconds.end());
    std::printf("%-40s median %7.1f ms (rounds %.1f .. %.1f)", who.label.c_str(),
                bench::median(who.seconds) * 1000, *low * 1000, *high * 1000);
    if (!who.program.empty()) {
      std::vector<double> ratios;
      for (size_t r = 0; r < who.seconds.size(); ++r) ratios.push_back(who.seconds[r] / bare[r]);
      const auto [rlow, rhigh] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("  ratio %.3f (rounds %.3f .. %.3f, goal <= 1.15)",
                  bench::median(who.seconds) / bare_median, *rlow, *rhigh);
    }
    std::printf("\n%-40s cpu    %7.1f ms", "", bench::median(who.cpu) * 1000);
    if (!who.program.empty()) {
      std::printf("  ratio %.3f", bench::median(who.cpu) / bench::median(contestants[0].cpu));
    }
    std::printf("\n");
  }
  // This build against each other program named, round by round.
  const Contestant& ours = contestants[1];
  for (size_t i = 2; i < contestants.size(); ++i) {
    std::vector<double> ratios;
    for (size_t r = 0; r < ours.seconds.size(); ++r) {
      ratios.push_back(ours.seconds[r] / contestants[i].seconds[r]);
    }
    const auto [rlow, rhigh] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("orvanta_cli over %s: %.3f (medians), %.3f (median of the rounds; %.3f .. %.3f)\n",
                contestants[i].label.c_str(),
                bench::median(ours.seconds) / bench::median(contestants[i].seconds),
                bench::median(ratios), *rlow, *rhigh);
  }
  for (const Contestant& who : contestants) {
    if (!who.program.empty()) print_stages(who, archive, base);
  }
  fs::remove_all(base);
  return 0;
}
