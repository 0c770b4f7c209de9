#include "observe/operation_timing_store.h"

#include <utility>
#include <vector>

#include "observe/observer_state.h"
#include "observe/timing_reader.h"
#include "core/app_data.h"
#include "platform/breakable_mutex.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/private_files.h"
#include "platform/file_identity.h"

namespace orvanta::observe {
namespace {

using platform::OsError;
using platform::Unlink;

constexpr std::string_view kTemporaryFileSuffix = ".tmp";
constexpr std::string_view kLockFileName = "store.lock";
constexpr uint64_t kLockWaitMs = 1000;
constexpr uint64_t kLockPollMs = 10;
// Only serves to locate the application folder; no such file is read or written.
constexpr std::string_view kSettingsFileName = "settings.json";

std::unexpected<OsError> invalid() { return std::unexpected(invalid_timing_snapshot()); }

// A slot as read from disk. The file stays open until the slot is replaced, so that its identity
// can be compared with what the slot's name leads to right before the replace.
struct SlotFile {
  std::optional<StoredRun> run;
  platform::UniqueFd fd;
};

std::expected<SlotFile, OsError> read_slot_file(int folder, std::string_view name) {
  auto fd = platform::open_private_file(folder, name, platform::FileOpen::kReadOnly);
  if (!fd) {
    if (fd.error().kind() == platform::ErrorKind::kNotFound) return SlotFile{};
    return std::unexpected(fd.error());
  }
  // open_private_file has refused links, folders and other non-regular items.
  auto size = platform::file_size(fd->get());
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxSnapshotFileBytes) return invalid();
  auto bytes = platform::read_up_to(fd->get(), kMaxSnapshotFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxSnapshotFileBytes) return invalid();
  auto run = read_stored_run(*bytes);
  if (!run) return std::unexpected(run.error());
  return SlotFile{*std::move(run), *std::move(fd)};
}

// True while `name` in `folder` is, itself (not through a link), the regular file held open as
// `held`: the same volume and file id.
bool name_leads_to(int folder, std::string_view name, int held) {
  const auto expected = file_identity(held);
  if (!expected) return false;
  const auto item = platform::open_path_at(folder, std::string(name));
  if (!item) return false;
  const auto status = platform::stat_fd(item->get());
  if (!status || !status->is_regular()) return false;
  const auto actual = file_identity(item->get());
  return actual && *actual == *expected;
}

// Removes our temporary file, but only while its name still leads to it.
void remove_temporary(int folder, std::string_view name, int held) {
  if (name_leads_to(folder, name, held)) {
    (void)platform::unlink_at(folder, std::string(name), Unlink::kFile);
  }
}

struct GlobalStore {
  platform::BreakableMutex mutex;
  std::optional<TimingSnapshotStore> store;  // guarded by `mutex`
};

GlobalStore& global_store() {
  static GlobalStore store;
  return store;
}

}  // namespace

std::string snapshot_slot_name(size_t slot) { return "run-" + std::to_string(slot) + ".json"; }

size_t choose_snapshot_slot(const SnapshotSlots& slots, const TimingRun& run) {
  // Operation ids start again at 1 in every process; the clock domain tells the processes apart.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->run.operation_id == run.operation_id &&
        slots[i]->run.clock_domain == run.clock_domain) {
      return i;
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) return i;
  }
  size_t oldest = 0;
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i]->saved_at_unix_ms < slots[oldest]->saved_at_unix_ms) oldest = i;
  }
  return oldest;
}

std::expected<std::filesystem::path, OsError> timing_store_root() {
  const std::filesystem::path folder = app_data_path(kSettingsFileName).parent_path();
  if (folder.empty() || !folder.is_absolute()) return invalid();
  return folder;
}

std::expected<TimingSnapshotStore, OsError> TimingSnapshotStore::open_creating(
    const std::filesystem::path& app_folder) {
  if (!app_folder.is_absolute()) return invalid();
  TimingSnapshotStore store;
  auto app = platform::open_private_dir(app_folder.string(), platform::MissingDir::kCreate);
  if (!app) return std::unexpected(app.error());
  store.app_folder_ = *std::move(app);
  auto folder = platform::open_private_dir_at(store.app_folder_.get(), kTimingStoreFolderName,
                                              platform::MissingDir::kCreate);
  if (!folder) return std::unexpected(folder.error());
  store.folder_ = *std::move(folder);
  if (!platform::dir_is_private(store.folder_.get())) return invalid();
  store.folder_path_ = app_folder / std::string(kTimingStoreFolderName);
  if (auto reloaded = store.reload_slots(); !reloaded) return std::unexpected(reloaded.error());
  return store;
}

