/*
 * Writes a single-file archive into a temporary ".part" file, guarded by a ".reserve" reservation
 * file beside the output. It then commits the archive under the output name by a rename that never
 * replaces an existing file. CompressTempOutput owns the reservation, both paths, the identity
 * recorded on the first verification and an armed flag. CompressTempAccess is what sets those
 * private fields. The sequence is: reserve, write (native zip writer or 7zz), verify the identity,
 * rename, then remove the reservation. Every failure path runs a retried removal and reports
 * residual items. compress_archive tries the native road for one large, ordinary zip input with
 * default options and falls back to 7zz when the writer reports the input too large.
 */
#include "engines/compress_output.h"

#include <chrono>
#include <thread>

#include "codecs/zip_writer.h"
#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "engines/compress_checks.h"
#include "engines/compress_run.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "safefs/file_identity.h"
#include "safefs/rename_no_replace.h"

namespace orvanta {

namespace fs = std::filesystem;

// Reaches the private members of CompressTempOutput for the functions in this file.
struct CompressTempAccess {
  static CompressTempOutput make(ReservationFile reservation, CompressTempNames names) {
    CompressTempOutput record;
    record.reservation_.emplace(std::move(reservation));
    record.part_path_ = std::move(names.part);
    record.reserve_path_ = std::move(names.reserve);
    // While armed, the destructor and move assignment each run one removal pass.
    record.armed_ = true;
    return record;
  }
  static std::optional<ReservationFile>& reservation(CompressTempOutput& r) { return r.reservation_; }
  static std::optional<FileIdentity>& identity(CompressTempOutput& r) { return r.part_identity_; }
  static void disarm(CompressTempOutput& r) { r.armed_ = false; }
};

namespace {

constexpr uint32_t kRemovalPasses = 5;
// The native road takes only single inputs from 16 MiB up to, but not including, 4 GiB (2^32
// bytes).
constexpr uint64_t kNativeMinimumSize = 16777216;
constexpr uint64_t kNativeLimit = 4294967296;

// Does not follow links, so a dangling link at the path still counts as existing.
bool exists_no_follow(const fs::path& path) {
  return platform::stat_path(path.string(), platform::Symlinks::kNoFollow).has_value();
}

void default_pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::expected<void, CompressFailed> cleanup_with_message(CompressTempOutput& record,
                                                         const AppFailure& message,
                                                         const CompressPause& pause) {
  // Verifying first records the part file's identity if it exists, so the removal can delete it by
  // identity.
  verify_compress_temp_output_if_present(record);
  CompressRemovalReport report = remove_compress_temp_output(record, pause);
  // Disarmed so the destructor does not try another pass.
  CompressTempAccess::disarm(record);
  // Success only when the last pass was clean and nothing was left behind; otherwise partial
  // follows whether any pass was unclean.
  if (report.clean && report.residual_items.empty()) return {};
  CompressFailed failure = compress_failure(message, report.any_pass_not_clean);
  failure.residual_items = std::move(report.residual_items);
  return std::unexpected(std::move(failure));
}

class ProgressAdapter final : public ZipProgressReporter {
 public:
  explicit ProgressAdapter(const ProgressCallback& callback) : callback_(callback) {}
  void report(uint32_t percent) override {
    // The writer's percent is passed as the first argument, with 0 as the second. The callback is
    // held by reference, so it must outlive the adapter.
    if (callback_) callback_(static_cast<uint8_t>(percent), 0);
  }

