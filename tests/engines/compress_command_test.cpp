/*
 * Tests for building the 7zz command line used to compress. They cover choosing a compression
 * profile per format, the full argument list with its switches in fixed order, and the thread and
 * store switches added afterwards. They also cover when inputs move into a list file, what that
 * file looks like, and how a single input is sampled for entropy. The store switch depends on the
 * sample class, and the thread switch and list-file rewriting work on an already built argument
 * list.
 */
#include "engines/compress_command.h"

#include <gtest/gtest.h>

#include <random>

#include "engines/compress_checks.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

TEST(CompressProfiles, SelectionAgainstTheCatalogue) {
  struct Case {
    std::string format;
    std::optional<std::string_view> profile;
    std::optional<bool> solid;
    std::expected<CompressProfile, AppFailure> expected;
  };
  // Profile names are case-sensitive ("Normal" is invalid), and no profile means kAuto. gzip and
  // tar accept no profile at all, not even "store". zip refuses any solid flag, even false. 7z
  // refuses store with solid on but allows it with solid off.
  const Case cases[] = {
      {"zip", std::nullopt, std::nullopt, CompressProfile::kAuto},
      {"7z", "ultra", true, CompressProfile::kUltra},
      {"zip", "Normal", std::nullopt, std::unexpected(kCompressProfileInvalidMessage)},
      {"gzip", "store", std::nullopt, std::unexpected(profile_not_allowed_message("gzip"))},
      {"tar", "fast", std::nullopt, std::unexpected(profile_not_allowed_message("tar"))},
      {"zip", std::nullopt, false, std::unexpected(solid_not_accepted_message("zip"))},
      {"7z", "store", true, std::unexpected(kCompressStoreSolidMessage)},
      {"7z", "store", false, CompressProfile::kStore},
      {"rar", std::nullopt, std::nullopt, std::unexpected(format_not_creatable_message("rar"))},
  };
  for (const Case& c : cases) {
    // A missing profile is shown as "-" in the trace label.
    SCOPED_TRACE(c.format + " " + std::string(c.profile.value_or("-")));
    EXPECT_EQ(select_compress_profile(c.format, c.profile, c.solid), c.expected);
  }
}

