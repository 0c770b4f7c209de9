#include "codecs/native_runners.h"

#include <optional>
#include <utility>

#include "codecs/native_detect.h"
#include "codecs/native_messages.h"
#include "codecs/source_guard.h"
#include "codecs/stream_decode.h"
#include "codecs/tar_extract.h"
#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "observe/execution_stack.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "platform/stream_files.h"
#include "safefs/entry_names.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"

namespace orvanta {

namespace {

using Code = AppErrorCode;
namespace obs = observe;

AppFailure unsupported_format() { return {Code::ERR_UNSUPPORTED_FORMAT, "Orvanta: この原生形式には対応していません"}; }
AppFailure no_result() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: 原生処理を完了できませんでした"}; }
AppFailure ask_unresolved() {
  return {Code::ERR_INTERNAL, "Orvanta: 同名ファイルの処理方法を確認してから解凍してください"};
}
AppFailure selection_mismatch() {
  return {Code::ERR_INPUT_NOT_FOUND, "Orvanta: 選択された項目が圧縮ファイルの内容と一致しません"};
}
AppFailure staging_create_failed(const platform::OsError& error) {
  return app_failure_from_io("Orvanta: staging を作成できませんでした", error);
}

// What classify_entry_name is asked: an output name never ends with a separator.
constexpr bool kNoTrailingSeparator = false;

// A failed extraction, cancelled exactly when the failure is the native cancellation itself (another
// failure that merely carries the code ERR_CANCELLED does not count).
ExtractOutcome failed(AppFailure failure) {
  const bool cancelled = failure == native_cancelled();
  return ExtractFailed{std::move(failure), cancelled, {}, std::nullopt};
}

void report(const ProgressCallback& progress, uint8_t percent, uint32_t items) {
  if (progress) progress(percent, items);
}

// Releases the reservation when the job's body ends, however it ends.
class ReservationRelease {
 public:
  explicit ReservationRelease(uint64_t id) : id_(id) {}
  ~ReservationRelease() { release_reservation(id_); }
  ReservationRelease(const ReservationRelease&) = delete;
  ReservationRelease& operator=(const ReservationRelease&) = delete;

