/*
 * Turns a compression request into the argument list handed to 7zz. The profile is checked against
 * the format's catalogue row first. The list is then built in stages: the base list, the
 * encryption switch with the password placeholder, the level and solid switches, a thread cap and
 * a store switch. Every stage inserts before the "--" separator, so the archive and inputs stay
 * last. Only the entropy sampling (which reads the single input) and CompressListFile (which
 * creates and deletes a private temporary folder and file) touch the file system. When inputs are
 * long, use_compress_list_file swaps the inputs after "--" for an "@" list file.
 */
#include "engines/compress_command.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "codecs/format_catalogue.h"
#include "engines/compress_checks.h"
#include "engines/seven_zip_interface.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/page_memory.h"
#include "platform/stream_files.h"
#include "safefs/text_units.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// Indexed by the CompressProfile value, so the order must match the enum from kAuto (0) to kUltra
// (6).
constexpr std::array<std::string_view, 7> kProfileNames = {"auto",    "store",   "fastest", "fast",
                                                           "normal",  "maximum", "ultra"};
// Parallel to kProfileNames; slot 0 is empty because auto adds no level switch.
constexpr std::array<std::string_view, 7> kLevelSwitches = {"",      "-mx=0", "-mx=1", "-mx=3",
                                                            "-mx=5", "-mx=7", "-mx=9"};
// Compared against the sum, over all inputs, of each input's code points plus 3 (the two quotes
// and the line feed of its list-file line).
constexpr size_t kListFileThreshold = 8000;
// Spans shorter than this are never judged high entropy.
constexpr size_t kEntropyMinimumBytes = 65536;
// Out of a maximum of 8 bits per byte, so only near-uniform byte distributions qualify.
constexpr double kHighEntropyBits = 7.95;

// Inserts `value` right before the first argument that is exactly "--", or appends it.
CompressArgs insert_before_separator(const CompressArgs& args, std::string_view value) {
  CompressArgs result = args;
  // When there is no "--", find returns end() and the insert appends.
  auto separator = std::find(result.begin(), result.end(), "--");
  result.insert(separator, std::string(value));
  return result;
}

// Exact whole-argument match only; "-ms=on" does not match "-ms=on2".
bool has_argument(const CompressArgs& args, std::string_view value) {
  return std::find(args.begin(), args.end(), value) != args.end();
}

}  // namespace

std::string_view compress_profile_name(CompressProfile profile) {
  // The enum value is the index, so kStore (1) gives "store".
  return kProfileNames[static_cast<size_t>(profile)];
}

std::optional<std::string_view> compress_level_switch(CompressProfile profile) {
  // Auto returns nothing rather than the empty slot 0, so callers add no level switch at all.
  if (profile == CompressProfile::kAuto) return std::nullopt;
  return kLevelSwitches[static_cast<size_t>(profile)];
}

AppFailure profile_not_allowed_message(std::string_view format) {
  return AppFailure{AppErrorCode::ERR_CREATE_NOT_SUPPORTED,
                    "Orvanta: " + std::string(format) + " 形式ではこの圧縮レベルを使用できません"};
}

AppFailure solid_not_accepted_message(std::string_view format) {
  return AppFailure{AppErrorCode::ERR_CREATE_NOT_SUPPORTED,
                    "Orvanta: " + std::string(format) + " 形式はソリッド圧縮に対応していません"};
}

std::expected<CompressProfile, AppFailure> select_compress_profile(
    std::string_view format, std::optional<std::string_view> profile, std::optional<bool> solid) {
  // An unknown or non-creatable format fails before the profile text is looked at.
  const FormatRow* row = find_creatable_format(format);
  if (row == nullptr) return std::unexpected(format_not_creatable_message(format));
  CompressProfile selected = CompressProfile::kAuto;
  if (profile) {
    auto found = std::find(kProfileNames.begin(), kProfileNames.end(), *profile);
    if (found == kProfileNames.end()) return std::unexpected(kCompressProfileInvalidMessage);
    // The position in the name table becomes the enum value; for example, "fast" at index 3 gives
    // kFast.
    selected = static_cast<CompressProfile>(found - kProfileNames.begin());
  }
  // Applies to auto as well: a row with no compression levels rejects every profile, including
  // auto.
  if (row->compression_levels.empty() || !row->allows_profile(compress_profile_name(selected))) {
    return std::unexpected(profile_not_allowed_message(format));
  }
  // With solid absent, neither check runs. Any given value, even false, fails on a format that
  // does not accept solid. Only true is refused with store.
  if (solid) {
    if (!row->accepts_solid()) return std::unexpected(solid_not_accepted_message(format));
    if (selected == CompressProfile::kStore && *solid) {
      return std::unexpected(kCompressStoreSolidMessage);
    }
  }
  return selected;
}