TEST(CompressArgsBuilding, FullListsInTheirOrder) {
  const auto password = platform::SecretBuffer::copy_of("pw");
  const std::vector<std::string> inputs = {"/in/a", "/in/b"};

  // The order is command, type, character set, -spd, header encryption, a bare -p, level, solid,
  // then "--" before the output and inputs. Here "ultra" maps to -mx=9 and solid to -ms=on.
  auto seven = compress_level_switches("/out/x.7z", inputs, "7z", &password, "ultra", true);
  ASSERT_TRUE(seven.has_value()) << seven.error();
  EXPECT_EQ(*seven, (CompressArgs{"a", "-t7z", "-sccUTF-8", "-spd", "-mhe=on", "-p", "-mx=9",
                                  "-ms=on", "--", "/out/x.7z", "/in/a", "/in/b"}));

  // A zip with a password gets -mcu and -mem=AES256 in place of the 7z header-encryption switch.
  auto zip = compress_level_switches("/out/x.zip", inputs, "zip", &password, std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(zip.has_value());
  // A count of 16 inserts -mmt=8 before "--", a count of 8 or none changes nothing, and 7z never
  // gets the switch.
  EXPECT_EQ(add_thread_switch(*zip, "zip", 16u),
            (CompressArgs{"a", "-tzip", "-sccUTF-8", "-spd", "-mcu", "-mem=AES256", "-p", "-mmt=8",
                          "--", "/out/x.zip", "/in/a", "/in/b"}));
  EXPECT_EQ(add_thread_switch(*zip, "zip", 8u), *zip);
  EXPECT_EQ(add_thread_switch(*zip, "zip", std::nullopt), *zip);
  EXPECT_EQ(add_thread_switch(*seven, "7z", 16u), *seven);

  // For gzip the "maximum" profile becomes -mx=7.
  auto gzip = compress_level_switches("/out/x.gz", {"/in/a"}, "gzip", nullptr, "maximum",
                                      std::nullopt);
  ASSERT_TRUE(gzip.has_value());
  EXPECT_EQ(*gzip, (CompressArgs{"a", "-tgzip", "-sccUTF-8", "-spd", "-mx=7", "--", "/out/x.gz",
                                 "/in/a"}));

  const auto empty = platform::SecretBuffer::copy_of("");
  // An empty password buffer is refused with the password-required message.
  EXPECT_EQ(compress_password_switches("/o.tar", inputs, "tar", &empty).error(),
            kCompressPasswordRequiredMessage);
}

TEST(CompressArgsBuilding, StoreSwitchOnlyWhereNothingDecidedTheLevel) {
  const CompressArgs plain = {"a", "-tzip", "--", "/o.zip", "/i"};
  const CompressArgs fast = {"a", "-tzip", "-mx=3", "--", "/o.zip", "/i"};
  const CompressArgs solid = {"a", "-t7z", "-ms=on", "--", "/o.7z", "/i"};
  // -mx=0 goes in before "--" only for a high-entropy zip sample whose arguments hold no level and
  // no solid switch. An ordinary sample, an explicit -mx=3, a solid 7z or the xz format all leave
  // the list as it was.
  EXPECT_EQ(store_switch_for_sample(plain, "zip", SampleClass::kHighEntropy),
            (CompressArgs{"a", "-tzip", "-mx=0", "--", "/o.zip", "/i"}));
  EXPECT_EQ(store_switch_for_sample(plain, "zip", SampleClass::kOrdinary), plain);
  EXPECT_EQ(store_switch_for_sample(fast, "zip", SampleClass::kHighEntropy), fast);
  EXPECT_EQ(store_switch_for_sample(solid, "7z", SampleClass::kHighEntropy), solid);
  EXPECT_EQ(store_switch_for_sample(plain, "xz", SampleClass::kHighEntropy), plain);
  // An existing -mem= switch blocks inserting another -mem= value. Without "--" the new switch is
  // appended at the end.
  EXPECT_EQ(insert_switch_if_absent({"a", "-mem=ZipCrypto", "--"}, "-mem=AES256"),
            (CompressArgs{"a", "-mem=ZipCrypto", "--"}));
  EXPECT_EQ(insert_switch_if_absent({"a"}, "-mmt=8"), (CompressArgs{"a", "-mmt=8"}));
}

TEST(CompressArgsBuilding, ListFileThresholdAndArguments) {
  // 7997 characters plus 3 reach 8000; one character less stays on the command line.
  EXPECT_FALSE(needs_compress_list_file({std::string(7996, 'a')}));
  EXPECT_TRUE(needs_compress_list_file({std::string(7997, 'a')}));
  // Each input adds 3 characters to its length, so two inputs give 2 × (3997 + 3) = 8000 and reach
  // the threshold.
  EXPECT_TRUE(needs_compress_list_file({std::string(3997, 'a'), std::string(3997, 'b')}));
  // Characters, not bytes: "é" counts once.
  std::string accented;
  for (int i = 0; i < 3998; ++i) accented += "\xC3\xA9";
  EXPECT_FALSE(needs_compress_list_file({accented}));
  // No list-file line can carry a line feed or a carriage return: such inputs stay inline.
  EXPECT_FALSE(needs_compress_list_file({std::string(7997, 'a'), "/in/x\ny"}));
  EXPECT_FALSE(needs_compress_list_file({std::string(7997, 'a'), "/in/x\ry"}));
  // Nor a path that is not UTF-8 (7zz refuses such a line).
  EXPECT_FALSE(needs_compress_list_file({std::string(7997, 'a'), "/in/\x93\xfa\x96\x7b/x"}));

  const CompressArgs args = {"a", "-tzip", "-mcu", "--", "/o.zip", "/i1", "/i2"};
  // The "--" is dropped, -scsUTF-8 is added before the output, and all inputs become a single "@"
  // reference to the list file. A list with nothing after "--", or no "--" at all, is refused.
  EXPECT_EQ(use_compress_list_file(args, "/tmp/l.txt").value(),
            (CompressArgs{"a", "-tzip", "-mcu", "-scsUTF-8", "/o.zip", "@/tmp/l.txt"}));
  EXPECT_EQ(use_compress_list_file({"a", "--"}, "/l").error(), kCompressListArgsMessage);
  EXPECT_EQ(use_compress_list_file({"a"}, "/l").error(), kCompressListArgsMessage);

  fs::path written;
  fs::path folder;
  {
    // The file and the private folder holding it are removed when the returned object goes out of
    // scope, which the checks after the block confirm. Inner quotes are written unchanged.
    auto list = write_compress_list_file({"/in/a b", "/in/\xC3\xA9", "/in/ x ", "/in/\"q\""});
    ASSERT_TRUE(list.has_value()) << list.error();
    written = list->path();
    folder = written.parent_path();
    EXPECT_TRUE(written.filename().string().starts_with("orvanta_cmp_"));
    // Each line inside quotes: 7zz trims a line's outer spaces, then takes one pair of quotes.
    EXPECT_EQ(read_file(written), "\"/in/a b\"\n\"/in/\xC3\xA9\"\n\"/in/ x \"\n\"/in/\"q\"\"\n");
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(CompressSampling, EntropyDecidesTheClass) {
  std::vector<uint8_t> random_bytes(kSampleLength);
  std::mt19937 random(1);
  for (auto& byte : random_bytes) byte = static_cast<uint8_t>(random());
  // Seeded random bytes of full sample length count as high entropy, but any shorter span does
  // not.
  EXPECT_TRUE(is_high_entropy_sample(random_bytes));
  EXPECT_FALSE(is_high_entropy_sample(std::span(random_bytes).first(65535)));
  std::vector<uint8_t> text(kSampleLength);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  // Cycling through the alphabet gives low entropy.
  EXPECT_FALSE(is_high_entropy_sample(text));

  TempDir dir;
  write_file(dir / "random", std::string(random_bytes.begin(), random_bytes.end()));
  // The random bytes stay at the start of the file, so the sample still reads as high entropy and
  // the reported size is the padded length.
  fs::resize_file(dir / "random", kSampleMinimumSize);  // the rest reads as zeros
  write_file(dir / "small", std::string(random_bytes.begin(), random_bytes.end()));
  write_file(dir / "text", std::string(text.begin(), text.end()));
  fs::resize_file(dir / "text", kSampleMinimumSize + 1);

  EXPECT_EQ(sample_single_input({dir / "random"}).sample_class, SampleClass::kHighEntropy);
  EXPECT_EQ(sample_single_input({dir / "random"}).size, kSampleMinimumSize);
  EXPECT_EQ(sample_single_input({dir / "text"}).sample_class, SampleClass::kOrdinary);
  // A file of only kSampleLength bytes is below the minimum size and gets no sample, and so does
  // any request with two inputs or a folder.
  EXPECT_EQ(sample_single_input({dir / "small"}).sample_class, SampleClass::kNoSample);
  EXPECT_EQ(sample_single_input({dir / "random", dir / "text"}).sample_class,
            SampleClass::kNoSample);
  EXPECT_EQ(sample_single_input({dir.path()}).sample_class, SampleClass::kNoSample);
}

}  // namespace
}  // namespace orvanta
