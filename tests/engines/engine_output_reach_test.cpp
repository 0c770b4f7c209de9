// How the engines are told the private folder they write into, seen in the engine itself while it
// runs: the built program as the user (uid 4321, in the team 4322) extracts with 7zz and with unar,
// and the engine is held at its opening of the archive's first file. In a folder of the user's own
// under root's, where nobody else may rename along the path, the engine is told the private
// folder's `items` by its path and holds no descriptor of the private folder; in a 2775 team
// folder it is told `/proc/self/fd/4/items` and holds the private folder at descriptor 4 (what a
// teammate's swap then does is the private folder swap tests' matter).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "codec_fixtures.h"
#include "engine_hold.h"
#include "engines/engine_paths.h"
#include "engines/seven_zip_extract.h"
#include "program_runner.h"
#include "team_folder_runs.h"
#include "temp_dir.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// The engine's arguments, from /proc.
std::vector<std::string> arguments_of(pid_t pid) {
  std::istringstream argv(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(argv, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// What the engine was told to write into: the argument that ends in "/items", without 7zz's "-o".
std::string told_output(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.ends_with("/items")) {
      return argument.starts_with("-o") ? argument.substr(2) : argument;
    }
  }
  return "(no output among the arguments)";
}

// The descriptors of the engine that hold a private folder in `folder` itself (not an item below
// it, such as the file it is held opening), as "fd -> path".
std::vector<std::string> private_folders_held(pid_t pid, const fs::path& folder) {
  const std::string prefix = (folder / ".orvanta-staging-").string();
  std::vector<std::string> held;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(prefix) &&
        target.find('/', prefix.size()) == std::string::npos) {
      held.push_back(fd.path().filename().string() + " -> " + target);
    }
  }
  return held;
}

class EngineOutputReach : public UserProgramTest {};

TEST_F(EngineOutputReach, ThePathInTheUsersOwnFolderTheDescriptorInATeamFolder) {
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  make_run_archives(work_ / "made", work_ / "archives");
  own(work_ / "archives", 0, 0, 0755);
  const fs::path appdata = work_ / "appdata-user";
  make_folder(appdata, kUser, 0700);

  struct Case {
    const char* engine;
    const char* archive;
    bool team;
  };
  const Case cases[] = {{"7zz", "t.tar", false}, {"7zz", "t.tar", true},
                        {"unar", "t.arc", false}, {"unar", "t.arc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) +
                 (c.team ? " in a 2775 team folder" : " in the user's own folder"));
    const fs::path folder = work_ / (std::string(c.engine) + (c.team ? "-team" : "-own"));
    make_folder(folder, kUser, 0755);
    if (c.team) own(folder, 0, kTeam, 02775);
    const fs::path destination = folder / "out";

    EngineHold hold({c.engine, kUser, folder, "/items/a.txt"});
    ASSERT_EQ(hold.failure(), "");
    ProgramResult result;
    std::thread runner([&] {
      result = run_as_nobody(program_,
                             {{"archive.extract", "--archive",
                               (work_ / "archives" / c.archive).string(), "--destination",
                               destination.string()},
                              {"APPDATA=" + appdata.string(), "HOME=" + folder.string()},
                              folder,
                              {}},
                             Membership{std::to_string(kTeam), 022, kUser});
      hold.end();
    });
    const pid_t engine = hold.wait_held();
    const std::vector<std::string> arguments =
        engine != 0 ? arguments_of(engine) : std::vector<std::string>{};
    const std::vector<std::string> held =
        engine != 0 ? private_folders_held(engine, folder) : std::vector<std::string>{};
    hold.release();
    runner.join();
    ASSERT_NE(engine, 0) << "the engine was never held: " << result.out << result.err;

    const std::string told = told_output(arguments);
    if (c.team) {
      EXPECT_EQ(told, "/proc/self/fd/4/items");
      ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
      EXPECT_TRUE(held[0].starts_with("4 -> ")) << held[0];
    } else {
      EXPECT_TRUE(told.starts_with((folder / ".orvanta-staging-").string())) << told;
      EXPECT_EQ(held, std::vector<std::string>{});
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(read_file(destination / "a.txt"), "alpha\n");
    EXPECT_EQ(private_folders_under(folder), std::vector<std::string>{});
  }
}

// What 7zz prints names the private folder as it was made on both roads, never by the path in
// /proc that it is told in a team folder (the run here is root's, whose own folder a 0755 one is):
// a tar whose "a/y" cannot be made below the file "a".
TEST_F(EngineOutputReach, A7zzFailureNamesThePrivateFolderAsMadeOnBothRoads) {
  const auto seven_zip = engine_path_7z();
  ASSERT_TRUE(seven_zip);
  write_file(work_ / "clash.tar", tar_file("a", "f\n") + tar_file("a/y", "y\n") + tar_end());
  for (const bool team : {false, true}) {
    SCOPED_TRACE(team ? "a 2775 team folder" : "the user's own folder");
    const fs::path folder = work_ / (team ? "clash-team" : "clash-own");
    make_folder(folder, 0, 0755);
    if (team) own(folder, 0, kTeam, 02775);
    const ExtractOutcome outcome = engine_extract({.seven_zip = *seven_zip,
                                                   .archive = (work_ / "clash.tar").string(),
                                                   .destination = (folder / "out").string(),
                                                   .policy = ExtractionConflictPolicy::kOverwrite,
                                                   .password = std::nullopt,
                                                   .encoding = std::nullopt,
                                                   .progress = {},
                                                   .zone = std::nullopt});
    const auto* failed = std::get_if<ExtractFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    const std::string said = failed->failure.message();
    EXPECT_NE(said.find("[QV:ERR_ENGINE_FAILED]"), std::string::npos) << said;
    const size_t named = said.find((folder / ".orvanta-staging-").string());
    ASSERT_NE(named, std::string::npos) << said;
    EXPECT_NE(said.find("/items/a/y", named), std::string::npos) << said;
    EXPECT_EQ(said.find("/proc/"), std::string::npos) << said;
    EXPECT_EQ(private_folders_under(folder), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvanta::testing
