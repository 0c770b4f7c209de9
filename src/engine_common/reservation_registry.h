// Active reservations: the process-wide registry of the paths engine runs work on.
//
// Every engine run first reserves the file-system paths it works on in one process-wide registry;
// a run whose paths overlap an active reservation is refused as busy. Once the run has a child
// process (or, for native codecs, a cancellation flag) it attaches it to the reservation, and from
// then on a cancellation reaches the child through the registry. Acquisitions join the calling
// thread's current child scope (engine_common/active_child.h).
//
// Lock order: a scope's mutex may be held while the registry's is taken, never the reverse. Kill
// handles are called with the registry's mutex held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_failure.h"

namespace orvanta {

// "Orvanta: 他の処理を実行中です。完了までお待ちください [QV:ERR_INTERNAL]"
AppFailure reservation_busy_message();
// "Orvanta: 内部の処理状態を更新できませんでした [QV:ERR_INTERNAL]"
AppFailure reservation_ids_exhausted_message();
// "Orvanta: 処理を中止しました [QV:ERR_CANCELLED]"
AppFailure scope_closed_message();
// "Orvanta: 処理の取消を開始できませんでした [QV:ERR_INTERNAL]": what a kill handle returns when
// its system call fails.
AppFailure kill_handle_failure_message();

// Owns one handle of the operating system (a job or a process) and can end what it stands for.
// Destroying it closes the handle.
class KillHandle {
 public:
  virtual ~KillHandle() = default;
  // Success, or kill_handle_failure_message() when the system call fails.
  virtual std::expected<void, AppFailure> terminate() = 0;
};

// A shared boolean, initially false, that native code polls; cancelling sets it for good.
class CancellationFlag {
 public:
  CancellationFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { value_->store(true); }
  bool is_cancelled() const { return value_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

// The kill handles of a child process: the secondary is tried first, the primary if that fails.
struct ChildHandles {
  std::unique_ptr<KillHandle> primary;
  std::unique_ptr<KillHandle> secondary;
};

using ChildControl = std::variant<ChildHandles, CancellationFlag>;

class ReservationRegistry;

// The guard of an acquisition. Destroying it while it is armed and its entry is still starting
// (no child attached) removes the entry and its paths; attaching a child consumes it.
class ActiveReservation {
 public:
  ActiveReservation(ActiveReservation&& other) noexcept;
  ActiveReservation& operator=(ActiveReservation&& other) noexcept;
  ActiveReservation(const ActiveReservation&) = delete;
  ActiveReservation& operator=(const ActiveReservation&) = delete;
  ~ActiveReservation();

  uint64_t id() const { return id_; }
  bool armed() const { return armed_; }
  ReservationRegistry* registry() const { return registry_; }

 private:
  friend class ReservationRegistry;
  ActiveReservation(ReservationRegistry* registry, uint64_t id)
      : registry_(registry), id_(id), armed_(true) {}

  ReservationRegistry* registry_ = nullptr;
  uint64_t id_ = 0;
  bool armed_ = false;
};

// True when a cancellation stopped the child or saw another canceller stop it; the kill handle's
// message when both handles failed.
using CancelChildResult = std::expected<bool, AppFailure>;

// The registry of active reservations. One process-wide instance serves the program
// (process_reservation_registry); tests make their own. All operations are thread-safe.
class ReservationRegistry {
 public:
  // `first_id` is the id the first acquisition takes (tests start near the end of the range).
  explicit ReservationRegistry(uint64_t first_id = 1);
  ~ReservationRegistry();
  ReservationRegistry(const ReservationRegistry&) = delete;
  ReservationRegistry& operator=(const ReservationRegistry&) = delete;

  // Reserves the paths (none for read-only runs) unless one overlaps an active path or another
  // path of the request; then joins the calling thread's current scope, if any. Refusals: the
  // busy message, the exhausted-ids message, the closed-scope message; nothing stays reserved.
  std::expected<ActiveReservation, AppFailure> acquire(std::vector<std::filesystem::path> paths);
  // Stores the child control and consumes the guard; returns the id. A guard whose entry is
  // missing or already attached is an internal fault.
  uint64_t attach_child(ActiveReservation&& guard, ChildControl control);
  // The normal end of a run, after its child was waited for. While a cancellation is under way
  // the entry (and its paths) stays until the canceller removes it.
  void release(uint64_t id);
  // What destroying an armed guard does.
  void drop_guard(ActiveReservation& guard);
  // Waits until the id has no entry: after the owner's release, a canceller at work removes it.
  // An owner calls it before it lets go of its child for good (the child's kill handles must not
  // outlive the child's process id).
  void wait_removed(uint64_t id);
  // Whether the entry's cancellation was requested; false without an entry.
  bool cancel_requested(uint64_t id) const;
  // True when the id has no entry.
  bool is_released(uint64_t id) const;
  // Cancels the reservation's child: waits while the entry is starting or another canceller
  // works, stops the child, then waits for the owner's release and removes the entry. Never call
  // it on the thread that owns the reservation.
  CancelChildResult cancel_child(uint64_t id);

  // For tests: active entries, reserved paths, and threads waiting on the registry right now.
  size_t entry_count() const;
  size_t path_count() const;
  size_t waiter_count() const;

 private:
  struct Entry {
    bool attached = false;
    std::optional<ChildControl> control;
    bool cancel_requested = false;
    bool released = false;
  };
  struct ReservedPath;

  void remove_locked(uint64_t id);
  void wait_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> entries_;
  std::vector<ReservedPath> paths_;
  uint64_t next_id_;
  size_t waiters_ = 0;
};

// The registry of this process, created empty at first use.
ReservationRegistry& process_reservation_registry();

// The operations on the process-wide registry.
std::expected<ActiveReservation, AppFailure> acquire_reservation(
    std::vector<std::filesystem::path> paths);
// The guard's operations go to the registry that issued it.
uint64_t attach_child_to_reservation(ActiveReservation&& guard, ChildControl control);
void drop_reservation_guard(ActiveReservation& guard);
void release_reservation(uint64_t id);
void wait_reservation_removed(uint64_t id);
bool reservation_cancel_requested(uint64_t id);
bool reservation_is_released(uint64_t id);
CancelChildResult cancel_reservation_child(uint64_t id);
// The body of the thread a run starts to stop its own child (it must not cancel on its own thread).
CancelChildResult cancel_child_thread(uint64_t id);

// Whether two reservation paths overlap: one starts with the other, component by component. A
// prefix (drive letter, "\\?\", "\\?\UNC\", "\\.\", "\\server\share") and the root must match, then
// each component byte for byte; '/' and '\' both separate, repeated separators and "." are ignored,
// drive letters compare without regard to case.
bool reservation_paths_overlap(std::string_view a, std::string_view b);

}  // namespace orvanta