CompressArgs base_compress_args(std::string_view archive, const std::vector<std::string>& inputs,
                                std::string_view format) {
  // All switches come before "--", so anything inserted later also lands before it, and the
  // archive and inputs after it are never read as switches.
  CompressArgs args = {"a", "-t" + std::string(format), "-sccUTF-8", "-spd"};
  if (format == "zip") args.emplace_back("-mcu");
  args.emplace_back("--");
  args.emplace_back(archive);
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

CompressArgs insert_password_placeholder(const CompressArgs& args) {
  CompressArgs result = args;
  auto at = result.end();
  // Starts after the command word "a". The min keeps an empty list from stepping past end(); the
  // loop then never runs and the placeholder is appended.
  for (auto it = result.begin() + std::min<size_t>(1, result.size()); it != result.end(); ++it) {
    // The first empty, "--" or non-switch argument marks the end of the switches.
    if (it->empty() || *it == "--" || it->front() != '-') {
      at = it;
      break;
    }
  }
  // For example, "a -t7z -sccUTF-8 -spd -mhe=on -- out in" becomes "... -mhe=on -p -- out in".
  result.insert(at, std::string(kPasswordSwitchPlaceholder));
  return result;
}

std::expected<CompressArgs, AppFailure> compress_password_switches(
    std::string_view archive, const std::vector<std::string>& inputs, std::string_view format,
    const platform::SecretBuffer* password) {
  const FormatRow* row = find_creatable_format(format);
  if (row == nullptr) return std::unexpected(format_not_creatable_message(format));
  CompressArgs args = base_compress_args(archive, inputs, format);
  // No password means the base list unchanged, with no encryption switch.
  if (password == nullptr) return args;
  // A password that is present but empty is an error, unlike an absent one.
  if (password->empty()) return std::unexpected(kCompressPasswordRequiredMessage);
  // The zip character check runs before the row's password check, so for zip its message comes
  // first.
  if (format == "zip" && !zip_password_characters_ok(password->text())) {
    return std::unexpected(kCompressZipPasswordCharactersMessage);
  }
  if (!row->accepts_password()) return std::unexpected(password_not_accepted_message(format));
  // Only 7z and zip get an encryption switch; any other format fails here even when its row
  // accepts a password.
  if (format == "7z") {
    args = insert_before_separator(args, "-mhe=on");
  } else if (format == "zip") {
    args = insert_switch_if_absent(args, "-mem=AES256");
  } else {
    return std::unexpected(password_not_accepted_message(format));
  }
  // The placeholder goes after the encryption switch, because the first non-switch argument is
  // "--".
  return insert_password_placeholder(args);
}

std::expected<CompressArgs, AppFailure> compress_level_switches(
    std::string_view archive, const std::vector<std::string>& inputs, std::string_view format,
    const platform::SecretBuffer* password, std::optional<std::string_view> profile,
    std::optional<bool> solid) {
  // The profile is checked first, so an invalid profile is reported before any password error.
  auto selected = select_compress_profile(format, profile, solid);
  if (!selected) return std::unexpected(selected.error());
  auto args = compress_password_switches(archive, inputs, format, password);
  if (!args) return args;
  // Inserted before "--" after the placeholder; for a 7z normal solid request with a password: "a
  // -t7z -sccUTF-8 -spd -mhe=on -p -mx=5 -ms=on -- out in".
  if (auto level = compress_level_switch(*selected)) args = insert_level_switch(*args, *level);
  // False gives "-ms=off"; an absent value adds nothing.
  if (solid) args = insert_switch_if_absent(*args, *solid ? "-ms=on" : "-ms=off");
  return args;
}

CompressArgs insert_switch_if_absent(const CompressArgs& args, std::string_view switch_text) {
  // The key is the text before '=' ("-mmt=8" gives "-mmt"), or the whole text when there is no
  // '='.
  const std::string_view key = switch_text.substr(0, switch_text.find('='));
  for (const std::string& arg : args) {
    // A prefix match over every argument, including the archive and inputs after "--".
    if (arg.starts_with(key)) return args;
  }
  return insert_before_separator(args, switch_text);
}

CompressArgs insert_level_switch(const CompressArgs& args, std::string_view switch_text) {
  for (const std::string& arg : args) {
    // Whatever "-mx" switch arrives first stays. A profile's level therefore keeps the later
    // "-mx=0" store decision out.
    if (arg.size() > 2 && arg.starts_with("-mx")) return args;
  }
  return insert_before_separator(args, switch_text);
}

CompressArgs add_thread_switch(const CompressArgs& args, std::string_view format,
                               std::optional<uint32_t> processors) {
  // Zip only, and only when the count is known and above 8; for example, 16 processors give
  // "-mmt=8", while 8, or an unknown count, leave the list unchanged.
  if (format != "zip" || !processors || *processors <= 8) return args;
  return insert_switch_if_absent(args, "-mmt=8");
}

CompressArgs add_thread_switch(const CompressArgs& args, std::string_view format) {
  return add_thread_switch(args, format, platform::available_parallelism());
}

InputSample sample_single_input(const std::vector<fs::path>& inputs) {
  InputSample sample;
  // Zero or several inputs give kNoSample with size 0.
  if (inputs.size() != 1) return sample;
  // Follows links, so a link to a large file is sampled through its target.
  auto status = platform::stat_path(inputs.front().string(), platform::Symlinks::kFollow);
  if (!status || status->is_directory()) return sample;
  sample.size = static_cast<uint64_t>(status->size);
  // The size is kept even below 16 MiB, but the class stays kNoSample.
  if (sample.size < kSampleMinimumSize) return sample;
  auto fd = platform::open_regular_for_reading(inputs.front().string());
  if (!fd) return sample;
  // Fresh pages, not zero-filled first: the read writes them (a 4 MiB heap vector cost about
  // a thousand page faults and its zeroing before the first byte was read).
  std::vector<uint8_t, platform::PageAllocator<uint8_t>> bytes(kSampleLength);
  // Reads up to kSampleLength bytes and returns how many it got; a read failure keeps the size
  // without a class.
  auto read = platform::read_full(fd->get(), bytes);
  if (!read) return sample;
  // Shrinks to the bytes actually read. Fewer than 65536 bytes then classify as ordinary, never as
  // high entropy.
  bytes.resize(*read);
  sample.sample_class =
      is_high_entropy_sample(bytes) ? SampleClass::kHighEntropy : SampleClass::kOrdinary;
  return sample;
}

bool is_high_entropy_sample(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEntropyMinimumBytes) return false;
  std::array<uint64_t, 256> counts{};
  // Histogram of the 256 byte values.
  for (uint8_t byte : bytes) ++counts[byte];
  const auto n = static_cast<double>(bytes.size());
  double entropy = 0;
  for (uint64_t count : counts) {
    // Skipping empty bins avoids log2(0).
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    // H = -sum p*log2(p). Uniform random bytes approach 8 bits, while bytes split evenly between
    // two values give exactly 1 bit.
    entropy -= p * std::log2(p);
  }
  return entropy >= kHighEntropyBits;
}