std::expected<void, OsError> TimingSnapshotStore::reload_slots() {
  for (size_t i = 0; i < kTimingSlotCount; ++i) {
    auto slot = read_slot_file(folder_.get(), snapshot_slot_name(i));
    if (!slot) return std::unexpected(slot.error());
    slots_[i] = std::move(slot->run);
  }
  return {};
}

std::expected<size_t, OsError> TimingSnapshotStore::save_run(const TimingRun& run,
                                                             uint64_t saved_at_unix_ms) {
  // Held across choosing, checking and replacing the slot, so that two processes cannot both
  // replace the file one of them checked.
  auto lock = platform::lock_private_file(folder_.get(), kLockFileName, kLockWaitMs, kLockPollMs);
  if (!lock) return std::unexpected(lock.error());
  if (auto reloaded = reload_slots(); !reloaded) return std::unexpected(reloaded.error());

  StoredRun stored;
  stored.schema_version = std::string(kStoredRunSchemaVersion);
  stored.saved_at_unix_ms = saved_at_unix_ms;
  stored.run = run;
  auto validated = validate_stored_run(std::move(stored));
  if (!validated) return std::unexpected(validated.error());
  const std::string text = serialize_stored_run(*validated);
  if (text.size() > kMaxSnapshotFileBytes) return invalid();

  const size_t slot = choose_snapshot_slot(slots_, run);
  const std::string slot_name = snapshot_slot_name(slot);
  // Read again right before replacing: a slot file that is not a valid snapshot is never replaced,
  // and the file read is held open for the identity check below.
  auto current = read_slot_file(folder_.get(), slot_name);
  if (!current) return std::unexpected(current.error());

  const std::string temporary_name =
      next_observer_id(kSnapshotIdPrefix) + std::string(kTemporaryFileSuffix);
  // Created new (an existing name of any kind, a link included, fails), 0600.
  auto temporary = platform::create_exclusive_at(folder_.get(), temporary_name, 0600);
  if (!temporary) return std::unexpected(temporary.error());

  auto failed = [&](OsError error) -> std::expected<size_t, OsError> {
    remove_temporary(folder_.get(), temporary_name, temporary->get());
    return std::unexpected(std::move(error));
  };
  if (auto written = platform::write_all(temporary->get(), text); !written) {
    return failed(written.error());
  }
  if (auto synced = platform::sync_file(temporary->get()); !synced) return failed(synced.error());
  if (!name_leads_to(folder_.get(), temporary_name, temporary->get())) {
    return failed(invalid_timing_snapshot());
  }

  // The old content stays in place until the new file takes its name in one step: either the slot
  // still holds the file verified above and is replaced, or it was empty and must still be free.
  if (current->run) {
    if (!name_leads_to(folder_.get(), slot_name, current->fd.get())) {
      return failed(invalid_timing_snapshot());
    }
  }
  if (before_replace_) before_replace_();
  auto renamed =
      current->run
          ? platform::replace_file_at(folder_.get(), temporary_name, slot_name)
          : platform::rename_at_no_replace(folder_.get(), temporary_name, folder_.get(), slot_name);
  if (!renamed) return failed(renamed.error());
  // Durability of the new name is a nicety for diagnostics; the save has happened either way.
  (void)platform::sync_file(folder_.get());
  slots_[slot] = *std::move(validated);
  return slot;
}

void persist_timing_runs(std::optional<std::string_view> operation_id) {
  // While timing is off nothing is held, and the store is never opened.
  if (!timing_switched_on_hint()) return;
  GlobalStore& global = global_store();
  platform::BreakableMutex::Guard lock(global.mutex);
  if (lock.broken()) return;

  const std::vector<TimingRun> runs = copy_held_runs(operation_id);
  if (runs.empty()) return;

  if (!global.store) {
    auto root = timing_store_root();
    if (!root) return;
    auto opened = TimingSnapshotStore::open_creating(*root);
    if (!opened) return;
    global.store = *std::move(opened);
  }
  for (const TimingRun& run : runs) {
    // A run that cannot be saved is skipped; the next one is tried all the same.
    (void)global.store->save_run(run, platform::unix_time_ms());
  }
}

}  // namespace orvanta::observe
