// Temporary outputs of a compression and the single-output road.
//
// Nothing is written under the output's own name until the archive is complete: the writer fills
// "<name>.orvanta-<pid>-<nanos>-<attempt>.part" beside the output, whose name is held by a
// companion ".<name>.orvanta-<id>.reserve" file created new (never through a link), and the commit
// renames the verified ".part" onto the output name without replacing anything. Every road removes
// what it created, by identity, and lists what it could not remove as residual items.
//
// `compress_archive` writes one archive: one regular file of 16 MiB up to 4 GiB compressed to ZIP
// with default settings goes to the native single-entry ZIP writer first (and to 7zz when the
// writer reports that the result would not fit a classic ZIP); everything else goes to 7zz.
//
// A `CompressTempOutput` belongs to one road and is not shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "engine_common/engine_records.h"
#include "engines/compress_command.h"
#include "platform/file_identity.h"
#include "platform/secret_buffer.h"
#include "safefs/file_primitives.h"

namespace orvanta {

inline const AppFailure kCompressEntryNameMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮する項目の名前を解決できませんでした"};
inline constexpr std::string_view kCompressReservePrefix = "Orvanta: 圧縮の一時出力を準備できませんでした";
inline const AppFailure kCompressReserveUnsafeMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮の一時出力を安全に準備できませんでした"};
inline const AppFailure kCompressReserveExhaustedMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 一意な圧縮の一時出力を準備できませんでした"};
inline constexpr std::string_view kCompressVerifyPrefix = "Orvanta: 圧縮の一時出力を確認できませんでした";
inline const AppFailure kCompressVerifyUnsafeMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮の一時出力を安全に確認できませんでした"};
inline const AppFailure kCompressVerifyChangedMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮の一時出力が作成中に変更されました"};
inline const AppFailure kCompressCleanupMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮の一時ファイルを完全に後始末できませんでした"};
inline const AppFailure kCompressFallbackCleanupMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮方式を切り替える前に一時出力を完全に後始末できませんでした"};
inline const AppFailure kCompressAfterRenameMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 出力ファイルの確定後に補助ファイルを完全に後始末できませんでした"};
inline const AppFailure kCompressRenameOccupiedMessage{AppErrorCode::ERR_DEST_EXISTS,
    "Orvanta: 出力ファイルの確定に失敗しました。同名ファイルが作成されていないか確認してください"};
inline const AppFailure kCompressRenameResidualMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 出力ファイルの確定に失敗し、一時出力が残留している可能性があります"};
inline constexpr std::string_view kCompressRenamePrefix = "Orvanta: 出力ファイルの確定に失敗しました";
inline const AppFailure kCompressRenameFailedMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 出力ファイルの確定に失敗しました"};
inline const AppFailure kCompressNativeCancelledMessage{AppErrorCode::ERR_CANCELLED,
    "Orvanta: 処理をキャンセルしました"};
inline const AppFailure kCompressNativeFailedMessage{AppErrorCode::ERR_ENGINE_FAILED,
    "Orvanta: 圧縮の処理に失敗しました"};
// A 7zz run that could not read every input: the same words as a failed native write.
inline const AppFailure kCompressInputsMissedMessage = kCompressNativeFailedMessage;
inline const AppFailure kCompressNoCommitResultMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 圧縮の出力確定結果を取得できませんでした"};

inline constexpr uint32_t kCompressTempAttempts = 100;

// The names of attempt `attempt`: the ".part" and ".reserve" paths beside `output`.
struct CompressTempNames {
  std::filesystem::path part;
  std::filesystem::path reserve;
};
CompressTempNames compress_temp_names(const std::filesystem::path& output, uint32_t process_id,
                                      uint64_t unix_nanos, uint32_t attempt);

// The record of one temporary output. Dropping it while armed makes one quiet removal pass; the
// reservation file is removed when its handle goes.
class CompressTempOutput {
 public:
  CompressTempOutput(CompressTempOutput&& other) noexcept;
  CompressTempOutput& operator=(CompressTempOutput&& other) noexcept;
  CompressTempOutput(const CompressTempOutput&) = delete;
  CompressTempOutput& operator=(const CompressTempOutput&) = delete;
  ~CompressTempOutput();