 private:
  const ProgressCallback& callback_;
};

// The name an input gets inside the archive, which is text; 7zz itself is handed every path as
// its bytes, the only spelling that names the item.
std::string input_text(const fs::path& path) { return platform::to_valid_utf8(path.string()); }

}  // namespace

CompressTempNames compress_temp_names(const fs::path& output, uint32_t process_id,
                                      uint64_t unix_nanos, uint32_t attempt) {
  // A bare file name gets "." as parent, and an empty file name gets "orvanta_out".
  const fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::string name = output.filename().empty() ? std::string("orvanta_out")
                                               : platform::to_valid_utf8(output.filename().string());
  const std::string id = std::to_string(process_id) + "-" + std::to_string(unix_nanos) + "-" +
                         std::to_string(attempt);
  // For example, "/a/b.zip" with process 12, time 345 and attempt 0 gives
  // "/a/b.zip.orvanta-12-345-0.part" and "/a/.b.zip.orvanta-12-345-0.reserve".
  return {parent / (name + ".orvanta-" + id + ".part"),
          parent / ("." + name + ".orvanta-" + id + ".reserve")};
}

CompressTempOutput::CompressTempOutput(CompressTempOutput&& other) noexcept
    : reservation_(std::move(other.reservation_)),
      part_path_(std::move(other.part_path_)),
      reserve_path_(std::move(other.reserve_path_)),
      part_identity_(std::move(other.part_identity_)),
      armed_(std::exchange(other.armed_, false)) {
  // Moving an optional leaves the source engaged, so both are reset explicitly. The source is also
  // disarmed, so its destructor touches nothing.
  other.reservation_.reset();
  other.part_identity_.reset();
}

CompressTempOutput& CompressTempOutput::operator=(CompressTempOutput&& other) noexcept {
  if (this != &other) {
    // The record being overwritten gets one removal pass first.
    if (armed_) (void)remove_compress_temp_output_once(*this);
    reservation_ = std::move(other.reservation_);
    other.reservation_.reset();
    part_path_ = std::move(other.part_path_);
    reserve_path_ = std::move(other.reserve_path_);
    part_identity_ = std::move(other.part_identity_);
    other.part_identity_.reset();
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

CompressTempOutput::~CompressTempOutput() {
  if (armed_) (void)remove_compress_temp_output_once(*this);
}

std::expected<CompressTempOutput, CompressFailed> reserve_compress_temp_output(
    const fs::path& output, uint32_t process_id, uint64_t unix_nanos) {
  // Attempts differ only in the attempt number in the names.
  for (uint32_t attempt = 0; attempt < kCompressTempAttempts; ++attempt) {
    CompressTempNames names = compress_temp_names(output, process_id, unix_nanos, attempt);
    // A name whose ".part" already exists, even as a link, is skipped.
    if (exists_no_follow(names.part)) continue;
    auto reservation = create_reservation_file(names.reserve);
    if (!reservation) {
      // An existing reservation name moves on to the next attempt; any other error stops the
      // search.
      if (reservation.error().kind() == platform::ErrorKind::kAlreadyExists) continue;
      return std::unexpected(
          compress_failure(app_failure_from_io(kCompressReservePrefix, reservation.error()), false));
    }
    if (exists_no_follow(names.part)) {
      // Someone took the ".part" name meanwhile: give the reservation back and move on.
      if (reservation->mark_for_delete()) continue;
      return std::unexpected(compress_failure(kCompressReserveUnsafeMessage, true));
    }
    return CompressTempAccess::make(std::move(*reservation), std::move(names));
  }
  // Every attempt found its names taken.
  return std::unexpected(compress_failure(kCompressReserveExhaustedMessage, false));
}

std::expected<FileIdentity, CompressFailed> verify_compress_temp_output(CompressTempOutput& record) {
  auto status = platform::stat_path(record.part_path().string(), platform::Symlinks::kNoFollow);
  if (!status) {
    return std::unexpected(
        compress_failure(app_failure_from_io(kCompressVerifyPrefix, status.error()), false));
  }
  // A link or folder at the ".part" path is refused before it is opened.
  if (status->is_symlink() || status->is_directory()) {
    return std::unexpected(compress_failure(kCompressVerifyUnsafeMessage, false));
  }
  auto pinned = open_pinned(record.part_path(), PinUse::kHold);
  if (!pinned) {
    return std::unexpected(
        compress_failure(app_failure_from_io(kCompressVerifyPrefix, pinned.error()), false));
  }
  // The identity of the opened file, compared with what later checks see.
  const FileIdentity identity = close_pinned_handle(std::move(*pinned));
  std::optional<FileIdentity>& known = CompressTempAccess::identity(record);
  // The first verification records the identity; every later one must match it.
  if (!known) {
    known = identity;
  } else if (*known != identity) {
    return std::unexpected(compress_failure(kCompressVerifyChangedMessage, false));
  }
  return identity;
}

void verify_compress_temp_output_if_present(CompressTempOutput& record) {
  // Without a ".part" file nothing is recorded; a failed verification is ignored here.
  if (exists_no_follow(record.part_path())) (void)verify_compress_temp_output(record);
}

CompressRemovalReport remove_compress_temp_output_once(CompressTempOutput& record) {
  CompressRemovalReport report;
  report.clean = true;
  std::optional<FileIdentity>& identity = CompressTempAccess::identity(record);
  // The ".part" file is deleted only when its identity is known; an unverified file is left alone.
  if (identity) {
    auto deleted = delete_if_identity_matches(record.part_path(), *identity);
    if (deleted && *deleted) {
      // Cleared so later passes do not try again.
      identity.reset();
    } else if (deleted) {
      // The verified file left its name without us: it lives on somewhere.
      report.clean = false;
      push_residual_item(report.residual_items, {record.part_path(), true});
    } else {
      report.clean = false;
      // The deleting call may name a file it left behind.
      if (deleted.error().residual) {
        push_residual_item(report.residual_items,
                           {deleted.error().residual->path, deleted.error().residual->is_moving_item});
      }
    }
  }
  std::optional<ReservationFile>& reservation = CompressTempAccess::reservation(record);
  if (reservation) {
    // The reservation is kept for the next pass when it cannot be marked for deletion.
    if (reservation->mark_for_delete()) {
      reservation.reset();
    } else {
      report.clean = false;
    }
  }
  report.any_pass_not_clean = !report.clean;
  return report;
}

CompressRemovalReport remove_compress_temp_output(CompressTempOutput& record,
                                                  const CompressPause& pause) {
  // Up to five passes with at most four pauses between them, 400 ms in total.
  static constexpr uint32_t kPauses[] = {40, 80, 120, 160};
  CompressRemovalReport total;
  for (uint32_t pass = 0; pass < kRemovalPasses; ++pass) {
    CompressRemovalReport once = remove_compress_temp_output_once(record);
    for (ResidualItem& item : once.residual_items) push_residual_item(total.residual_items, std::move(item));
    // clean reflects the last pass only, while any_pass_not_clean stays true once any pass failed.
    total.clean = once.clean;
    total.any_pass_not_clean = total.any_pass_not_clean || !once.clean;
    if (once.clean) break;
    // A caller's pause replaces the sleep; none follows the last pass.
    if (pass + 1 < kRemovalPasses) (pause ? pause : default_pause)(kPauses[pass]);
  }
  return total;
}

std::expected<void, CompressFailed> cleanup_compress_temp_output(CompressTempOutput& record,
                                                                 const CompressPause& pause) {
  return cleanup_with_message(record, kCompressCleanupMessage, pause);
}

std::expected<void, CompressFailed> cleanup_before_fallback(CompressTempOutput& record,
                                                            const CompressPause& pause) {
  return cleanup_with_message(record, kCompressFallbackCleanupMessage, pause);
}

CompressFailed cleanup_and_merge(CompressTempOutput& record, CompressFailed failure) {
  auto cleaned = cleanup_compress_temp_output(record);
  // A failed clean-up joins the given failure as its second line.
  if (cleaned) return failure;
  return merge_compress_failures(std::move(failure), cleaned.error());
}

std::expected<FileIdentity, CompressFailed> commit_compress_output(CompressTempOutput& record,
                                                                   const fs::path& output) {
  if (auto context = observe::current_execution()) {
    observe::record_stage_for(*context, observe::Stage::kCommitStarted);
  }
  // A file changed or replaced since the first verification is refused before renaming, and the
  // temporary output is cleaned up.
  auto verified = verify_compress_temp_output(record);
  if (!verified) {
    CompressFailed failure = verified.error();
    if (auto cleaned = cleanup_compress_temp_output(record); !cleaned) {
      return std::unexpected(merge_compress_failures(std::move(failure), cleaned.error()));
    }
    return std::unexpected(std::move(failure));
  }
  // The rename is tied to the verified identity and never replaces an existing output.
  auto renamed = rename_no_replace(record.part_path(), output, *verified);
  if (renamed) {
    // Cleared first, so the removal that follows never deletes the committed output; only the
    // reservation is left to remove.
    CompressTempAccess::identity(record).reset();
    const FileIdentity committed = close_pinned_handle(std::move(*renamed));
    CompressRemovalReport report = remove_compress_temp_output(record);
    CompressTempAccess::disarm(record);
    // The output is already in place, yet a leftover reservation still makes this a failure.
    if (!report.clean || !report.residual_items.empty()) {
      CompressFailed failure =
          compress_failure(kCompressAfterRenameMessage, report.any_pass_not_clean);
      failure.residual_items = std::move(report.residual_items);
      return std::unexpected(std::move(failure));
    }
    observe::record_stage(observe::Stage::kCommitDone);
    return committed;
  }
  const OwnedPathOutcome& outcome = renamed.error();
  CompressFailed failure;
  switch (outcome.kind) {
    case OwnedPathKind::TargetOccupied:
      // Nothing was moved, so the failure is not partial.
      failure = compress_failure(kCompressRenameOccupiedMessage, false);
      break;
    case OwnedPathKind::Failed:
      failure = compress_failure(kCompressRenameResidualMessage, true);
      break;
    case OwnedPathKind::Io:
      failure = compress_failure(
          outcome.error ? app_failure_from_io(kCompressRenamePrefix, *outcome.error)
                        : kCompressRenameFailedMessage,
          true);
      break;
    case OwnedPathKind::Unsupported:
      // A volume that cannot move without the risk of replacing (no renameat2 flags, no hard
      // links) is no safe place for the output.
      failure = compress_failure(
          AppFailure{AppErrorCode::ERR_DEST_UNSAFE, kCompressRenameFailedMessage.text}, true);
      break;
    default:
      failure = compress_failure(kCompressRenameFailedMessage, true);
      break;
  }
  if (outcome.residual) {
    failure.add_residual({outcome.residual->path, outcome.residual->is_moving_item});
    // That file must no longer be touched by the clean-up.
    CompressTempAccess::identity(record).reset();
  }
  // The clean-up runs for every rename failure, and its failure is joined as a second line.
  if (auto cleaned = cleanup_compress_temp_output(record); !cleaned) {
    return std::unexpected(merge_compress_failures(std::move(failure), cleaned.error()));
  }
  return std::unexpected(std::move(failure));
}

CompressFailed merge_compress_failures(CompressFailed first, const CompressFailed& second) {
  // The first failure's message stays on the first line.
  first.failure = join_failure_lines(first.failure, second.failure);
  for (const ResidualItem& item : second.residual_items) first.add_residual(item);
  first.partial = first.partial || second.partial;
  return first;
}

AppFailure join_failure_lines(const AppFailure& first, const AppFailure& second) {
  // The joined failure takes the second failure's code, and it is untagged when the second shows
  // no tag.
  std::string text = first.message() + "\n" + second.text;
  if (!second.shows_tag) return AppFailure::untagged(std::move(text));
  return AppFailure{second.code, std::move(text)};
}

CompressFailed compress_failure(AppFailure failure, bool partial) {
  CompressFailed result;
  result.failure = std::move(failure);
  result.partial = partial;
  return result;
}

CompressFailed failure_with_residual(AppFailure failure, ResidualItem item) {
  // Always partial, with the given item as its one residual.
  CompressFailed result = compress_failure(std::move(failure), true);
  result.residual_items.push_back(std::move(item));
  return result;
}

namespace {

struct NativeRoadResult {
  std::optional<std::expected<void, CompressFailed>> done;  // nothing: fall back to 7zz
};

NativeRoadResult native_zip_road(const CompressRequest& request) {
  const fs::path& input = request.inputs.front();
  // An input with no file name has no entry name.
  if (input.filename().empty()) {
    return {std::unexpected(compress_failure(kCompressEntryNameMessage, false))};
  }
  const std::string entry_name = input_text(input.filename());
  // Reserved before the path check, so the ".part" name exists for the writer.
  auto record = reserve_compress_temp_output(request.output, platform::current_process_id(),
                                             platform::unix_time_ns());
  if (!record) return {std::unexpected(record.error())};
  if (auto checked = check_compress_paths(request.output, request.inputs); !checked) {
    return {std::unexpected(cleanup_and_merge(*record, compress_failure(checked.error(), false)))};
  }
  const CancellationFlag cancel;
  // Holds the output path while writing and ties the cancellation flag to that hold.
  auto guard = acquire_reservation({request.output});
  if (!guard) {
    return {std::unexpected(cleanup_and_merge(*record, compress_failure(guard.error(), false)))};
  }
  const uint64_t reservation = attach_child_to_reservation(std::move(*guard), cancel);

  observe::ExecutionGuard engine = observe::enter_execution(observe::ExecutionPurpose::kEngine);
  observe::record_engine_selected(observe::TimingEngineKind::kNative, "zip", std::nullopt);
  observe::record_stage(observe::Stage::kEngineStarted);
  ProgressAdapter progress(request.progress);
  // Writes the single entry into the ".part" file with the default level and chunk size, using the
  // available processors or the default worker count.
  const ZipWriteOutcome outcome = write_single_entry_zip(
      input, entry_name, record->part_path(), kZipDefaultLevel,
      platform::available_parallelism().value_or(kZipDefaultWorkers), kZipDefaultChunkSize,
      cancel, progress);

  // Decided exactly once, while the output path is still reserved.
  NativeRoadResult result;
  // Cancellation, from the reservation or from the writer, is checked before any other outcome.
  if (reservation_cancel_requested(reservation) || outcome.status == ZipWriteStatus::kCancelled) {
    result.done = std::unexpected(cleanup_and_merge(
        *record, compress_failure(kCompressNativeCancelledMessage, false)));
  } else if (outcome.status == ZipWriteStatus::kTooLarge) {
    // Too large: after a successful clean-up, done stays empty and the caller falls back to 7zz; a
    // failed clean-up ends without falling back.
    if (auto cleaned = cleanup_before_fallback(*record); !cleaned) {
      result.done = std::unexpected(cleaned.error());
    } else {
      observe::record_stage(observe::Stage::kCleanupDone);
    }
  } else if (outcome.status == ZipWriteStatus::kWritten) {
    observe::record_stage(observe::Stage::kEngineDataDone);
    // The commit also runs while the output is still reserved.
    auto committed = commit_compress_output(*record, request.output);
    if (committed) {
      result.done = std::expected<void, CompressFailed>{};
    } else {
      result.done = std::unexpected(committed.error());
    }
  } else {
    // Every other writer outcome is a native failure, after clean-up.
    result.done = std::unexpected(cleanup_and_merge(
        *record, compress_failure(kCompressNativeFailedMessage, false)));
  }
  release_reservation(reservation);
  observe::exit_execution(std::move(engine));
  return result;
}

std::expected<void, CompressFailed> seven_zip_road(const CompressRequest& request,
                                                   const std::vector<std::string>& inputs,
                                                   SampleClass sample_class,
                                                   const SevenZipCompressRunner& run_7zz) {
  auto reserved = reserve_compress_temp_output(request.output, platform::current_process_id(),
                                               platform::unix_time_ns());
  if (!reserved) return std::unexpected(reserved.error());
  // Optional so the finish step can take the record exactly once.
  std::optional<CompressTempOutput> record_holder(std::move(*reserved));

  auto args = compress_level_switches(record_holder->part_path().string(), inputs,
                                      request.format, request.password, request.profile,
                                      request.solid);
  if (!args) return std::unexpected(cleanup_and_merge(*record_holder, compress_failure(args.error(), false)));
  // Reuses the sample taken by compress_archive instead of reading the input again.
  CompressArgs command = store_switch_for_sample(*args, request.format, sample_class);
  command = add_thread_switch(command, request.format);
  std::optional<CompressListFile> list;
  if (needs_compress_list_file(inputs)) {
    auto written = write_compress_list_file(inputs);
    if (!written) {
      return std::unexpected(cleanup_and_merge(*record_holder, compress_failure(written.error(), false)));
    }
    list.emplace(std::move(*written));
    auto listed = use_compress_list_file(command, list->path().string());
    if (!listed) {
      return std::unexpected(cleanup_and_merge(*record_holder, compress_failure(listed.error(), false)));
    }
    command = std::move(*listed);
  }
  // Paths are checked again right before the run.
  if (auto checked = check_compress_paths(request.output, request.inputs); !checked) {
    return std::unexpected(cleanup_and_merge(*record_holder, compress_failure(checked.error(), false)));
  }

  std::optional<std::expected<FileIdentity, CompressFailed>> result_holder;
  // Captures by reference and runs while the output is reserved. A failed run cleans up, storing a
  // result only when the clean-up fails; a finished one commits.
  const FinishStep finish = [&](bool failed) {
    if (!record_holder) return;
    CompressTempOutput record = std::move(*record_holder);
    record_holder.reset();
    if (failed) {
      if (auto cleaned = cleanup_compress_temp_output(record); !cleaned) {
        result_holder = std::unexpected(cleaned.error());
      }
    } else {
      result_holder = commit_compress_output(record, request.output);
    }
  };
  auto run = run_7zz(request.program, command, request.password, {request.output}, request.progress, finish);
  if (!run) {
    // A failure keeps its classified message (disk full, access denied, cancelled), password or not.
    const AppFailure& message = run.error().failure;
    // The finish step's clean-up failure keeps its residuals, with the run's message as its first
    // line.
    if (result_holder && !*result_holder) {
      CompressFailed merged = result_holder->error();
      merged.failure = join_failure_lines(message, merged.failure);
      return std::unexpected(std::move(merged));
    }
    // The finish step never ran, so the temporary output is still held and is cleaned up here.
    if (record_holder) {
      return std::unexpected(cleanup_and_merge(*record_holder, compress_failure(message, false)));
    }
    return std::unexpected(compress_failure(message, false));
  }
  if (!result_holder) {
    // The record, still armed in the holder, gets one removal pass when the function returns.
    return std::unexpected(compress_failure(kCompressNoCommitResultMessage, false));
  }
  if (!*result_holder) return std::unexpected(result_holder->error());
  // A run with warnings may have archived nothing at all: such an archive is not kept.
  auto entries = verify_compressed_entries(request.program, request.output, request.format,
                                           request.password, **result_holder, run->exit_code);
  if (!entries) return entries;
  // Nor one that lacks an input 7zz could not read.
  return refuse_archive_with_warnings(request.output, **result_holder, run->input_missed);
}

}  // namespace

std::expected<void, CompressFailed> compress_archive(const CompressRequest& request,
                                                     const SevenZipCompressRunner& run_7zz) {
  // Request checks, then the profile, before anything is written.
  if (auto valid = validate_compress_request(request.output, request.inputs, request.format,
                                             request.password);
      !valid) {
    return std::unexpected(compress_failure(valid.error(), false));
  }
  auto profile = select_compress_profile(
      request.format,
      request.profile ? std::optional<std::string_view>(*request.profile) : std::nullopt,
      request.solid);
  if (!profile) return std::unexpected(compress_failure(profile.error(), false));
  std::vector<std::string> inputs;
  for (const fs::path& input : request.inputs) inputs.push_back(input.string());

  InputSample sample;
  // Only zip and 7z are sampled; other formats keep kNoSample, which rules out the native road and
  // the store switch.
  if (request.format == "zip" || request.format == "7z") sample = sample_single_input(request.inputs);
  // For example, an ordinary 100 MiB zip input with no password, the auto profile and no solid
  // request takes the native road, while a 5 GiB one goes to 7zz.
  const bool native = sample.sample_class == SampleClass::kOrdinary && request.password == nullptr &&
                      *profile == CompressProfile::kAuto && request.format == "zip" &&
                      request.solid != std::optional<bool>(true) &&
                      sample.size >= kNativeMinimumSize && sample.size < kNativeLimit;
  std::optional<observe::ExecutionGuard> fallback;
  if (native) {
    NativeRoadResult road = native_zip_road(request);
    // A decided native result is final, whether success or failure.
    if (road.done) return *road.done;
    // The guard stays in scope for the 7zz road that follows, under the fallback purpose.
    fallback.emplace(observe::enter_execution(observe::ExecutionPurpose::kFallback));
  }
  return seven_zip_road(request, inputs, sample.sample_class, run_7zz);
}

}  // namespace orvanta