CompressArgs store_switch_for_sample(const CompressArgs& args, std::string_view format,
                                     SampleClass sample_class) {
  // Only zip and 7z, only without "-ms=on", and only for high entropy; kNoSample and kOrdinary
  // leave the list unchanged.
  if ((format != "zip" && format != "7z") || has_argument(args, "-ms=on") ||
      sample_class != SampleClass::kHighEntropy) {
    return args;
  }
  // Uses insert_level_switch, so a level switch already there from the profile keeps precedence.
  return insert_level_switch(args, "-mx=0");
}

CompressArgs store_switch_for_incompressible(const CompressArgs& args,
                                             const std::vector<fs::path>& inputs,
                                             std::string_view format) {
  // Checked before sampling, so no file is read for other formats or solid requests.
  if ((format != "zip" && format != "7z") || has_argument(args, "-ms=on")) return args;
  return store_switch_for_sample(args, format, sample_single_input(inputs).sample_class);
}

bool needs_compress_list_file(const std::vector<std::string>& inputs) {
  size_t total = 0;
  for (const std::string& input : inputs) {
    // One input that cannot be a list-file line keeps every input on the command line.
    if (!seven_zip::fits_list_file_line(input)) return false;
    // Counts code points, not bytes; for example, 2000 one-character inputs give 2000 * 4 = 8000,
    // which reaches the threshold.
    total += text_units::code_point_count(input) + 3;
  }
  // An empty input list totals 0 and gives false.
  return total >= kListFileThreshold;
}