  const std::filesystem::path& part_path() const { return part_path_; }
  const std::filesystem::path& reserve_path() const { return reserve_path_; }
  const std::optional<FileIdentity>& part_identity() const { return part_identity_; }
  bool armed() const { return armed_; }
  bool holds_reservation() const { return reservation_.has_value(); }

 private:
  CompressTempOutput() = default;
  friend struct CompressTempAccess;

  std::optional<ReservationFile> reservation_;
  std::filesystem::path part_path_;
  std::filesystem::path reserve_path_;
  std::optional<FileIdentity> part_identity_;
  bool armed_ = false;
};

// What a removal left behind.
struct CompressRemovalReport {
  std::vector<ResidualItem> residual_items;
  bool clean = false;
  bool any_pass_not_clean = false;
};

// Lets a test pause differently between removal passes (the passes wait 40, 80, 120, 160 ms).
using CompressPause = std::function<void(uint32_t milliseconds)>;

std::expected<CompressTempOutput, CompressFailed> reserve_compress_temp_output(
    const std::filesystem::path& output, uint32_t process_id, uint64_t unix_nanos);
std::expected<FileIdentity, CompressFailed> verify_compress_temp_output(CompressTempOutput& record);
void verify_compress_temp_output_if_present(CompressTempOutput& record);
CompressRemovalReport remove_compress_temp_output_once(CompressTempOutput& record);
CompressRemovalReport remove_compress_temp_output(CompressTempOutput& record,
                                                  const CompressPause& pause = {});
std::expected<void, CompressFailed> cleanup_compress_temp_output(CompressTempOutput& record,
                                                                 const CompressPause& pause = {});
std::expected<void, CompressFailed> cleanup_before_fallback(CompressTempOutput& record,
                                                            const CompressPause& pause = {});
CompressFailed cleanup_and_merge(CompressTempOutput& record, CompressFailed failure);
std::expected<FileIdentity, CompressFailed> commit_compress_output(
    CompressTempOutput& record, const std::filesystem::path& output);

CompressFailed merge_compress_failures(CompressFailed first, const CompressFailed& second);
// The two failures shown as one, on two lines; the second's code stands for both.
AppFailure join_failure_lines(const AppFailure& first, const AppFailure& second);
CompressFailed compress_failure(AppFailure failure, bool partial);
CompressFailed failure_with_residual(AppFailure failure, ResidualItem item);

// How 7zz is run for a compression: reserve `reserve`, run the arguments (a bare "-p" stands for
// the password, handed over from secret memory), call `finish(failed)` once the child has ended
// and before the reservation is released. Success carries the exit code (0 or 1); failure the
// engine's failure.
struct SevenZipCompressRunResult {
  int exit_code = 0;
  // 7zz could not read an input, so that the archive lacks it: a file or folder its scan could
  // not read (another account's folder), or one it had found but could not open when its turn
  // came (it vanished, or was locked or unreadable). A link that leads nowhere does not count.
  bool input_missed = false;
};
using FinishStep = std::function<void(bool failed)>;
using SevenZipCompressRunner = std::function<std::expected<SevenZipCompressRunResult, EngineFailure>(
    const std::filesystem::path& program, const CompressArgs& args,
    const platform::SecretBuffer* password, const std::vector<std::filesystem::path>& reserve, const ProgressCallback& progress,
    const FinishStep& finish)>;

// The request of one compression.
struct CompressRequest {
  std::filesystem::path program;  // 7zz
  std::filesystem::path output;
  std::vector<std::filesystem::path> inputs;
  std::string format;
  const platform::SecretBuffer* password = nullptr;
  std::optional<std::string> profile;
  std::optional<bool> solid;
  ProgressCallback progress;
};

// The single-output road; `run_7zz` runs 7zz.
std::expected<void, CompressFailed> compress_archive(const CompressRequest& request,
                                                     const SevenZipCompressRunner& run_7zz);

}  // namespace orvanta
