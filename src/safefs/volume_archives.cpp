/*
 * Moves a multi-volume archive's parts from a private stage folder into the output folder without
 * replacing anything, and removes what it placed when it fails. prepare makes the stage folder
 * beside the output and keeps descriptors for both folders, along with the stage's identity. The
 * archiver writes the temporary output inside the stage. track records the identity of each plain
 * file there. commit then tracks, checks that the volumes are numbered 1 to n, checks the
 * destination again, and moves each volume by identity with a no-replace rename. Every delete is
 * also made by identity, so an item that has since been swapped under a tracked name is left in
 * place. A record that is neither committed nor finished removes its outputs when it is released.
 */
#include "safefs/volume_archives.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/utf8.h"
#include "core/app_error.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "safefs/commit_apply_support.h"
#include "safefs/file_primitives.h"
#include "safefs/owned_path.h"
#include "safefs/rename_no_replace.h"

namespace orvanta {

namespace fs = std::filesystem;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

namespace {

using E = AppErrorCode;
using commit_apply::coded_failure;

constexpr std::string_view kMsgPrepareFailed =
    "Orvanta: 分割ファイルの一時出力を準備できませんでした";
constexpr std::string_view kMsgNoUniqueStage =
    "Orvanta: 一意な分割ファイルの一時出力を準備できませんでした";
constexpr std::string_view kMsgStageUnsafe =
    "Orvanta: 分割ファイルの一時出力を安全に確認できませんでした";
constexpr std::string_view kMsgStageUnreadable = "Orvanta: 分割ファイルの一時出力を確認できません";
constexpr std::string_view kMsgBadVolumeNumber = "Orvanta: 分割ファイルの巻番号が正しくありません";
constexpr std::string_view kMsgDuplicateTemporary =
    "Orvanta: 同じ番号の一時分割ファイルが複数あります";
constexpr std::string_view kMsgBadTemporaryName =
    "Orvanta: 分割ファイルの一時出力名が正しくありません";
constexpr std::string_view kMsgNoVolumes =
    "Orvanta: 分割ファイルの出力ファイルが作成されませんでした";
constexpr std::string_view kMsgVolumeGap = "Orvanta: 分割ファイルの一時出力に欠落があります";
constexpr std::string_view kMsgDestRecheckFailed =
    "Orvanta: 分割ファイルの保存先を再確認できません";
constexpr std::string_view kMsgNameAppeared =
    "Orvanta: 同名の分割ファイルが作成中に追加されました。既存ファイルは変更していません";
constexpr std::string_view kMsgBadOutputName = "Orvanta: 分割ファイルの出力名が正しくありません";
constexpr std::string_view kMsgOwnershipUnknown =
    "Orvanta: 分割ファイルの一時出力の所有権を確認できませんでした";
constexpr std::string_view kMsgTargetOccupied =
    "Orvanta: 分割ファイルの出力確定に失敗しました。同名ファイルが作成されていないか確認してください";
constexpr std::string_view kMsgTemporaryChanged =
    "Orvanta: 分割ファイルの一時出力が作成中に変更されました";
constexpr std::string_view kMsgTemporaryLost =
    "Orvanta: 分割ファイルの一時出力が作成中に失われました";
constexpr std::string_view kMsgCommitFailed = "Orvanta: 分割ファイルの出力確定に失敗しました";
constexpr std::string_view kMsgCleanupIncomplete =
    "Orvanta: 分割ファイルの一時ファイルを完全に後始末できませんでした";

// Owner-only modes for the stage folder; the umask can only take bits away from these.
constexpr uint32_t kStageFolderMode = 0700;

// Wraps the OS error under the given message; the application error code comes from
// app_failure_from_io.
VolumeMessage tagged_io(std::string_view message, const OsError& error) {
  return app_failure_from_io(message, error);
}

// A failure with no residual paths and residual_possible false; callers add residuals themselves
// where a step can leave any.
VolumeOutputFailure failure(std::string_view message, AppErrorCode code) {
  return VolumeOutputFailure{coded_failure(message, code), {}, false};
}

VolumeOutputFailure failure(VolumeMessage message) {
  return VolumeOutputFailure{std::move(message), {}, false};
}

// An already-exists error, or either of two system codes handled the same way, counts as a taken
// name, and prepare then tries the next attempt's name.
bool is_name_taken(const OsError& error) {
  if (error.kind() == platform::ErrorKind::kAlreadyExists) return true;
  const std::optional<uint32_t> code = error.system_code();
  return code && (*code == 80 || *code == 183);
}

// True on empty text; classify_stage_entry requires at least three characters before calling this.
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a stage entry is to the commit.
struct VolumeEntry {
  // True for any name of the form, including one whose number is unusable; move_volumes refuses
  // such a name instead of skipping it.
  bool is_volume = false;
  std::optional<uint32_t> number;  // absent for a volume whose number is out of range
};

// "<temporary name>.<three or more ASCII digits>", letter case included.
VolumeEntry classify_stage_entry(std::string_view entry, std::string_view temporary_name) {
  // The entry must be the temporary name, a dot and at least one more character, compared with
  // letter case. Example: with temporary name "out.zip", "out.zip.007" goes on, while "out.zip"
  // and "OUT.zip.001" are not volumes.
  if (entry.size() <= temporary_name.size() + 1 || !entry.starts_with(temporary_name) ||
      entry[temporary_name.size()] != '.') {
    return {};
  }
  std::string_view digits = entry.substr(temporary_name.size() + 1);
  if (digits.size() < 3 || !all_ascii_digits(digits)) return {};
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Leading zeros are stripped first, so "007" parses as 7 and "0000" as 0. Only five significant
  // digits reach the loop, which keeps value at or below 99999, so the loop cannot overflow. 0 and
  // numbers above kMaxVolumeNumber are volumes without a number.
  if (digits.size() > 5) return {true, std::nullopt};
  uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
  if (value < 1 || value > kMaxVolumeNumber) return {true, std::nullopt};
  return {true, value};
}

// Keeps each path once, by linear search, since removal can report the same path on several steps.
void add_residual(std::vector<fs::path>& residuals, fs::path path) {
  if (std::find(residuals.begin(), residuals.end(), path) == residuals.end()) {
    residuals.push_back(std::move(path));
  }
}

enum class DeleteResult { kDeleted, kGone, kFailed };

// Deletes `leaf` in `folder` while it is still the item `expected` (a folder only when empty).
DeleteResult delete_by_identity(const UniqueFd& folder, const std::string& leaf,
                                const FileIdentity& expected) {
  // A folder descriptor that was already reset, such as the stage after its removal, cannot be
  // deleted from.
  if (!folder.valid()) return DeleteResult::kFailed;
  auto pinned = open_pinned_at(folder, leaf, PinUse::kRenameOrDelete);
  if (!pinned) {
    // A name that no longer exists counts as gone, not as a failure of the delete.
    return is_missing_item_error(pinned.error()) ? DeleteResult::kGone : DeleteResult::kFailed;
  }
  // A different item now under the name is someone else's: it stays, and the delete reports a
  // failure.
  if (pinned->identity != expected) return DeleteResult::kFailed;
  const auto removed = unlink_item_name(*pinned);
  if (!removed) return DeleteResult::kFailed;
  // Only kSame is a deletion made here; a name found replaced at unlink time counts as failed.
  switch (*removed) {
    case NameState::kSame:
      return DeleteResult::kDeleted;
    case NameState::kGone:
      return DeleteResult::kGone;
    case NameState::kReplaced:
      break;
  }
  return DeleteResult::kFailed;
}

// The text of a failed volume move, by the kind of the rename's outcome.
VolumeOutputFailure move_failure(const OwnedPathOutcome& outcome) {
  // Each rename outcome kind maps to a message and code; Failed, Io and anything the switch does
  // not return for become the general commit failure.
  switch (outcome.kind) {
    case OwnedPathKind::TargetOccupied:
      return failure(kMsgTargetOccupied, E::ERR_DEST_EXISTS);
    case OwnedPathKind::NotOwned:
      return failure(kMsgTemporaryChanged, E::ERR_INTERNAL);
    case OwnedPathKind::Missing:
      return failure(kMsgTemporaryLost, E::ERR_INTERNAL);
    case OwnedPathKind::Unsupported:
      // The volume cannot move without the risk of replacing (no renameat2 flags, no hard links).
      return failure(kMsgCommitFailed, E::ERR_DEST_UNSAFE);
    case OwnedPathKind::Failed:
    case OwnedPathKind::Io:
      break;
  }
  return failure(kMsgCommitFailed, E::ERR_INTERNAL);
}

}  // namespace

// The module's access to the record's insides.
struct VolumeOutputsAccess {
  static std::expected<VolumeTempOutputs, VolumeMessage> prepare(const fs::path& output,
                                                                 uint32_t process_id,
                                                                 uint64_t unix_nanos);
  static std::expected<void, VolumeMessage> track(VolumeTempOutputs& o);
  static std::expected<VolumeCommit, VolumeOutputFailure> commit(VolumeTempOutputs& o,
                                                                 const VolumeCommitHooks& hooks);
  static std::expected<void, VolumeOutputFailure> finish(VolumeTempOutputs& o);
  static std::expected<void, std::vector<fs::path>> remove(VolumeTempOutputs& o);

