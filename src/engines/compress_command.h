// The 7zz argument list of a compression.
//
// From the format, the compression profile, the solid option and the password of a request this
// builds the list "a -t<format> -sccUTF-8 [-mcu] [encryption] [-p<password>] [level] [solid] --
// <archive> <inputs...>", adds the two switches the program decides itself (a thread cap for ZIP on
// machines with more than eight processors, and storing for an incompressible single input), and
// moves a long list of inputs into a list file. All but the sampling and the list file are pure
// transformations of argument lists. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "platform/secret_buffer.h"

namespace orvanta {

using CompressArgs = std::vector<std::string>;

enum class CompressProfile : uint8_t {
  kAuto = 0,
  kStore = 1,
  kFastest = 2,
  kFast = 3,
  kNormal = 4,
  kMaximum = 5,
  kUltra = 6,
};

// "auto", "store", "fastest", "fast", "normal", "maximum", "ultra".
std::string_view compress_profile_name(CompressProfile profile);
// The level switch: none for auto, "-mx=0", "-mx=1", "-mx=3", "-mx=5", "-mx=7", "-mx=9".
std::optional<std::string_view> compress_level_switch(CompressProfile profile);

inline const AppFailure kCompressProfileInvalidMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮レベルの指定が正しくありません"};
inline const AppFailure kCompressStoreSolidMessage{AppErrorCode::ERR_CREATE_NOT_SUPPORTED,
    "Orvanta: 無圧縮ではソリッド圧縮を同時に使用できません"};
inline const AppFailure kCompressListArgsMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮引数の組み立てに失敗しました"};
inline constexpr std::string_view kCompressListFailurePrefix = "Orvanta: 圧縮リストの作成に失敗しました: ";
inline const AppFailure kCompressNothingArchivedMessage{AppErrorCode::ERR_ACCESS_DENIED,
    "Orvanta: 圧縮できるファイルがありませんでした。ファイルが他のアプリで使用中でないか確認してください"};

// "Orvanta: {format} 形式ではこの圧縮レベルを使用できません [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure profile_not_allowed_message(std::string_view format);
// "Orvanta: {format} 形式はソリッド圧縮に対応していません [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure solid_not_accepted_message(std::string_view format);

// The profile of a request (no text means auto), checked against the format's catalogue row.
std::expected<CompressProfile, AppFailure> select_compress_profile(
    std::string_view format, std::optional<std::string_view> profile, std::optional<bool> solid);

// "a", "-t<format>", "-sccUTF-8", "-spd", "-mcu" (zip only), "--", archive, inputs.
CompressArgs base_compress_args(std::string_view archive, const std::vector<std::string>& inputs,
                                std::string_view format);

// The place of the password switch: a bare "-p", inserted before the first argument after the
// command word that is empty, "--" or not a switch (appended when there is none). The password
// itself never enters an argument list: the runner hands it to 7zz from secret memory.
inline constexpr std::string_view kPasswordSwitchPlaceholder = "-p";
CompressArgs insert_password_placeholder(const CompressArgs& args);

// The base list with the encryption switch ("-mhe=on" for 7z, "-mem=AES256" for zip) and the
// password switch's place; without a password the base list.
std::expected<CompressArgs, AppFailure> compress_password_switches(
    std::string_view archive, const std::vector<std::string>& inputs, std::string_view format,
    const platform::SecretBuffer* password);

// The password list with the profile's level switch and the solid switch.
std::expected<CompressArgs, AppFailure> compress_level_switches(
    std::string_view archive, const std::vector<std::string>& inputs, std::string_view format,
    const platform::SecretBuffer* password, std::optional<std::string_view> profile,
    std::optional<bool> solid);

// Inserts `switch_text` before the first "--" (or appends it) unless an argument already begins
// with its key (the text before its first '=').
CompressArgs insert_switch_if_absent(const CompressArgs& args, std::string_view switch_text);
// Inserts a level switch unless an argument longer than two bytes begins with "-mx".
CompressArgs insert_level_switch(const CompressArgs& args, std::string_view switch_text);
// "-mmt=8" for zip when the machine has more than eight processors (`processors`, nothing when
// unknown).
CompressArgs add_thread_switch(const CompressArgs& args, std::string_view format,
                               std::optional<uint32_t> processors);
CompressArgs add_thread_switch(const CompressArgs& args, std::string_view format);

// How a single input looks before compressing it.
enum class SampleClass : uint8_t { kNoSample, kOrdinary, kHighEntropy };
struct InputSample {
  uint64_t size = 0;
  SampleClass sample_class = SampleClass::kNoSample;
};

inline constexpr uint64_t kSampleMinimumSize = 16777216;  // 16 MiB
inline constexpr size_t kSampleLength = 4194304;          // 4 MiB

// Reads the first 4 MiB of the request's single input when it is a file of at least 16 MiB.
InputSample sample_single_input(const std::vector<std::filesystem::path>& inputs);
// Shannon entropy of the byte values of at least 65536 bytes, 7.95 bits or more.
bool is_high_entropy_sample(std::span<const uint8_t> bytes);

// "-mx=0" for zip and 7z when the sample is high entropy and no "-ms=on" is given.
CompressArgs store_switch_for_sample(const CompressArgs& args, std::string_view format,
                                     SampleClass sample_class);
// The same, taking the sample itself.
CompressArgs store_switch_for_incompressible(const CompressArgs& args,
                                             const std::vector<std::filesystem::path>& inputs,
                                             std::string_view format);

// Whether the inputs go to a list file: their characters plus 3 each add up to 8000 or more, and
// each fits a list-file line (seven_zip::fits_list_file_line; other inputs stay on the command
// line, however long).
bool needs_compress_list_file(const std::vector<std::string>& inputs);

// The list file of one run: "orvanta_cmp_{pid}_{nanos}.txt" holding each input inside double
// quotes and a line feed (every input must fit a list-file line, see seven_zip_interface.h),
// created new (0600, never through a link) inside a private folder of the user's temporary folder,
// so that no other user can read the names or plant the file. Dropping it deletes both, errors
// ignored.
class CompressListFile {
 public:
  CompressListFile(CompressListFile&& other) noexcept;
  CompressListFile& operator=(CompressListFile&& other) noexcept;
  CompressListFile(const CompressListFile&) = delete;
  CompressListFile& operator=(const CompressListFile&) = delete;
  ~CompressListFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<CompressListFile, AppFailure> write_compress_list_file(
      const std::vector<std::string>& inputs);
  CompressListFile(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

std::expected<CompressListFile, AppFailure> write_compress_list_file(
    const std::vector<std::string>& inputs);
// The switches before "--", "-scsUTF-8", the archive, "@" and the list path.
std::expected<CompressArgs, AppFailure> use_compress_list_file(const CompressArgs& args,
                                                                std::string_view list_path);

}  // namespace orvanta