// Clearing the source makes its destructor's remove() see an empty folder_ and do nothing.
CompressListFile::CompressListFile(CompressListFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  other.folder_.clear();
  other.path_.clear();
}

CompressListFile& CompressListFile::operator=(CompressListFile&& other) noexcept {
  if (this != &other) {
    // The file and folder this object already owns are deleted before it takes the other's.
    remove();
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    other.folder_.clear();
    other.path_.clear();
  }
  return *this;
}

CompressListFile::~CompressListFile() { remove(); }

void CompressListFile::remove() noexcept {
  // Empty after a move or an earlier remove().
  if (folder_.empty()) return;
  // Deletes by name relative to the opened folder; every error is ignored.
  if (auto folder = platform::open_directory_path(folder_.string())) {
    (void)platform::unlink_at(folder->get(), path_.filename().string(), platform::Unlink::kFile);
  }
  // The folder is removed only after its file, through its parent.
  if (auto parent = platform::open_directory_path(folder_.parent_path().string())) {
    (void)platform::unlink_at(parent->get(), folder_.filename().string(),
                              platform::Unlink::kFolder);
  }
  // Clearing makes a second call a no-op.
  folder_.clear();
  path_.clear();
}

std::expected<CompressListFile, AppFailure> write_compress_list_file(
    const std::vector<std::string>& inputs) {
  // Every OS failure becomes ERR_INTERNAL with the prefix followed by the OS message.
  auto failure = [](const platform::OsError& error) {
    return std::unexpected(AppFailure{AppErrorCode::ERR_INTERNAL,
                                      std::string(kCompressListFailurePrefix) + error.message()});
  };
  auto folder = platform::make_private_temp_folder(platform::temporary_folder(), "orvanta-cmp-");
  if (!folder) return failure(folder.error());
  // The process id and the nanosecond clock make the name, e.g. "orvanta_cmp_12_345.txt".
  const std::string name = "orvanta_cmp_" + std::to_string(platform::current_process_id()) + "_" +
                           std::to_string(platform::unix_time_ns()) + ".txt";
  // Built before the file exists, so every later failure return destroys it and removes the
  // folder, plus the file if one was created.
  CompressListFile list(*folder, fs::path(*folder) / name);
  auto folder_fd = platform::open_directory_path(*folder);
  if (!folder_fd) return failure(folder_fd.error());
  // Exclusive create with mode 0600; an existing name fails instead of being opened.
  auto fd = platform::create_exclusive_at(folder_fd->get(), name, 0600);
  if (!fd) return failure(fd.error());
  std::string content;
  // Callers write a list file only after needs_compress_list_file said yes, so every input fits a
  // line.
  for (const std::string& input : inputs) content += seven_zip::list_file_line(input);
  auto written = platform::write_all_bytes(
      fd->get(), std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!written) return failure(written.error());
  return list;
}

std::expected<CompressArgs, AppFailure> use_compress_list_file(const CompressArgs& args,
                                                               std::string_view list_path) {
  auto separator = std::find(args.begin(), args.end(), "--");
  // Needs "--" followed by at least the archive.
  if (separator == args.end() || separator + 1 == args.end()) {
    return std::unexpected(kCompressListArgsMessage);
  }
  // Keeps the switches; "--" and the inputs are dropped.
  CompressArgs result(args.begin(), separator);
  // Tells 7zz that the list file is UTF-8.
  result.emplace_back("-scsUTF-8");
  result.push_back(*(separator + 1));
  // The result is "<switches> -scsUTF-8 <archive> @<list path>".
  result.push_back("@" + std::string(list_path));
  return result;
}

}  // namespace orvanta
