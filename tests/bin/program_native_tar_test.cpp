// The native tars as a user meets them: tarballs written by `tar -C dir -cf - .` (every member
// begins with "./") in each wrapper, and tarballs holding links, which the native road refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../engines/router_fixtures.h"
#include "codec_fixtures.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

struct Wrapper {
  const char* suffix;
  std::function<std::string(const std::string&)> wrap;
};

const std::vector<Wrapper> kWrappers = {
    {".tar.gz", gzip_member},
    {".tar.lz4", lz4_frame},
    {".tar.br", brotli_stream},
    {".tar.sz", [](const std::string& tar) { return snappy_framed({tar}); }},
};

// The tar that `tar -C src -cf - .` writes for `src`, in tar's own format unless told.
std::string tar_of_folder(const fs::path& src, const std::string& format = "gnu") {
  const fs::path payload = src.parent_path() / "payload.tar";
  EXPECT_EQ(run_program("/usr/bin/tar", {"--sort=name", "--format=" + format, "-C", src.string(), "-cf",
                                         payload.string(), "."}).exit_code,
            0);
  std::string tar = read_file(payload);
  fs::remove(payload);
  return tar;
}

class NativeTarProgramTest : public ProgramFixture {};

TEST_F(NativeTarProgramTest, MembersBeginningWithDotSlashAreReadInEveryWrapper) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "sub");
  write_file(src / "a.txt", "alpha\n");
  write_file(src / "sub" / "b.txt", "bravo\n");
  const std::string tar = tar_of_folder(src);
  ASSERT_EQ(tar.substr(0, 2), "./");
  const std::string expected = tree_text(src);

  for (const Wrapper& w : kWrappers) {
    SCOPED_TRACE(w.suffix);
    const fs::path archive = work_ / (std::string("dot") + w.suffix);
    write_file(archive, w.wrap(tar));
    const ProgramResult tested = run_program({"archive.test", "--archive", archive.string()}, options());
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;

    // Into a new folder, and merged into an existing one.
    const fs::path fresh = work_ / (std::string("fresh") + w.suffix);
    const ProgramResult extracted =
        run_program({"archive.extract", "--archive", archive.string(), "--destination", fresh.string()}, options());
    EXPECT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
    EXPECT_EQ(tree_text(fresh), expected);
    const fs::path existing = work_ / (std::string("existing") + w.suffix);
    fs::create_directories(existing);
    write_file(existing / "zz.txt", "mine\n");
    const ProgramResult merged =
        run_program({"archive.extract", "--archive", archive.string(), "--destination", existing.string()}, options());
    EXPECT_EQ(merged.exit_code, 0) << merged.out << merged.err;
    EXPECT_EQ(tree_text(existing), expected + "zz.txt=mine\n");
  }
}

// Paths over 100 bytes: tar's own format puts them in GNU long-name records, --format=pax in PAX
// headers (which it writes for every member). Every wrapper reads both, tests them, extracts them
// into a new folder and merges them into an existing one.
TEST_F(NativeTarProgramTest, LongNamesAndPaxHeadersAreReadInEveryWrapper) {
  const fs::path src = work_ / "src";
  const fs::path deep = src / "docs" / std::string(60, 'd');
  fs::create_directories(deep);
  // A leaf over 100 bytes: no ustar prefix can hold the path, so both formats need their records.
  write_file(deep / (std::string(106, 'n') + ".txt"), "long\n");
  write_file(src / "top.txt", "top\n");
  const std::vector<std::pair<const char*, std::string>> tars = {{"gnu", tar_of_folder(src, "gnu")},
                                                                 {"pax", tar_of_folder(src, "pax")}};
  const std::string expected = tree_text(src);
  // What a merge into a folder that already holds docs/zz.txt gives.
  write_file(src / "docs" / "zz.txt", "mine\n");
  const std::string expected_merged = tree_text(src);

  for (const auto& [format, tar] : tars) {
    for (const Wrapper& w : kWrappers) {
      const std::string tag = std::string(format) + w.suffix;
      SCOPED_TRACE(tag);
      const fs::path archive = work_ / ("long-" + tag);
      write_file(archive, w.wrap(tar));
      const ProgramResult tested = run_program({"archive.test", "--archive", archive.string()}, options());
      EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
      const fs::path fresh = work_ / ("fresh-" + tag);
      const ProgramResult extracted =
          run_program({"archive.extract", "--archive", archive.string(), "--destination", fresh.string()}, options());
      EXPECT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
      EXPECT_EQ(tree_text(fresh), expected);
      const fs::path existing = work_ / ("existing-" + tag);
      fs::create_directories(existing / "docs");
      write_file(existing / "docs" / "zz.txt", "mine\n");
      const ProgramResult merged =
          run_program({"archive.extract", "--archive", archive.string(), "--destination", existing.string()}, options());
      EXPECT_EQ(merged.exit_code, 0) << merged.out << merged.err;
      EXPECT_EQ(tree_text(existing), expected_merged);
    }
  }
}

