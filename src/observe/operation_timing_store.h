// The timing snapshot store: the last four timing runs of the program, kept on disk across
// processes in the folder "operation-timing-v1" of the application folder ("Orvanta").
//
// Each slot file "run-0.json" to "run-3.json" holds one StoredRun in compact JSON, at most
// 1,048,576 bytes. A save re-reads all four slots (other processes may have written since), picks
// a slot (the run's own slot, else an empty one, else the oldest), writes the new content to a new
// temporary file "snapshot-{16 hex}.tmp" (created exclusively, 0600, never through a link), flushes
// it, and renames it over the slot in one step only while the slot still holds the very file that
// was read and verified (same volume and file id, platform/file_identity.h), or, for an empty slot,
// without replacing anything. A failure at any point therefore leaves the old slot file in place.
// Saves of all processes take turns: each holds an exclusive lock on the lock file "store.lock"
// of the store folder (0600, never through a link) from the re-read to the rename; a save that
// cannot get it within one second saves nothing.
// A slot file that is not a valid snapshot (a folder, a link, too large, unreadable or invalid) is
// never replaced: while it exists nothing is saved.
//
// The store folder must be private (owned by the user, no access for group or others); the
// folders are created 0700. Diagnostics never fail a request: `persist_timing_runs` reports
// nothing and prints nothing. Lock order: store mutex, then observer mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observe/timing_documents.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::observe {

inline constexpr std::string_view kTimingStoreFolderName = "operation-timing-v1";
inline constexpr size_t kTimingSlotCount = 4;
inline constexpr uint64_t kMaxSnapshotFileBytes = 1'048'576;

// "run-0.json" to "run-3.json".
std::string snapshot_slot_name(size_t slot);

using SnapshotSlots = std::array<std::optional<StoredRun>, kTimingSlotCount>;

// The slot a run is saved to: the lowest slot holding the same operation id and clock domain;
// else the lowest empty slot; else the slot saved longest ago, the lowest among equal times.
size_t choose_snapshot_slot(const SnapshotSlots& slots, const TimingRun& run);

// The application folder: the parent of the application-data path of "settings.json". Fails
// ("invalid timing snapshot") unless it is an absolute path.
std::expected<std::filesystem::path, platform::OsError> timing_store_root();

// One open store: both folders held open, and the last known content of the four slots. Every
// failure is an OS error or "invalid timing snapshot" (invalid_timing_snapshot(), timing_reader.h).
// Not thread-safe; the process-wide store is guarded by the store mutex.
class TimingSnapshotStore {
 public:
  // Creates the application folder (with its missing parents) and the store folder as needed
  // (0700), requires the application folder to be a folder of the user and the store folder to be
  // a private folder, both opened without following a link, and reads the four slots. Fails when
  // `app_folder` is not absolute, or when any slot is present but not a valid snapshot.
  static std::expected<TimingSnapshotStore, platform::OsError> open_creating(
      const std::filesystem::path& app_folder);

  // Re-reads run-0.json to run-3.json in order; the first failure stops (earlier slots are
  // already updated, later ones keep their content) and is returned.
  std::expected<void, platform::OsError> reload_slots();

  // Saves one run, stamped with `saved_at_unix_ms`, and returns the slot it went to. Nothing is
  // changed on disk unless the whole save succeeds, except that a temporary file may stay behind
  // when even its removal fails.
  std::expected<size_t, platform::OsError> save_run(const TimingRun& run,
                                                    uint64_t saved_at_unix_ms);

  // Runs inside every save between the last check of the slot and the rename; tests widen that
  // gap with it.
  void set_before_replace_for_test(std::function<void()> hook) { before_replace_ = std::move(hook); }

  const SnapshotSlots& slots() const { return slots_; }
  const std::filesystem::path& folder_path() const { return folder_path_; }

 private:
  TimingSnapshotStore() = default;

  std::filesystem::path folder_path_;
  platform::UniqueFd app_folder_;
  platform::UniqueFd folder_;
  SnapshotSlots slots_;
  std::function<void()> before_replace_;
};

// Saves the held runs of one operation, or all held runs when no id is given, into the
// process-wide store, opening it first when it is not open yet (a failed open is retried by the
// next call). Does nothing while timing is off, when nothing is held, or when the store mutex is
// broken. Every failure is silent.
void persist_timing_runs(std::optional<std::string_view> operation_id = std::nullopt);

}  // namespace orvanta::observe
