// An archive extracted with overwrite into the folder that holds it, while it holds a member of its
// own name (or that name in another case): every road that stages its result (7zz, unar, the
// native tars) refuses the commit with the source-archive guard, and the folder is left exactly as
// it was. Run as a user runs it, and through the engine entries for the guard's own text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../engines/router_fixtures.h"
#include "codec_fixtures.h"
#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_extract_selected.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kGuardMessage = "Orvanta: 解凍による元の圧縮ファイルの置き換えを防止しました [QV:ERR_DEST_UNSAFE]";
const std::string kKept = "kept\n";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// A tar of a member named `own` and other.txt.
std::string tar_holding(const std::string& own) {
  return tar_file(own, "member\n") + tar_file("other.txt", "other\n") + tar_end();
}

// Writes `archive` in `folder` with a tool run in a scratch folder beside it that holds the
// member `own` and other.txt.
bool made_by_tool(const fs::path& folder, const std::string& own, const std::string& program,
                  std::vector<std::string> args) {
  const fs::path scratch = folder.parent_path() / "scratch";
  fs::create_directories(scratch);
  write_file(scratch / own, "member\n");
  write_file(scratch / "other.txt", "other\n");
  const bool made = run_program(program, args, scratch).exit_code == 0;
  fs::remove_all(scratch);
  return made;
}

struct Road {
  const char* what;
  std::string archive;                    // its name in the folder
  std::string own;                        // the member that names the archive
  std::function<bool(const fs::path&, const std::string&, const std::string&)> make;  // folder, archive, own
  bool selective = false;
};

bool by_7zz(const fs::path& folder, const std::string& archive, const std::string& own) {
  return made_by_tool(folder, own, kSevenZip,
                      {"a", "-y", "-bso0", "-bsp0", "--", (folder / archive).string(), own, "other.txt"});
}
bool by_arc(const fs::path& folder, const std::string& archive, const std::string& own) {
  return made_by_tool(folder, own, "/usr/bin/arc", {"a", (folder / archive).string(), own, "other.txt"});
}
std::function<bool(const fs::path&, const std::string&, const std::string&)> wrapped(
    std::function<std::string(const std::string&)> wrap) {
  return [wrap](const fs::path& folder, const std::string& archive, const std::string& own) {
    write_file(folder / archive, wrap(tar_holding(own)));
    return true;
  };
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"zip through 7zz, the name in another case", "own.zip", "OWN.ZIP", by_7zz},
      {"7z through 7zz", "own.7z", "own.7z", by_7zz},
      {"tar through 7zz", "own.tar", "own.tar", wrapped([](const std::string& tar) { return tar; })},
      {"tar.lz4", "own.tar.lz4", "own.tar.lz4", wrapped(lz4_frame)},
      {"tar.br", "own.tar.br", "Own.Tar.Br", wrapped(brotli_stream)},
      {"tar.sz", "own.tar.sz", "own.tar.sz",
       wrapped([](const std::string& tar) { return snappy_framed({tar}); })},
      {"tar.gz", "own.tar.gz", "own.tar.gz", wrapped(gzip_member)},
      {"arc through unar", "own.arc", "own.arc", by_arc},
      {"zip selected through 7zz", "own.zip", "OWN.ZIP", by_7zz, true},
      {"arc selected through unar", "own.arc", "own.arc", by_arc, true},
  };
  return all;
}

class OwnFolderTest : public ProgramFixture {
 protected:
  // A fresh folder holding the road's archive and keep.txt; its archive's bytes.
  fs::path prepare(const Road& road, std::string& bytes) {
    fs::remove_all(work_ / "folder");
    const fs::path folder = work_ / "folder";
    fs::create_directories(folder);
    write_file(folder / "keep.txt", kKept);
    EXPECT_TRUE(road.make(folder, road.archive, road.own));
    bytes = read_file(folder / road.archive);
    EXPECT_FALSE(bytes.empty());
    return folder;
  }

  void expect_unchanged(const fs::path& folder, const Road& road, const std::string& bytes) {
    EXPECT_EQ(names_in(folder), (std::set<std::string>{road.archive, "keep.txt"}));
    EXPECT_TRUE(read_file(folder / road.archive) == bytes) << "the archive was changed";
    EXPECT_EQ(read_file(folder / "keep.txt"), kKept);
    for (const std::string& name : names_in(work_.path())) {
      EXPECT_FALSE(name.starts_with(".orvanta-")) << name;  // no staging folder left
    }
  }
};

TEST_F(OwnFolderTest, OverwriteNeverReplacesTheArchiveOnAnyRoad) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.what);
    std::string bytes;
    fs::path folder = prepare(road, bytes);
    std::vector<std::string> args{"--json", road.selective ? "archive.extract_selected" : "archive.extract",
                                  "--archive", (folder / road.archive).string(), "--destination",
                                  folder.string(), "--conflict-policy", "overwrite"};
    if (road.selective) args.insert(args.end(), {"--entry", road.own});
    const ProgramResult run = run_program(args, options());
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(R"("failure":{"code":"archive.destination_unsafe")"), std::string::npos) << run.out;
    expect_unchanged(folder, road, bytes);

    // The engine entry answers with the guard's own text.
    folder = prepare(road, bytes);
    const std::string archive = (folder / road.archive).string();
    const EngineExtractRequest request{.seven_zip = kSevenZip,
                                 .archive = archive,
                                 .destination = folder.string(),
                                 .policy = ExtractionConflictPolicy::kOverwrite,
                                 .password = std::nullopt,
                                 .encoding = std::nullopt,
                                 .progress = {},
                                 .zone = std::nullopt};
    const ExtractOutcome outcome = road.selective
                                       ? engine_extract_selected(request, {road.own})
                                       : engine_extract(request);
    const auto* failed = std::get_if<ExtractFailed>(&outcome);
    EXPECT_NE(failed, nullptr);
    if (failed != nullptr) {
      EXPECT_EQ(failed->failure.message(), kGuardMessage);
      EXPECT_TRUE(failed->residual_items.empty());
    }
    expect_unchanged(folder, road, bytes);
  }
}

// Skip and rename-new keep the existing archive, so they extract beside it as before.
TEST_F(OwnFolderTest, SkipAndRenameNewStillExtractBesideTheArchive) {
  const Road& zip = roads().front();
  for (const auto& [policy, expected] :
       std::vector<std::pair<std::string, std::set<std::string>>>{
           {"skip", {"own.zip", "keep.txt", "other.txt"}},
           {"rename-new", {"own.zip", "OWN_1.ZIP", "keep.txt", "other.txt"}}}) {
    SCOPED_TRACE(policy);
    std::string bytes;
    const fs::path folder = prepare(zip, bytes);
    const ProgramResult run = run_program({"archive.extract", "--archive", (folder / zip.archive).string(),
                                           "--destination", folder.string(), "--conflict-policy", policy},
                                          options());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_TRUE(read_file(folder / zip.archive) == bytes);
  }
}

}  // namespace
}  // namespace orvanta::testing