// A link whose target is over 100 bytes comes with its own extension record (a GNU long-link
// record, a PAX "linkpath"); in LZ4, Brotli and Snappy it is refused as every link is.
TEST_F(NativeTarProgramTest, LinksWithLongTargetsAreRefusedAsLinks) {
  const fs::path src = work_ / "src";
  fs::create_directories(src);
  write_file(src / "a.txt", "a\n");
  fs::create_symlink(std::string(120, 't'), src / "far");
  const std::string refusal =
      "archive.test: failed\nOrvanta: この形式には対応していません [QV:ERR_UNSUPPORTED_FORMAT]\n";
  for (const char* format : {"gnu", "pax"}) {
    const std::string tar = tar_of_folder(src, format);
    for (const Wrapper& w : {kWrappers[1], kWrappers[2], kWrappers[3]}) {
      const std::string tag = std::string(format) + w.suffix;
      SCOPED_TRACE(tag);
      const fs::path archive = work_ / ("link-" + tag);
      write_file(archive, w.wrap(tar));
      EXPECT_EQ(run_program({"archive.test", "--archive", archive.string()}, options()).err, refusal);
      const fs::path out = work_ / ("out-" + tag);
      const ProgramResult extracted =
          run_program({"archive.extract", "--archive", archive.string(), "--destination", out.string()}, options());
      EXPECT_EQ(extracted.exit_code, 1);
      EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }
  }
}

// Files and folders only: a tarball holding a symbolic or a hard link is refused as a whole by
// the test and the extraction, and nothing is extracted.
TEST_F(NativeTarProgramTest, LinksAreRefusedAsAWhole) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "d");
  write_file(src / "d" / "f", "shared\n");
  fs::create_symlink("f", src / "d" / "symbolic");
  fs::create_hard_link(src / "d" / "f", src / "d" / "hard");
  const std::string gz_refusal =
      "Orvanta: この TAR には、一段展開で扱えない拡張ヘッダーやリンクが含まれています。通常のファイルとフォルダーの TAR "
      "でお試しください。 [QV:ERR_ARCHIVE_ENTRY_UNSUPPORTED]\n";
  const std::string other_refusal = "Orvanta: この形式には対応していません [QV:ERR_UNSUPPORTED_FORMAT]\n";
  for (const char* link : {"symbolic", "hard"}) {
    const fs::path payload = work_ / "payload.tar";
    ASSERT_EQ(run_program("/usr/bin/tar", {"-C", src.string(), "-cf", payload.string(), "d/f", std::string("d/") + link}).exit_code, 0);
    const std::string tar = read_file(payload);
    for (const Wrapper& w : {kWrappers[0], kWrappers[1]}) {
      SCOPED_TRACE(std::string(link) + w.suffix);
      const std::string refusal = w.suffix == std::string(".tar.gz") ? gz_refusal : other_refusal;
      const fs::path archive = work_ / (std::string(link) + w.suffix);
      write_file(archive, w.wrap(tar));
      const ProgramResult tested = run_program({"archive.test", "--archive", archive.string()}, options());
      EXPECT_EQ(tested.exit_code, 1);
      EXPECT_EQ(tested.err, "archive.test: failed\n" + refusal);
      const fs::path out = work_ / (std::string("out-") + link + w.suffix);
      const ProgramResult extracted =
          run_program({"archive.extract", "--archive", archive.string(), "--destination", out.string()}, options());
      EXPECT_EQ(extracted.exit_code, 1);
      EXPECT_EQ(extracted.err, "archive.extract: failed\n" + refusal);
      EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
