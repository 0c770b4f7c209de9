/*
 * Tests where the per-user application data folder lives and how it is opened. app_data_path_for
 * and app_data_base depend only on the values passed in. app_data_path and open_app_data_folder
 * read the process environment on each call, so these tests set APPDATA, XDG_STATE_HOME and HOME
 * through ScopedEnv and restore them afterwards. The folder tests build real directories under a
 * temporary folder. They check that Orvanta is created with mode 0700 and owned by the effective
 * user, and that a link, a file, a folder others may write or a folder of another user is refused.
 */
#include "core/app_data.h"

#include <pwd.h>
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

#include "platform/environment.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using platform::app_data_base;
using platform::AppDataEnvironment;

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any current value before changing it so the destructor can put it back; the name is kept
  // as a pointer, so the caller's string must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none; nested objects for one name
  // must end in reverse order to leave the first value in place.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  // Copying is deleted because two copies would each restore the variable when destroyed.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An absent APPDATA yields a path under the current folder, a trailing slash adds no extra
// component, and an empty value gives a relative path with no leading folder.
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

// Expected precedence: APPDATA if it is non-empty, absolute and valid UTF-8; else XDG_STATE_HOME
// if absolute; else HOME plus .local/state if HOME is absolute; otherwise no base at all.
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
  // XDG_STATE_HOME stays unset for the whole test so only APPDATA and HOME decide each result.
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  {
    ScopedEnv appdata("APPDATA", "/first");
    EXPECT_EQ(app_data_path("receipts"), fs::path("/first/Orvanta/receipts"));
  }
  {
    // An unset HOME is the account's home folder, never the current folder.
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // The expected home comes from the password database entry of the effective user.
    const struct passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(platform::account_home_folder(), std::string(account->pw_dir));
    EXPECT_EQ(app_data_path("receipts"),
              fs::path(account->pw_dir) / ".local/state/Orvanta/receipts");
  }
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv home("HOME", "/elsewhere");
    EXPECT_EQ(app_data_path("receipts"), fs::path("/elsewhere/.local/state/Orvanta/receipts"));
  }
}

TEST(AppDataFolder, CreatedPrivateWithMissingParents) {
  testing::TempDir temp;
  const fs::path base = temp / "a" / "b";
  ScopedEnv appdata("APPDATA", base.string());
  // APPDATA names two folders that do not exist yet, so opening must create them as well as
  // Orvanta.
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
  // The created parent folder must also grant no group or other access.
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
  // Orvanta here links to a real folder, so following the link would have succeeded.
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
  // The mode is set by chmod after mkdir because the umask could clear the group and other bits at
  // creation.
  ASSERT_EQ(chmod((temp / "Orvanta").c_str(), 0777), 0);
  ScopedEnv appdata("APPDATA", temp.str());
  auto folder = open_app_data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errno_value(), EPERM);
  // Setting 0700 back makes the same folder open, showing the refusal came from the mode alone.
  ASSERT_EQ(chmod((temp / "Orvanta").c_str(), 0700), 0);
  EXPECT_TRUE(open_app_data_folder());
}

TEST(AppDataFolder, RefusesAFolderOfAnotherUser) {
  // Giving a folder to another user id needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testing::TempDir temp;
  ASSERT_EQ(mkdir((temp / "Orvanta").c_str(), 0700), 0);
  ASSERT_EQ(chown((temp / "Orvanta").c_str(), 65534, 65534), 0);
  ScopedEnv appdata("APPDATA", temp.str());
  auto folder = open_app_data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errno_value(), EPERM);
}

}  // namespace
}  // namespace orvanta
