/*
 * Creates an archive as one file or, when a volume size is given, as a set of volumes. The split
 * road validates the request, stages temporary volumes and builds the 7zz list, adding a volume
 * switch, the store and thread switches and a possible list file. It checks the paths again and
 * runs 7zz. A finish step runs while the output is reserved: it commits the volumes or removes
 * them. split_road and that step share outputs_holder and result_holder by reference. Whoever
 * takes the outputs empties the holder, so commit or removal happens once. The two holders then
 * decide the CompressResult.
 */
#include "engines/compress_entry.h"

#include "engines/compress_checks.h"
#include "engines/compress_command.h"
#include "engines/compress_run.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "safefs/volume_names.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

std::vector<ResidualItem> residuals_of(const VolumeOutputFailure& failure) {
  std::vector<ResidualItem> items;
  // Every residual volume path is recorded as a moving item.
  for (const fs::path& path : failure.residuals) push_residual_item(items, {path, true});
  return items;
}

CompressFailed failed_from_volume(const VolumeOutputFailure& failure) {
  CompressFailed result = compress_failure(failure.message, false);
  result.residual_items = residuals_of(failure);
  // Partial when the failure says residuals may exist or when any residual was listed.
  result.partial = failure.residual_possible || !result.residual_items.empty();
  return result;
}

// The request's own checks, its profile and its volume size, before anything is written.
std::expected<void, AppFailure> validate_split_road(const CompressRequest& request,
                                                    const std::string& volume_size) {
  // Request checks, then profile, then volume size; the first failure is returned.
  if (auto valid = validate_compress_request(request.output, request.inputs, request.format,
                                             request.password);
      !valid) {
    return valid;
  }
  auto profile = select_compress_profile(
      request.format,
      request.profile ? std::optional<std::string_view>(*request.profile) : std::nullopt,
      request.solid);
  if (!profile) return std::unexpected(profile.error());
  if (auto split = validate_split_request(request.output, request.format, volume_size); !split) {
    return std::unexpected(split.error());
  }
  return {};
}

using VolumeCommitResult = std::expected<VolumeCommit, VolumeOutputFailure>;

// The step 7zz's run ends with, while the output is still reserved: a failed run removes the
// temporary volumes (keeping a failure of that in `result_holder`), a finished one commits them;
// either takes the volumes out of `outputs_holder`.
FinishStep volume_finish_step(std::optional<VolumeTempOutputs>& outputs_holder,
                              std::optional<VolumeCommitResult>& result_holder) {
  // Captures both holders by reference, so they must outlive the run; they are locals of
  // split_road.
  return [&outputs_holder, &result_holder](bool failed) {
    // An empty holder means the outputs were already taken, so a second call does nothing.
    if (!outputs_holder) return;
    VolumeTempOutputs outputs = std::move(*outputs_holder);
    outputs_holder.reset();
    if (failed) {
      // A successful removal leaves result_holder empty; only a removal failure is stored.
      if (auto finished = finish_volume_temp_outputs(std::move(outputs)); !finished) {
        result_holder = std::unexpected(finished.error());
      }
      return;
    }
    if (auto context = observe::current_execution()) {
      observe::record_stage_for(*context, observe::Stage::kCommitStarted);
    }
    // Stored on both commit outcomes, so split_road can tell a commit failure from no commit at
    // all.
    result_holder = commit_volume_outputs(std::move(outputs));
    if (*result_holder) observe::record_stage(observe::Stage::kCommitDone);
  };
}

