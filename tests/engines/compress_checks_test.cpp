/*
 * Tests for the compress request checks. A table of requests is run through
 * validate_compress_request, and each case names the one failure it expects or none. Further
 * tables cover where the output may go: folders reached through links, missing output folders, and
 * outputs inside an input folder. Smaller tests cover the case-insensitive path prefix test and
 * the lexical normalisation of relative paths. The fixture builds a temporary tree with
 * data/a.txt, data/b.txt, data/sub and out below a canonical root.
 */
#include "engines/compress_checks.h"

#include <gtest/gtest.h>

#include <optional>

#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

class CompressChecks : public ::testing::Test {
 protected:
  CompressChecks() {
    // The root is made canonical so that the tree's own paths hold no links or relative parts that
    // the link checks would see.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "data" / "sub");
    write_file(root / "data" / "a.txt", "a");
    write_file(root / "data" / "b.txt", "b");
    fs::create_directory(root / "out");
  }

  std::expected<void, AppFailure> validate(const fs::path& output, std::vector<fs::path> inputs,
                                            std::string_view format,
                                            std::optional<std::string_view> password = {}) {
    // A missing password becomes a null pointer while an empty one becomes an empty buffer, so the
    // two reach the checks as different requests.
    std::optional<platform::SecretBuffer> secret;
    if (password) secret = platform::SecretBuffer::copy_of(*password);
    return validate_compress_request(output, inputs, format, secret ? &*secret : nullptr);
  }

  TempDir dir;
  fs::path root;
};

