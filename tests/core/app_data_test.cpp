#include "core/app_data.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataPath, PathRule) {
  const struct {
    std::optional<std::string_view> appdata;
    const char* expected;
  } cases[] = {
      {std::nullopt, "./Orvanta/receipts"},
      {"/home/u/AppData", "/home/u/AppData/Orvanta/receipts"},
      {"/home/u/AppData/", "/home/u/AppData/Orvanta/receipts"},
      {"", "Orvanta/receipts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_data_path_for(c.appdata, "receipts"), fs::path(c.expected)) << c.expected;
  }
  EXPECT_EQ(app_data_path_for("/a", "settings.json"), fs::path("/a/Orvanta/settings.json"));
}

TEST(AppDataPath, BaseChosenFromTheEnvironment) {
  using O = std::optional<std::string>;
  const O none;
  const struct {
    const char* label;
    AppDataEnvironment env;
    O expected;
  } cases[] = {
      {"APPDATA first", {"/ad", "/xdg", "/home/u"}, "/ad"},
      {"empty APPDATA", {"", "/xdg", "/home/u"}, "/xdg"},
      {"relative APPDATA", {"rel", "/xdg", "/home/u"}, "/xdg"},
      {"APPDATA not UTF-8", {"/ad\xff", "/xdg", "/home/u"}, "/xdg"},
      {"relative XDG_STATE_HOME", {none, "state", "/home/u"}, "/home/u/.local/state"},
      {"HOME only", {none, none, "/home/u"}, "/home/u/.local/state"},
      {"empty HOME", {none, none, ""}, none},
      {"relative HOME", {none, none, "home"}, none},
      {"nothing set", {none, none, none}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data_base(c.env), c.expected) << c.label;
}

TEST(AppDataPath, ReadsTheEnvironmentOnEveryCall) {
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  {
    ScopedEnv appdata("APPDATA", "/first");
    EXPECT_EQ(app_data_path("receipts"), fs::path("/first/Orvanta/receipts"));
  }
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(app_data_path("receipts"), fs::path("./Orvanta/receipts"));
  }
}

TEST(AppDataFolder, CreatedPrivateWithMissingParents) {
  testing::TempDir temp;
  const fs::path base = temp / "a" / "b";
  ScopedEnv appdata("APPDATA", base.string());
  auto folder = open_app_data_folder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->path, base / "Orvanta");
  EXPECT_TRUE(folder->fd.valid());

  struct stat st {};
  ASSERT_EQ(stat(folder->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A second opening finds the same folder.
  auto again = open_app_data_folder();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, folder->path);
}

TEST(AppDataFolder, RefusesALinkOrAFile) {
  testing::TempDir temp;
  fs::create_directory(temp / "elsewhere");
  fs::create_directory(temp / "linked");
  fs::create_directory_symlink(temp / "elsewhere", temp / "linked" / "Orvanta");
  {
    ScopedEnv appdata("APPDATA", (temp / "linked").string());
    auto folder = open_app_data_folder();
    ASSERT_FALSE(folder);
    // A link at the last component is never followed (Linux answers ENOTDIR or ELOOP).
    const int err = folder.error().errno_value();
    EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << err;
  }
  fs::create_directory(temp / "file");
  testing::write_file(temp / "file" / "Orvanta", "x");
  {
    ScopedEnv appdata("APPDATA", (temp / "file").string());
    EXPECT_FALSE(open_app_data_folder());
  }
}

TEST(AppDataFolder, RefusesAFolderOthersMayWrite) {
  testing::TempDir temp;
  ASSERT_EQ(mkdir((temp / "Orvanta").c_str(), 0700), 0);
  ASSERT_EQ(chmod((temp / "Orvanta").c_str(), 0777), 0);
  ScopedEnv appdata("APPDATA", temp.str());
  auto folder = open_app_data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errno_value(), EPERM);
  ASSERT_EQ(chmod((temp / "Orvanta").c_str(), 0700), 0);
  EXPECT_TRUE(open_app_data_folder());
}

TEST(AppDataFolder, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testing::TempDir temp;
  ASSERT_EQ(mkdir((temp / "Orvanta").c_str(), 0700), 0);
  ASSERT_EQ(chown((temp / "Orvanta").c_str(), 65534, 65534), 0);
  ScopedEnv appdata("APPDATA", temp.str());
  auto folder = open_app_data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errno_value(), EPERM);
}

TEST(ProcessClock, DomainText) {
  const struct {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* expected;
  } cases[] = {
      {0, 1, "clock-1"},
      {0, 0, "clock-0"},
      {-1, 999'999'999, "clock-0"},
      {std::numeric_limits<int64_t>::min(), 0, "clock-0"},
      {1, 0, "clock-3b9aca00"},
      {1'700'000'000, 123'456'789, "clock-17979cfe3d85cd15"},
      // Beyond 64 bits: the full 128-bit value.
      {std::numeric_limits<int64_t>::max(), 999'999'999, "clock-1dcd64ffffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_domain_for(c.seconds, c.nanoseconds), c.expected);
}

TEST(ProcessClock, StartsNearZeroAndNeverDecreases) {
  const ProcessClock clock("clock-1", std::chrono::steady_clock::now());
  double previous = clock.now_ms();
  EXPECT_GE(previous, 0.0);
  EXPECT_LT(previous, 60'000.0);
  for (int i = 0; i < 1000; ++i) {
    const double now = clock.now_ms();
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(ProcessClock, OneClockForConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const ProcessClock*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      process_now_ms();
      seen[i] = &ProcessClock::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const ProcessClock* clock : seen) EXPECT_EQ(clock, seen[0]);

  const std::string domain = process_clock_domain();
  EXPECT_EQ(domain, seen[0]->clock_domain());
  ASSERT_TRUE(domain.starts_with("clock-"));
  EXPECT_EQ(domain.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(domain, "clock-0");
}

}  // namespace
}  // namespace orvanta