 private:
  uint64_t id_;
};

// The reserved-job form: reserve the paths, attach a cancellation flag, run the body with it and
// release the reservation at the body's end. A refusal is returned unchanged; a body that leaves
// no result gives the no-result failure.
template <typename Result, typename Body>
std::expected<Result, AppFailure> run_reserved(std::vector<std::filesystem::path> paths, Body&& body) {
  auto guard = acquire_reservation(std::move(paths));
  if (!guard) return std::unexpected(std::move(guard.error()));
  CancellationFlag flag;
  const uint64_t id = attach_child_to_reservation(std::move(*guard), flag);
  std::optional<Result> slot;
  {
    ReservationRelease release(id);
    slot = body(flag);
  }
  if (!slot) return std::unexpected(no_result());
  return std::move(*slot);
}

std::expected<NativeFormat, AppFailure> native_format_of(const std::filesystem::path& archive) {
  auto format = detect_native_format(archive);
  if (!format) return std::unexpected(unsupported_format());
  return *format;
}

std::optional<uint64_t> file_length(const std::filesystem::path& archive) {
  auto state = platform::item_state(archive.string(), platform::LinkMode::kFollow);
  if (!state) return std::nullopt;
  return state->size;
}

// Percent reports of the stream decoder, passed on to the engine layer's callback.
NativeProgress forward(const ProgressCallback& progress) {
  if (!progress) return {};
  return [&progress](uint32_t percent, uint64_t items) {
    progress(static_cast<uint8_t>(percent), static_cast<uint32_t>(items));
  };
}

// Creates `leaf` new in the staging folder, never through a link.
std::expected<platform::UniqueFd, platform::OsError> create_in_staging(const std::filesystem::path& staging,
                                                                      const std::string& leaf) {
  auto folder = platform::open_folder(staging.string());
  if (!folder) return std::unexpected(folder.error());
  return platform::create_exclusive_at(folder->get(), leaf, 0666);
}

// Decodes into staging; the result of step "decode" of the extraction.
std::expected<void, AppFailure> decode_into_staging(const std::filesystem::path& archive,
                                                    const NativeFormat& format,
                                                    const std::filesystem::path& staging,
                                                    const CancellationFlag& flag, uint64_t expected,
                                                    const ProgressCallback& progress) {
  if (format.codec == NativeCodec::kGzip) {
    return read_tar_gz_stream(archive, staging, flag, kNativeOutputCap, kTarGzMaxEntries);
  }
  const StreamProgress streamed{expected, forward(progress)};
  if (format.is_tar) {
    // Streamed from the decoder into the member loop: no decompressed copy of the whole tar is
    // written beside the members.
    return extract_tar_stream(archive, format.codec, staging, flag, streamed);
  }
  auto name = decompressed_file_name(archive, format);
  if (!name) return std::unexpected(name.error());
  // The name comes from outside: it must be a plain name of its own.
  if (classify_entry_name(*name, kNoTrailingSeparator) != EntryNameSafety::kPlain) {
    return fail({Code::ERR_DEST_UNSAFE, std::string(kOutputNameText)});
  }
  auto file = create_in_staging(staging, *name);
  if (!file) return std::unexpected(staging_create_failed(file.error()));
  FileSink sink(file->get());
  auto decoded = decompress_native_stream(archive, format.codec, sink, flag, streamed);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

// Removes the staging area after a `failed` run, where its name still leads to the folder made.
// The run's failure stays; a folder the removal left is named after it: where it stands, or, where
// someone renamed it (it was emptied there), where its descriptor shows it, never by its old name.
ExtractOutcome failed_and_removed(const StagingArea& staging, ExtractFailed failed) {
  if (remove_staging_area_made(staging)) return failed;
  if (auto left = staging_folder_moved_to(staging)) {
    push_residual_item(failed.residual_items, ResidualItem{*left, true});
  }
  return failed;
}

// What one native extraction works with, from its reservation to its commit.
struct NativeExtractContext {
  const std::filesystem::path& archive;
  const std::filesystem::path& destination;
  const NativeFormat& format;
  ExtractionConflictPolicy policy;
  bool destination_existed;
  const std::optional<ZoneIdentifierContent>& zone;
  const ProgressCallback& progress;
};

ExtractOutcome run_native_extract(const NativeExtractContext& context, const CancellationFlag& flag) {
  const NativeFormat& format = context.format;
  report(context.progress, 0, 0);
  uint64_t expected = 0;
  if (format.codec != NativeCodec::kGzip) {
    auto measured = measure_native_stream(context.archive, format, flag);
    if (!measured) return failed(measured.error());
    expected = *measured;
  }
  auto staging = create_engine_staging(context.destination.string());
  if (!staging) {
    // A folder made and not removed again, or another's found under its name, stays: it is named.
    ExtractOutcome outcome = failed(std::move(staging.error().failure));
    if (staging.error().created) {
      std::get<ExtractFailed>(outcome).residual_items.push_back(
          ResidualItem{*staging.error().created, false});
    }
    return outcome;
  }
  // Written and checked through the private folder's descriptor, never by its name.
  const std::filesystem::path staged = staging->items_reach();

  obs::ExecutionGuard engine = obs::enter_execution(obs::ExecutionPurpose::kEngine);
  obs::record_engine_selected(obs::TimingEngineKind::kNative, format.format_id, std::nullopt);
  obs::record_stage(obs::Stage::kEngineStarted);

  std::expected<void, AppFailure> done =
      decode_into_staging(context.archive, format, staged, flag, expected, context.progress);
  if (done && flag.is_cancelled()) done = fail(native_cancelled());
  if (done) obs::record_stage(obs::Stage::kEngineDataDone);

  const bool gzip = format.codec == NativeCodec::kGzip;
  const bool existed = context.destination_existed;
  if (done && (gzip ? existed : commit_may_replace_source(context.policy, existed))) {
    done = run_source_guard(context.archive, context.destination, staged, flag,
                            gzip ? kGuardMaxVisited : kGuardUnbounded);
  }

  if (!done) {
    return failed_and_removed(*staging, std::get<ExtractFailed>(failed(std::move(done.error()))));
  }

  obs::record_stage(obs::Stage::kCommitStarted);
  CommitOutcome committed =
      commit_staging(*staging, context.destination, context.policy, existed, context.zone);
  if (committed) {
    obs::record_stage(obs::Stage::kCommitDone);
    report(context.progress, 100, 1);
    return ExtractCompleted{
        .commit_report = std::move(*committed), .in_place = false, .processed_items = 1, .landed_paths = {}};
  }
  // The extraction's failure leaves for the engine layer here: the rollback's, else the cause.
  const CommitFailure& failure = committed.error();
  return failed_and_removed(
      *staging, ExtractFailed{.failure = failure.restore_message.value_or(failure.cause),
                              .cancelled = false,
                              .residual_items = residual_items_of(failure.residuals),
                              .commit_details = commit_details_of(failure),
                              .failed_at_cleanup = !failure.restore_message && failure.at_cleanup});
}

}  // namespace

std::expected<ArchiveProperties, AppFailure> native_inspect(const std::filesystem::path& archive) {
  using Result = std::expected<ArchiveProperties, AppFailure>;
  auto ran = run_reserved<Result>({}, [&](const CancellationFlag& flag) -> std::optional<Result> {
    auto format = native_format_of(archive);
    if (!format) return Result(std::unexpected(format.error()));
    auto unpacked = measure_native_stream(archive, *format, flag);
    if (!unpacked) return Result(std::unexpected(unpacked.error()));
    const std::optional<uint64_t> length = file_length(archive);
    ArchiveProperties properties;
    properties.physical_size = length;
    properties.unpacked_size_known = true;
    properties.unpacked_size = *unpacked;
    properties.packed_size_known = length.has_value();
    properties.packed_size = length.value_or(0);
    properties.update_ratio();
    properties.add_method(format->format_id);
    properties.archive_type = std::string(format->format_id);
    properties.file_count = 1;  // a tar counts as one file: its members are not counted
    properties.directory_count = 0;
    properties.encrypted = Tristate::kFalse;
    properties.solid = Tristate::kUnknown;
    properties.comment_present = Tristate::kUnknown;
    return properties;
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*ran);
}

std::expected<std::vector<ListingRecord>, AppFailure> native_list(const std::filesystem::path& archive) {
  using Result = std::expected<std::vector<ListingRecord>, AppFailure>;
  auto ran = run_reserved<Result>({}, [&](const CancellationFlag&) -> std::optional<Result> {
    auto format = native_format_of(archive);
    if (!format) return Result(std::unexpected(format.error()));
    // The listing comes from the name alone, but a file the user may not read is refused here as
    // every road that reads it refuses it.
    if (auto readable = platform::open_for_reading(archive.string()); !readable) {
      return Result(std::unexpected(app_failure_from_io(kArchiveUnreadableText, readable.error())));
    }
    auto name = decompressed_file_name(archive, *format);
    if (!name) return Result(std::unexpected(name.error()));
    return std::vector<ListingRecord>{ListingRecord{.path = std::move(*name),
                                                    .modified = "",
                                                    .size = 0,
                                                    .packed_size = file_length(archive).value_or(0),
                                                    .is_dir = false}};
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*ran);
}

std::expected<void, AppFailure> native_test(const std::filesystem::path& archive, const ProgressCallback& progress) {
  auto format = native_format_of(archive);
  if (!format) return std::unexpected(format.error());
  using Result = std::expected<void, AppFailure>;
  auto ran = run_reserved<Result>({}, [&](const CancellationFlag& flag) -> std::optional<Result> {
    obs::ExecutionGuard engine = obs::enter_execution(obs::ExecutionPurpose::kEngine);
    obs::record_engine_selected(obs::TimingEngineKind::kNative, format->format_id, std::nullopt);
    obs::record_stage(obs::Stage::kEngineStarted);
    report(progress, 0, 0);
    Result tested;
    if (format->codec == NativeCodec::kGzip) {
      tested = read_tar_gz_stream(archive, std::nullopt, flag, kNativeOutputCap, kTarGzMaxEntries);
    } else if (format->is_tar) {
      // Streamed into the member checks: no decompressed copy is written anywhere.
      tested = test_tar_stream(archive, format->codec, flag);
    } else {
      DiscardSink sink;
      auto decoded = decompress_native_stream(archive, format->codec, sink, flag);
      if (!decoded) tested = std::unexpected(decoded.error());
    }
    if (tested) {
      obs::record_stage(obs::Stage::kEngineDataDone);
      report(progress, 100, 1);
    }
    obs::exit_execution(std::move(engine));
    return tested;
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*ran);
}

ExtractOutcome native_extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              ExtractionConflictPolicy policy, const ProgressCallback& progress,
                              const std::optional<ZoneIdentifierContent>& zone) {
  if (policy == ExtractionConflictPolicy::kAsk) return failed(ask_unresolved());
  auto format = native_format_of(archive);
  if (!format) return failed(format.error());
  const bool destination_existed = platform::item_state(destination.string(), platform::LinkMode::kFollow).has_value();
  auto ran = run_reserved<ExtractOutcome>({destination}, [&](const CancellationFlag& flag) -> std::optional<ExtractOutcome> {
    return run_native_extract({archive, destination, *format, policy, destination_existed, zone, progress}, flag);
  });
  if (!ran) return failed(ran.error());
  return std::move(*ran);
}

ExtractOutcome native_extract_selected(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination,
                                       ExtractionConflictPolicy policy,
                                       const std::vector<std::string>& selected,
                                       const ProgressCallback& progress,
                                       const std::optional<ZoneIdentifierContent>& zone) {
  auto listing = native_list(archive);
  if (!listing) return failed(listing.error());
  if (selected.size() == 1 && listing->size() == 1 && selected.front() == listing->front().path) {
    return native_extract(archive, destination, policy, progress, zone);
  }
  return failed(selection_mismatch());
}

}  // namespace orvanta