TEST_F(CompressChecks, RequestChecksInTheirOrder) {
  const fs::path a = root / "data" / "a.txt";
  const fs::path b = root / "data" / "b.txt";
  const fs::path folder = root / "data";
  fs::create_symlink(root / "nowhere", root / "out" / "dangling.zip");
  write_file(root / "out" / "taken.zip", "x");

  struct Case {
    const char* label;
    fs::path output;
    std::vector<fs::path> inputs;
    std::string format;
    std::optional<std::string_view> password;
    std::optional<AppFailure> expected;  // nothing: accepted
  };
  // Format names are case-sensitive, so "ZIP" fails as an unknown format even though upper-case
  // file extensions pass.
  const AppFailure create_zip_unsupported = format_not_creatable_message("ZIP");
  // Several cases could break more than one rule, so each row pins which check runs first. "output
  // is an input" names a.txt, which also exists and has the wrong extension, yet the
  // output-is-input message is the one reported. The dangling link counts as an existing output,
  // so existence is judged without following the link. Only the last extension matters, which is
  // why a.tar.gz passes as gzip. For zip, a password holding U+007F passes while a non-ASCII
  // character fails, and the same character passes for 7z. xz takes exactly one file, so two files
  // or one folder both fail.
  const Case cases[] = {
      {"zip accepted", root / "out" / "x.zip", {a, folder}, "zip", {}, std::nullopt},
      {"upper-case extension accepted", root / "out" / "x.ZIP", {a}, "zip", {}, std::nullopt},
      {"a.tar.gz is a gz", root / "out" / "a.tar.gz", {a}, "gzip", {}, std::nullopt},
      {"upper-case format unknown", root / "out" / "x.zip", {a}, "ZIP", {}, create_zip_unsupported},
      {"rar not creatable", root / "out" / "x.rar", {a}, "rar", {},
       format_not_creatable_message("rar")},
      {"no input", root / "out" / "x.zip", {}, "zip", {}, kCompressInputEmptyMessage},
      {"missing input", root / "out" / "x.zip", {a, root / "missing"}, "zip", {},
       kCompressInputNotFoundMessage},
      {"output is an input", a, {a}, "zip", {}, kCompressOutputIsInputMessage},
      {"output exists", root / "out" / "taken.zip", {a}, "zip", {},
       kCompressOutputExistsMessage},
      {"dangling link counts as existing", root / "out" / "dangling.zip", {a}, "zip", {},
       kCompressOutputExistsMessage},
      {"wrong extension", root / "out" / "x.7z", {a}, "zip", {}, wrong_extension_message("zip")},
      {"no extension", root / "out" / "x", {a}, "7z", {}, wrong_extension_message("7z")},
      {"empty password", root / "out" / "x.tar", {a}, "tar", "",
       kCompressPasswordRequiredMessage},
      {"tar refuses a password", root / "out" / "x.tar", {a}, "tar", "secret",
       password_not_accepted_message("tar")},
      {"zip password with U+007F", root / "out" / "x.zip", {a}, "zip", "ab\x7F", std::nullopt},
      {"zip password with an accent", root / "out" / "x.zip", {a}, "zip", "caf\xC3\xA9",
       kCompressZipPasswordCharactersMessage},
      {"7z password with an accent", root / "out" / "x.7z", {a}, "7z", "caf\xC3\xA9", std::nullopt},
      {"xz with two inputs", root / "out" / "x.xz", {a, b}, "xz", {}, single_file_message("xz")},
      {"xz with a folder", root / "out" / "x.xz", {folder}, "xz", {}, single_file_message("xz")},
      {"output inside an input folder", root / "data" / "x.zip", {folder}, "zip", {},
       kCompressOutsideInputFolderMessage},
  };
  // SCOPED_TRACE tags every failure with the case label. The ASSERT stops the loop at the first
  // case that unexpectedly succeeds, since its error cannot be read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = validate(c.output, c.inputs, c.format, c.password);
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      // The streamed error is only evaluated when the check fails, that is when the result holds
      // an error.
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST_F(CompressChecks, OutputPlaceChecks) {
  // "linked" is a directory link to out, so an output placed through it must be refused even
  // though the real folder is acceptable.
  fs::create_directory_symlink(root / "out", root / "linked");
  // Data2 differs from data both in case and by a trailing character, which tests that a prefix
  // match works on whole components.
  fs::create_directory(root / "Data2");
  write_file(root / "Data2" / "c.txt", "c");

  struct Case {
    const char* label;
    fs::path output;
    std::vector<fs::path> inputs;
    std::optional<AppFailure> expected;
  };
  // Relative paths resolve against the root given as the third argument: "data/../out/x.zip"
  // becomes root/out/x.zip, which lies outside data and is accepted. An output below a.txt fails
  // the output-folder check because its parent is a file.
  const Case cases[] = {
      {"folder reached through a link", root / "linked" / "x.zip", {root / "data" / "a.txt"},
       kCompressLinkMessage},
      {"input is a link", root / "out" / "x.zip", {root / "linked"}, kCompressLinkMessage},
      {"missing output folder", root / "none" / "x.zip", {root / "data" / "a.txt"},
       kCompressOutputFolderMessage},
      {"output deep inside an input folder", root / "data" / "sub" / "x.zip", {root / "data"},
       kCompressOutsideInputFolderMessage},
      {"relative output two levels up", "data/../out/x.zip", {"data/a.txt"}, std::nullopt},
      {"Data2 is no prefix of data", root / "data" / "x.zip", {root / "Data2"}, std::nullopt},
      {"output below an input file", root / "data" / "a.txt" / "x.zip", {root / "data" / "a.txt"},
       kCompressOutputFolderMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = check_compress_paths_from(c.output, c.inputs, root);
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST_F(CompressChecks, PrefixComparisonIgnoresCase) {
  // The comparison goes component by component and ignores case. "/D/Data2" is no prefix of
  // "/D/Data/out.zip" because Data is not Data2, a shorter path cannot carry a longer prefix, and
  // case folding also applies to non-ASCII letters.
  EXPECT_TRUE(path_has_prefix_ignore_case("/D/Data/out.zip", "/d/data"));
  EXPECT_FALSE(path_has_prefix_ignore_case("/D/Data/out.zip", "/D/Data2"));
  EXPECT_FALSE(path_has_prefix_ignore_case("/D", "/D/Data"));
  EXPECT_TRUE(path_has_prefix_ignore_case("/x/\xC3\x89t\xC3\xA9/a", "/X/\xC3\xA9T\xC3\x89"));
}

TEST_F(CompressChecks, RelativePathsNormalise) {
  const fs::path base = root / "data" / "sub";
  // ".." is resolved lexically against the base: root/data/sub plus ../../x.zip gives root/x.zip.
  EXPECT_EQ(normalize_compress_path("../../x.zip", base).value(), root / "x.zip");
  EXPECT_EQ(normalize_compress_path("./a/./b/../c", "/").value(), fs::path("/a/c"));
  EXPECT_EQ(normalize_compress_path("../../x.zip", "/a/b").value(), fs::path("/x.zip"));
  // Climbing three levels from /a/b would pass above the filesystem root, so it fails, and so does
  // any relative base.
  EXPECT_EQ(normalize_compress_path("../../../x.zip", "/a/b").error(), kCompressPathsUnsafeMessage);
  EXPECT_EQ(normalize_compress_path("x.zip", "relative").error(), kCompressPathsUnsafeMessage);
  // The link message passes through unchanged, while any other failure is reported as the
  // output-folder message.
  EXPECT_EQ(output_folder_failure_message(kCompressLinkMessage), kCompressLinkMessage);
  EXPECT_EQ(output_folder_failure_message(kCompressPathsUnsafeMessage),
            kCompressOutputFolderMessage);
}

}  // namespace
}  // namespace orvanta
