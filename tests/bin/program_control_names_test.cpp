// Names that hold a control character, run as a user runs the program: each byte from 0x01 to 0x1f
// and DEL, first, inside and last in the name of a file and of a folder, in a tar and in a zip.
// 7zz writes such names as the archive holds them, but lists a line feed as '_', and a carriage
// return that ends a name stands right before its line's end. Into a new folder every run lands
// the tree a bare `7zz x` lands and passes its entry check, a selected folder too; a merge into an
// existing folder refuses such a name as before, writing nothing, but for DEL, which it takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";

// `text` with every control byte written as \xNN, so that two trees that differ read apart.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// The items of one byte's archives, below "t": files and folders with the byte first, inside
// (where a line break would let the rest read as 7zz's "- name" line, and with a '~', which the
// run looks up after 7zz) and last in their names, each folder holding a file.
struct ByteTree {
  std::string byte;
  std::vector<std::string> files() const { return {byte + "f", "f" + byte + "- ~1", "f" + byte}; }
  std::vector<std::string> folders() const { return {byte + "d", "d" + byte + "- d", "d" + byte}; }

  void make(const fs::path& root) const {
    fs::create_directories(root / "t");
    for (const std::string& name : files()) write_file(root / "t" / name, shown(name) + "\n");
    for (const std::string& name : folders()) {
      fs::create_directory(root / "t" / name);
      write_file(root / "t" / name / "x", shown(name) + "/x\n");
    }
  }
};

class ControlNamesTest : public ProgramFixture {
 protected:
  ProgramResult extract(const std::vector<std::string>& args) {
    return run_program(args, options());
  }

  // What a bare `7zz x` lands of `archive` (of the entry `selected` alone, where given), shown.
  std::string bare_7zz(const fs::path& archive, const fs::path& out,
                       const std::string& selected = "") {
    std::vector<std::string> args = {kSevenZip, "x", "-spd", "-o" + out.string(), "--",
                                     archive.string()};
    if (!selected.empty()) args.push_back(selected);
    EXPECT_TRUE(run_tool(args, work_.path()));
    return shown(tree_text(out));
  }
};

TEST_F(ControlNamesTest, EveryControlByteLandsAsABare7zzLandsIt) {
  for (int value = 0x01; value <= 0x7f; value = value == 0x1f ? 0x7f : value + 1) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", value);
    const ByteTree tree{std::string(1, static_cast<char>(value))};
    const fs::path source = work_ / ("src-" + std::string(hex));
    tree.make(source);
    const fs::path tar = work_ / (std::string(hex) + ".tar");
    const fs::path zip = work_ / (std::string(hex) + ".zip");
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "-cf", tar.string(), "t"}, source));
    ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", zip.string(), "t"}, source));
    for (const fs::path& archive : {tar, zip}) {
      const std::string label = archive.filename().string();
      SCOPED_TRACE(label);
      const std::string bare = bare_7zz(archive, work_ / ("bare-" + label));
      ASSERT_NE(bare.find("t/"), std::string::npos) << bare;

      const fs::path fresh = work_ / ("new-" + label);
      const ProgramResult landed =
          extract({"archive.extract", "--archive", archive.string(), "--destination", fresh.string()});
      EXPECT_EQ(landed.exit_code, 0) << landed.out << landed.err;
      EXPECT_EQ(shown(tree_text(fresh)), bare);

      // The folder whose name ends in the byte, selected by its name as the archive holds it.
      const std::string folder = "t/" + tree.folders().back();
      const fs::path selected = work_ / ("selected-" + label);
      const ProgramResult one = extract({"archive.extract_selected", "--archive", archive.string(),
                                         "--destination", selected.string(), "--entry", folder});
      EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
      EXPECT_EQ(shown(tree_text(selected)),
                bare_7zz(archive, work_ / ("bare-selected-" + label), folder));

      const fs::path existing = work_ / ("existing-" + label);
      fs::create_directory(existing);
      const ProgramResult merged = extract(
          {"archive.extract", "--archive", archive.string(), "--destination", existing.string()});
      if (value == 0x7f) {
        EXPECT_EQ(merged.exit_code, 0) << merged.out << merged.err;
        EXPECT_EQ(shown(tree_text(existing)), bare);
      } else {
        EXPECT_EQ(merged.exit_code, 1) << merged.out;
        EXPECT_NE(merged.err.find("[QV:ERR_DEST_UNSAFE]"), std::string::npos) << merged.err;
        EXPECT_TRUE(fs::is_empty(existing));
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