 private:
  // Lists the stage, checks the set of volumes and the destination, and then moves the volumes in
  // number order; the failures it returns leave clean-up to commit.
  static std::expected<VolumeCommit, VolumeOutputFailure> move_volumes(
      VolumeTempOutputs& o, const VolumeCommitHooks& hooks);
  static bool remove_stage(VolumeTempOutputs& o, std::vector<fs::path>& residuals);
  static std::expected<void, OwnedPathOutcome> move_volume(VolumeTempOutputs& o,
                                                           const std::string& leaf,
                                                           const FileIdentity& identity,
                                                           const std::string& final_leaf);
  // Where an item of the output's folder is shown: beside the output path as given.
  static fs::path beside_output(const VolumeTempOutputs& o, const std::string& leaf) {
    // Only for reporting residual paths; the deletes themselves go through output_folder_.
    return o.output_path_.parent_path() / leaf;
  }
};

// Example: output "a.zip", process 12, time 34 and attempt 0 give ".a.zip.orvanta-12-34-0.stage".
// The leading dot and the process, time and attempt numbers set one run's stage apart from
// another's.
std::string volume_stage_folder_name(std::string_view output_name, uint32_t process_id,
                                     uint64_t unix_nanos, uint32_t attempt) {
  return "." + platform::to_valid_utf8(output_name) + ".orvanta-" + std::to_string(process_id) + "-" +
         std::to_string(unix_nanos) + "-" + std::to_string(attempt) + ".stage";
}

// --- The record --------------------------------------------------------------------------------

VolumeTempOutputs::VolumeTempOutputs(VolumeTempOutputs&& other) noexcept
    : output_path_(std::move(other.output_path_)),
      stage_folder_path_(std::move(other.stage_folder_path_)),
      temporary_output_path_(std::move(other.temporary_output_path_)),
      output_leaf_(std::move(other.output_leaf_)),
      stage_leaf_(std::move(other.stage_leaf_)),
      output_folder_(std::move(other.output_folder_)),
      stage_folder_(std::move(other.stage_folder_)),
      stage_identity_(other.stage_identity_),
      tracked_(std::move(other.tracked_)),
      committed_(std::move(other.committed_)),
      finished_(std::exchange(other.finished_, true)) {}

VolumeTempOutputs& VolumeTempOutputs::operator=(VolumeTempOutputs&& other) noexcept {
  if (this != &other) {
    // Cleans up this record's own outputs before taking over the other's, since nothing else would
    // own them once these fields are overwritten.
    release();
    output_path_ = std::move(other.output_path_);
    stage_folder_path_ = std::move(other.stage_folder_path_);
    temporary_output_path_ = std::move(other.temporary_output_path_);
    output_leaf_ = std::move(other.output_leaf_);
    stage_leaf_ = std::move(other.stage_leaf_);
    output_folder_ = std::move(other.output_folder_);
    stage_folder_ = std::move(other.stage_folder_);
    stage_identity_ = other.stage_identity_;
    tracked_ = std::move(other.tracked_);
    committed_ = std::move(other.committed_);
    // The moved-from record is marked finished so that its release does not remove outputs that
    // now belong to this one.
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

VolumeTempOutputs::~VolumeTempOutputs() { release(); }

void VolumeTempOutputs::release() noexcept {
  // Runs remove when neither commit nor finish has settled the record; its residual list is
  // dropped, and any exception is caught so that the destructor never throws.
  if (!finished_) {
    // Nobody is left to hear about what stays behind.
    try {
      (void)VolumeOutputsAccess::remove(*this);
    } catch (...) {
    }
    finished_ = true;
  }
  // The descriptors are closed in every case, whether or not removal ran.
  output_folder_.reset();
  stage_folder_.reset();
}

// --- Preparation -------------------------------------------------------------------------------

std::expected<VolumeTempOutputs, VolumeMessage> VolumeOutputsAccess::prepare(
    const fs::path& output, uint32_t process_id, uint64_t unix_nanos) {
  const fs::path file_name = output.filename();
  // An output path must end in a real file name: it names both the temporary output and every
  // volume.
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return std::unexpected(coded_failure(kVolumeOutputNameMissingText, E::ERR_INPUT_EMPTY));
  }
  // A bare file name is placed in the current folder.
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  auto folder_fd = platform::open_directory_path(folder.native());
  if (!folder_fd) return std::unexpected(tagged_io(kMsgPrepareFailed, folder_fd.error()));

  // Each attempt differs only in its number; a taken name moves on to the next attempt, and any
  // other error ends preparation.
  for (uint32_t attempt = 0; attempt < kVolumeStageAttempts; ++attempt) {
    std::string leaf =
        volume_stage_folder_name(file_name.native(), process_id, unix_nanos, attempt);
    // mkdirat never follows a link left under the name: any existing item is "taken".
    if (auto made = platform::make_directory_at(folder_fd->get(), leaf, kStageFolderMode); !made) {
      if (is_name_taken(made.error())) continue;
      return std::unexpected(tagged_io(kMsgPrepareFailed, made.error()));
    }
    // The folder just made is opened again and checked on its descriptor to get the identity that
    // remove_stage later requires before deleting it.
    auto pinned = open_pinned_at(*folder_fd, leaf, PinUse::kHold);
    if (!pinned) return std::unexpected(tagged_io(kMsgPrepareFailed, pinned.error()));
    const auto status = platform::stat_fd(pinned->fd.get());
    if (!status) return std::unexpected(tagged_io(kMsgPrepareFailed, status.error()));
    if (!status->is_directory()) {
      return std::unexpected(tagged_io(kMsgPrepareFailed, OsError::of(platform::ErrorKind::kNotADirectory)));
    }

    VolumeTempOutputs outputs;
    outputs.output_path_ = output;
    outputs.stage_folder_path_ = folder / leaf;
    outputs.temporary_output_path_ = outputs.stage_folder_path_ / file_name;
    outputs.output_leaf_ = file_name.native();
    outputs.stage_leaf_ = std::move(leaf);
    outputs.output_folder_ = std::move(*folder_fd);
    outputs.stage_folder_ = std::move(pinned->fd);
    outputs.stage_identity_ = pinned->identity;
    // From here on the record owns the stage: if the record is dropped without commit or finish,
    // release removes the stage.
    outputs.finished_ = false;
    return outputs;
  }
  // Every attempt's name was taken.
  return std::unexpected(coded_failure(kMsgNoUniqueStage, E::ERR_INTERNAL));
}

// --- Tracking ----------------------------------------------------------------------------------

std::expected<void, VolumeMessage> VolumeOutputsAccess::track(VolumeTempOutputs& o) {
  // The stage descriptor is reset once the stage is removed, so tracking after that fails here.
  if (!o.stage_folder_.valid()) {
    return std::unexpected(tagged_io(kMsgStageUnreadable, OsError::of(platform::ErrorKind::kBadDescriptor)));
  }
  const auto names = platform::list_directory_at(o.stage_folder_.get());
  if (!names) return std::unexpected(tagged_io(kMsgStageUnreadable, names.error()));

  // Recorded only when the whole stage passes, so a refusal leaves the record as it was.
  std::map<std::string, FileIdentity> found;
  for (const std::string& name : *names) {
    const auto status = platform::stat_at(o.stage_folder_.get(), name, Symlinks::kNoFollow);
    // The first check goes by name without following a link.
    if (!status) return std::unexpected(tagged_io(kMsgStageUnreadable, status.error()));
    // Only plain files belong in the stage: a folder or a link could lead the moves and deletes
    // elsewhere, and a FIFO, socket or device is nothing an archiver writes.
    if (!status->is_regular()) return std::unexpected(coded_failure(kMsgStageUnsafe, E::ERR_INTERNAL));
    auto pinned = open_pinned_at(o.stage_folder_, name, PinUse::kHold);
    if (!pinned) return std::unexpected(tagged_io(kMsgStageUnreadable, pinned.error()));
    // The status is read a second time on the held descriptor, since the name may lead to another
    // item after the first look; only a regular file held open has its identity recorded.
    const auto held = platform::stat_fd(pinned->fd.get());
    if (!held) return std::unexpected(tagged_io(kMsgStageUnreadable, held.error()));
    if (!held->is_regular()) return std::unexpected(coded_failure(kMsgStageUnsafe, E::ERR_INTERNAL));
    found.insert_or_assign(name, pinned->identity);
  }
  // Later runs overwrite the identities of names seen before; names tracked earlier but not listed
  // now stay in tracked_.
  for (auto& [name, identity] : found) o.tracked_.insert_or_assign(name, identity);
  return {};
}

// --- Removal -----------------------------------------------------------------------------------

bool VolumeOutputsAccess::remove_stage(VolumeTempOutputs& o, std::vector<fs::path>& residuals) {
  bool complete = true;
  for (auto it = o.tracked_.begin(); it != o.tracked_.end();) {
    // A file that is deleted leaves tracked_, so a later call retries only the rest; anything else
    // is kept and reported under its stage path.
    if (delete_by_identity(o.stage_folder_, it->first, it->second) == DeleteResult::kDeleted) {
      it = o.tracked_.erase(it);
      continue;
    }
    complete = false;
    add_residual(residuals, o.stage_folder_path_ / it->first);
    ++it;
  }
  // An invalid descriptor means an earlier call already removed the stage folder.
  if (!o.stage_folder_.valid()) return complete;  // removed by an earlier clean-up
  // The stage folder is deleted by its identity from the output folder, and only once it is empty;
  // a tracked file that remains, or an untracked one, keeps it in place.
  if (delete_by_identity(o.output_folder_, o.stage_leaf_, o.stage_identity_) !=
      DeleteResult::kDeleted) {
    complete = false;
    add_residual(residuals, o.stage_folder_path_);
  } else {
    // The reset marks the stage as removed for later calls.
    o.stage_folder_.reset();
  }
  return complete;
}

std::expected<void, std::vector<fs::path>> VolumeOutputsAccess::remove(VolumeTempOutputs& o) {
  std::vector<fs::path> residuals;
  bool complete = true;
  // Newest first: the set shrinks from its end, so a failure leaves no gap before a later volume.
  for (size_t index = o.committed_.size(); index-- > 0;) {
    const CommittedVolume& volume = o.committed_[index];
    if (delete_by_identity(o.output_folder_, volume.leaf, volume.identity) ==
        DeleteResult::kDeleted) {
      o.committed_.erase(o.committed_.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      complete = false;
      add_residual(residuals, beside_output(o, volume.leaf));
    }
  }
  if (!remove_stage(o, residuals)) complete = false;
  // Residuals from the volumes and from the stage come back together in one list.
  if (complete) return {};
  return std::unexpected(std::move(residuals));
}

// --- Commit ------------------------------------------------------------------------------------

std::expected<void, OwnedPathOutcome> VolumeOutputsAccess::move_volume(
    VolumeTempOutputs& o, const std::string& leaf, const FileIdentity& identity,
    const std::string& final_leaf) {
  auto pinned = open_pinned_at(o.stage_folder_, leaf, PinUse::kRenameOrDelete);
  if (!pinned) {
    // The volume's name is gone from the stage, or could not be opened, before anything moved.
    if (is_missing_item_error(pinned.error())) return std::unexpected(OwnedPathOutcome::missing());
    return std::unexpected(OwnedPathOutcome::io(pinned.error()));
  }
  // The file under the name is not the one tracked, so it is not moved.
  if (pinned->identity != identity) return std::unexpected(OwnedPathOutcome::not_owned());
  // The pinned item is renamed into the output folder without replacing an existing name;
  // rename_pinned_no_replace's outcome, with any residual it reports, passes through.
  auto moved = rename_pinned_no_replace(std::move(*pinned), o.output_folder_, final_leaf);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

std::expected<VolumeCommit, VolumeOutputFailure> VolumeOutputsAccess::move_volumes(
    VolumeTempOutputs& o, const VolumeCommitHooks& hooks) {
  // The archiver was told to write the temporary output; its volumes sit beside it.
  const std::string temporary_name = o.temporary_output_path_.filename().native();
  if (temporary_name.empty()) return std::unexpected(failure(kMsgBadTemporaryName, E::ERR_INTERNAL));
  const auto stage_names = platform::list_directory_at(o.stage_folder_.get());
  if (!stage_names) {
    return std::unexpected(failure(tagged_io(kMsgStageUnreadable, stage_names.error())));
  }
  // Ordered by number. Two spellings of one number collide, such as "x.001" and "x.0001".
  std::map<uint32_t, std::string> volumes;
  for (const std::string& name : *stage_names) {
    const VolumeEntry entry = classify_stage_entry(name, temporary_name);
    // Other stage entries, such as the temporary output itself, are skipped here; remove_stage
    // deletes them later by identity.
    if (!entry.is_volume) continue;
    if (!entry.number) return std::unexpected(failure(kMsgBadVolumeNumber, E::ERR_INTERNAL));
    if (!volumes.emplace(*entry.number, name).second) {
      return std::unexpected(failure(kMsgDuplicateTemporary, E::ERR_INTERNAL));
    }
  }
  if (volumes.empty()) return std::unexpected(failure(kMsgNoVolumes, E::ERR_ENGINE_FAILED));
  // Numbers are unique and at least 1, so the largest equals the count only for exactly 1 to n.
  // Example: {1, 2, 4} has largest 4 and count 3, so it has a gap.
  if (volumes.rbegin()->first != volumes.size()) {
    return std::unexpected(failure(kMsgVolumeGap, E::ERR_ENGINE_FAILED));
  }

  // The destination was checked before the archiver ran; anything named like the set that
  // appeared since then is someone else's, and is left alone.
  if (o.output_leaf_.empty()) return std::unexpected(failure(kMsgBadOutputName, E::ERR_INTERNAL));
  // The recheck is made before the first move, so a refusal places nothing.
  const auto destination_names = platform::list_directory_at(o.output_folder_.get());
  if (!destination_names) {
    return std::unexpected(failure(kMsgDestRecheckFailed, E::ERR_DEST_UNSAFE));
  }
  for (const std::string& name : *destination_names) {
    if (volume_names_equal_ignoring_case(name, o.output_leaf_) ||
        is_numbered_volume_name(name, o.output_leaf_)) {
      return std::unexpected(failure(kMsgNameAppeared, E::ERR_DEST_EXISTS));
    }
  }

  // Volumes move in ascending order, and the hook hears each number just before its move.
  for (const auto& [number, leaf] : volumes) {
    if (hooks.before_volume_move) hooks.before_volume_move(number);
    const std::string final_leaf = o.output_leaf_ + "." + format_volume_number(number);
    // Extracting the entry means that a name listed now but not tracked is refused instead of
    // moved.
    auto tracked = o.tracked_.extract(leaf);
    if (tracked.empty()) return std::unexpected(failure(kMsgOwnershipUnknown, E::ERR_INTERNAL));
    const FileIdentity identity = tracked.mapped();
    auto moved = move_volume(o, leaf, identity, final_leaf);
    if (!moved) {
      // The entry is put back so that the clean-up in commit still deletes this file by identity.
      o.tracked_.insert(std::move(tracked));
      VolumeOutputFailure failed = move_failure(moved.error());
      // A foreign item the rename could not put back stays under the final name.
      if (moved.error().residual) add_residual(failed.residuals, moved.error().residual->path);
      return std::unexpected(std::move(failed));
    }
    // Recorded at once, so that a failure of a later volume or of the stage removal makes remove
    // delete it again from the output folder.
    o.committed_.push_back(CommittedVolume{final_leaf, identity});
  }

  std::vector<fs::path> residuals;
  // After all the moves, a failed stage removal is still a failed commit; commit then removes the
  // volumes just placed.
  if (!remove_stage(o, residuals)) {
    VolumeOutputFailure failed = failure(kMsgCleanupIncomplete, E::ERR_INTERNAL);
    failed.residuals = std::move(residuals);
    failed.residual_possible = true;
    return std::unexpected(std::move(failed));
  }
  // The result names the first volume's path and how many volumes were placed.
  return VolumeCommit{first_volume_path(o.output_path_).native(),
                      static_cast<uint32_t>(volumes.size())};
}

std::expected<VolumeCommit, VolumeOutputFailure> VolumeOutputsAccess::commit(
    VolumeTempOutputs& o, const VolumeCommitHooks& hooks) {
  // A record that is already settled cannot commit again.
  if (o.finished_) return std::unexpected(failure(kMsgCommitFailed, E::ERR_INTERNAL));
  if (auto tracked = track(o); !tracked) {
    // The stage could not be vouched for: nothing in it is moved or deleted.
    o.finished_ = true;
    return std::unexpected(VolumeOutputFailure{std::move(tracked.error()), {}, true});
  }
  auto committed = move_volumes(o, hooks);
  if (committed) {
    o.finished_ = true;
    return committed;
  }

  VolumeOutputFailure failed = std::move(committed.error());
  // After a failed move or stage removal, every volume placed so far and the whole stage are
  // removed.
  auto removed = remove(o);
  if (!removed) {
    for (fs::path& path : removed.error()) add_residual(failed.residuals, std::move(path));
    const VolumeMessage incomplete = coded_failure(kMsgCleanupIncomplete, E::ERR_INTERNAL);
    // A failed clean-up after the stage clean-up failed says it once.
    if (failed.message.message() != incomplete.message()) {
      failed.message = coded_failure(failed.message.message() + "\n" + std::string(kMsgCleanupIncomplete),
                              E::ERR_INTERNAL);
    }
    failed.residual_possible = true;
  } else {
    o.finished_ = true;
    // After a complete clean-up, a residual is possible only where a failed rename reported a
    // foreign item.
    failed.residual_possible = !failed.residuals.empty();
  }
  return std::unexpected(std::move(failed));
}

std::expected<void, VolumeOutputFailure> VolumeOutputsAccess::finish(VolumeTempOutputs& o) {
  if (o.finished_) return {};
  // Tracking first lets remove_stage delete every file in the stage by identity.
  if (auto tracked = track(o); !tracked) {
    o.finished_ = true;
    return std::unexpected(VolumeOutputFailure{std::move(tracked.error()), {}, true});
  }
  auto removed = remove(o);
  // The record is settled even when removal fails; the residual paths go to the caller instead.
  o.finished_ = true;
  if (!removed) {
    return std::unexpected(VolumeOutputFailure{coded_failure(kMsgCleanupIncomplete, E::ERR_INTERNAL),
                                               std::move(removed.error()), true});
  }
  return {};
}

// --- Public entry points -----------------------------------------------------------------------

std::expected<VolumeTempOutputs, VolumeMessage> prepare_volume_temp_outputs(const fs::path& output,
                                                                            uint32_t process_id,
                                                                            uint64_t unix_nanos) {
  return VolumeOutputsAccess::prepare(output, process_id, unix_nanos);
}

std::expected<void, VolumeMessage> track_volume_temp_outputs(VolumeTempOutputs& outputs) {
  return VolumeOutputsAccess::track(outputs);
}

std::expected<VolumeCommit, VolumeOutputFailure> commit_volume_outputs(
    VolumeTempOutputs outputs, const VolumeCommitHooks& hooks) {
  // The record is taken by value and destroyed on return: after a success release does nothing,
  // and otherwise it runs remove again on whatever is still recorded.
  return VolumeOutputsAccess::commit(outputs, hooks);
}

std::expected<void, VolumeOutputFailure> finish_volume_temp_outputs(VolumeTempOutputs outputs) {
  // Taken by value as well; finish always settles the record, so its release only closes the
  // descriptors.
  return VolumeOutputsAccess::finish(outputs);
}

std::expected<void, std::vector<fs::path>> remove_volume_temp_outputs(VolumeTempOutputs& outputs) {
  // Leaves finished_ as it is, so a record that still holds residuals tries to remove them again
  // on release.
  return VolumeOutputsAccess::remove(outputs);
}

}  // namespace orvanta