CompressResult split_road(const CompressRequest& request, const std::string& volume_size,
                          const SevenZipCompressRunner& run_7zz) {
  auto fail = [](AppFailure failure) -> CompressResult {
    return compress_failure(std::move(failure), false);
  };
  // Runs before any temporary volume exists.
  if (auto valid = validate_split_road(request, volume_size); !valid) return fail(valid.error());
  std::vector<std::string> inputs;
  for (const fs::path& input : request.inputs) inputs.push_back(input.string());

  auto prepared = prepare_volume_temp_outputs(request.output, platform::current_process_id(),
                                              platform::unix_time_ns());
  if (!prepared) return fail(prepared.error());
  // Optional so that either the finish step or failed_with_cleanup can take the outputs exactly
  // once.
  std::optional<VolumeTempOutputs> outputs_holder(std::move(*prepared));
  const std::string archive = outputs_holder->temporary_output_path().string();

  // Used for failures before 7zz runs: it removes the staged volumes and joins any removal
  // failure.
  auto failed_with_cleanup = [&](AppFailure failure) -> CompressResult {
    VolumeTempOutputs outputs = std::move(*outputs_holder);
    outputs_holder.reset();
    return fail_with_volume_cleanup(std::move(outputs), std::move(failure));
  };
  auto args = compress_level_switches(archive, inputs, request.format, request.password,
                                      request.profile, request.solid);
  if (!args) return failed_with_cleanup(args.error());
  // Adds the volume switch for the given size.
  auto with_volumes = check_split_compress_args(*args, request.format, volume_size);
  if (!with_volumes) return failed_with_cleanup(with_volumes.error());
  // Sampled after the level switch, so an explicit profile level keeps "-mx=0" out.
  CompressArgs command = store_switch_for_incompressible(*with_volumes, request.inputs, request.format);
  command = add_thread_switch(command, request.format);
  std::optional<CompressListFile> list;
  if (needs_compress_list_file(inputs)) {
    auto written = write_compress_list_file(inputs);
    if (!written) return failed_with_cleanup(written.error());
    list.emplace(std::move(*written));
    auto listed = use_compress_list_file(command, list->path().string());
    if (!listed) return failed_with_cleanup(listed.error());
    command = std::move(*listed);
  }
  // Paths are checked again right before running. The list file is deleted before the volumes are
  // cleaned up.
  if (auto checked = check_compress_paths(request.output, request.inputs); !checked) {
    list.reset();
    return failed_with_cleanup(checked.error());
  }

  std::optional<VolumeCommitResult> result_holder;
  const FinishStep finish = volume_finish_step(outputs_holder, result_holder);
  auto run = run_7zz(request.program, command, request.password, {request.output}, request.progress, finish);
  // A failed run keeps its classified message (disk full, access denied, cancelled), password or
  // not.
  if (run) {
    // Success needs both a finished run and a successful commit.
    if (result_holder && *result_holder) {
      // A set that lacks an input 7zz could not read is no success; the volumes, already in
      // place, stay (partial).
      if (auto complete = refuse_archive_with_warnings(request.output, std::nullopt, run->input_missed);
          !complete) {
        return complete.error();
      }
      return CompressSucceeded{(*result_holder)->first_volume_path, (*result_holder)->volume_count};
    }
    if (result_holder) return failed_from_volume(result_holder->error());
    // The run succeeded but the finish step never took the outputs; they are removed here.
    if (outputs_holder) return failed_with_cleanup(kVolumeNoCommitResultMessage);
    return fail(kVolumeNoCommitResultMessage);
  }
  if (result_holder && !*result_holder) {
    CompressFailed merged = failed_from_volume(result_holder->error());
    // The run's message becomes the first line and the volume failure the second, keeping its
    // residuals.
    merged.failure = join_failure_lines(run.error().failure, merged.failure);
    return merged;
  }
  // Either the finish step never ran, or its removal succeeded.
  if (outputs_holder) return failed_with_cleanup(run.error().failure);
  return fail(run.error().failure);
}

}  // namespace

CompressFailed fail_with_volume_cleanup(VolumeTempOutputs outputs, AppFailure failure) {
  auto finished = finish_volume_temp_outputs(std::move(outputs));
  // A clean removal leaves the failure as it was and not partial.
  if (finished) return compress_failure(std::move(failure), false);
  CompressFailed result = failed_from_volume(finished.error());
  // The original failure stays first, with the clean-up's failure on the next line.
  result.failure = join_failure_lines(failure, result.failure);
  return result;
}

CompressResult engine_compress(const CompressRequest& request,
                               const std::optional<std::string>& volume_size,
                               const SevenZipCompressRunner& run_7zz) {
  // Any volume size text selects the split road; validate_split_road judges the text.
  if (volume_size) return split_road(request, *volume_size, run_7zz);
  auto written = compress_archive(request, run_7zz);
  if (!written) return written.error();
  // The output path is reported as valid UTF-8, with one volume.
  return CompressSucceeded{platform::to_valid_utf8(request.output.string()), 1};
}

}  // namespace orvanta
