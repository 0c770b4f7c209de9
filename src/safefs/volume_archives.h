// The temporary outputs of a split creation and their commit.
//
// A split archive is never written under its final names. The archiver writes every volume into a
// private stage folder beside the output, ".<output name>.orvanta-<pid>-<nanos>-<attempt>.stage"
// (mode 0700); only after it has finished are the volumes tracked by identity and moved one by one
// to "<output>.001", "<output>.002", ... with renames that never replace anything. When a move or
// the clean-up fails, every volume already moved is deleted again (newest first) and the stage
// contents and folder are removed by identity, so the destination is back as it was.
//
// Everything works relative to two folder descriptors held for the life of the outputs: the
// output's folder and the stage folder itself (opened without following a link). A committed volume
// is remembered by its name in the output's folder and its identity, not by an open descriptor,
// since a set can have up to 99,999 volumes. Deletion happens only while a name still leads to the
// recorded identity.
//
// Every refusal is a failure value: its application error code and its Japanese text.
// Thread-safety: a `VolumeTempOutputs` belongs to one compression run and is not shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "safefs/file_identity.h"
#include "safefs/volume_names.h"

namespace orvanta {

// Stage folder names tried per preparation: attempts 0 to 99.
inline constexpr uint32_t kVolumeStageAttempts = 100;

// ".<output name>.orvanta-<pid>-<nanos>-<attempt>.stage"; the output name is taken as UTF-8 text,
// with every invalid sequence replaced by U+FFFD.
std::string volume_stage_folder_name(std::string_view output_name, uint32_t process_id,
                                     uint64_t unix_nanos, uint32_t attempt);

// A volume moved to its final name: its name in the output's folder and the identity it had.
struct CommittedVolume {
  std::string leaf;
  FileIdentity identity;
};

// The temporary outputs of one split creation. Dropping it before it is finished (committed or
// cleaned up) removes the tracked stage contents and the stage folder by identity, and deletes any
// volume already moved.
class VolumeTempOutputs {
 public:
  VolumeTempOutputs(VolumeTempOutputs&& other) noexcept;
  VolumeTempOutputs& operator=(VolumeTempOutputs&& other) noexcept;
  VolumeTempOutputs(const VolumeTempOutputs&) = delete;
  VolumeTempOutputs& operator=(const VolumeTempOutputs&) = delete;
  ~VolumeTempOutputs();

  // The path the user asked for; the final volumes are this path followed by ".001", ".002", ...
  const std::filesystem::path& output_path() const { return output_path_; }
  const std::filesystem::path& stage_folder_path() const { return stage_folder_path_; }
  // The stage folder joined with the output's file name: the path the archiver is told to write.
  const std::filesystem::path& temporary_output_path() const { return temporary_output_path_; }
  const FileIdentity& stage_folder_identity() const { return stage_identity_; }
  // Names inside the stage folder (in name order) and the identities recorded by tracking.
  const std::map<std::string, FileIdentity>& tracked_temporaries() const { return tracked_; }
  const std::vector<CommittedVolume>& committed_volumes() const { return committed_; }
  bool finished() const { return finished_; }

 private:
  VolumeTempOutputs() = default;
  void release() noexcept;

  friend struct VolumeOutputsAccess;

  std::filesystem::path output_path_;
  std::filesystem::path stage_folder_path_;
  std::filesystem::path temporary_output_path_;
  std::string output_leaf_;
  std::string stage_leaf_;
  platform::UniqueFd output_folder_;  // the output's folder
  platform::UniqueFd stage_folder_;   // the stage folder itself
  FileIdentity stage_identity_;
  std::map<std::string, FileIdentity> tracked_;
  std::vector<CommittedVolume> committed_;
  bool finished_ = true;  // nothing to clean up until prepared
};

// The failure of a commit or a clean-up.
struct VolumeOutputFailure {
  VolumeMessage message;                          // the failure the user is shown
  std::vector<std::filesystem::path> residuals;   // items left behind, each named once
  bool residual_possible = false;                 // items of this run may remain on disk

  friend bool operator==(const VolumeOutputFailure&, const VolumeOutputFailure&) = default;
};

// A committed set.
struct VolumeCommit {
  std::string first_volume_path;  // the output path followed by ".001"
  uint32_t volume_count = 0;
};

// Creates the stage folder beside `output` (in its folder, or "." when it has none), trying
// attempts 0 to 99 of the name built from `process_id` and `unix_nanos`; a name already taken (by
// anything, a link included) moves on to the next attempt. The output needs a file name.
std::expected<VolumeTempOutputs, VolumeMessage> prepare_volume_temp_outputs(
    const std::filesystem::path& output, uint32_t process_id, uint64_t unix_nanos);

// Records every item in the stage folder with its identity. A folder, a link or any other item that
// is not a plain file refuses the stage: nothing is moved or deleted after such a refusal.
std::expected<void, VolumeMessage> track_volume_temp_outputs(VolumeTempOutputs& outputs);

// Lets a test act between the steps of a commit.
struct VolumeCommitHooks {
  // Runs right before volume `number` is moved to its final name.
  std::function<void(uint32_t number)> before_volume_move;
};

// Tracks the stage, checks that the volumes "<output name>.NNN" run from 1 without a gap and that
// no name of the set appeared in the output's folder meanwhile, then moves them in ascending order
// without replacing anything and removes the rest of the stage. On any failure after tracking, the
// volumes already moved are deleted again and the stage is removed; a tracking failure leaves
// everything in place and says residuals are possible. A volume that cannot rename without
// replacing (FUSE ones) fails the commit with ERR_DEST_UNSAFE.
std::expected<VolumeCommit, VolumeOutputFailure> commit_volume_outputs(
    VolumeTempOutputs outputs, const VolumeCommitHooks& hooks = {});

// After a failed or cancelled archiver run: tracks the stage, then removes it.
std::expected<void, VolumeOutputFailure> finish_volume_temp_outputs(VolumeTempOutputs outputs);

// Deletes the committed volumes (newest first), then the tracked temporaries, then the stage folder
// (only when empty), each only while its name still leads to the recorded identity. Each item is
// forgotten as soon as it is deleted. Returns the paths left behind when the clean-up is incomplete.
std::expected<void, std::vector<std::filesystem::path>> remove_volume_temp_outputs(
    VolumeTempOutputs& outputs);

}  // namespace orvanta
