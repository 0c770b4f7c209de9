/*
 * Tracks which file-system paths running work holds, and refuses any acquisition whose paths
 * overlap a held path or each other. Each path is reduced to a PathKey, so overlap becomes a
 * component-wise prefix test. An entry starts without a child and becomes attached through
 * attach_child. Dropping its guard while it is still starting removes it; release removes it at
 * the normal end. cancel_child marks it, stops the child, and removes it itself once the owner has
 * released. Each state change notifies one condition variable that every waiter rechecks, and the
 * free functions route to the process-wide instance or to the guard's registry.
 */
#include "engine_common/reservation_registry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

// The text of the InternalFault thrown when a guard no longer matches an entry that can still be
// attached.
constexpr std::string_view kOwnershipLost = "ActiveReservation の所有状態が失われました";

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A path as the overlap test sees it: its prefix (empty for none), whether it has a root, and its
// normal components.
struct PathKey {
  std::string prefix;
  bool has_root = false;
  std::vector<std::string> components;
};

// Takes the text up to the next separator off the front of `rest`, and that separator.
std::string take_component(std::string_view& rest) {
  size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  std::string part(rest.substr(0, end));
  rest.remove_prefix(end < rest.size() ? end + 1 : end);
  return part;
}

// Examples: "C:\out\x" gives prefix "disk:C", a root, and [out, x]. "c:out" gives "disk:C" with no
// root. "\\srv\sh\a" gives "unc:" plus srv and sh, a root, and [a].
PathKey parse_path(std::string_view path) {
  PathKey key;
  std::string_view rest = path;
  // The prefixes all begin with two backslashes, except the drive letter. A doubled '/' is an
  // ordinary repeated separator here: "//out" is "/out".
  if (rest.starts_with("\\\\")) {
    rest.remove_prefix(2);
    if (rest.starts_with("?\\")) {
      rest.remove_prefix(2);
      if (rest.starts_with("UNC\\")) {
        rest.remove_prefix(4);
        std::string server = take_component(rest);
        std::string share = take_component(rest);
        // A NUL joins server and share, so splits such as "a"+"bc" and "ab"+"c" give different
        // prefixes.
        key.prefix = "verbatim-unc:" + server + '\0' + share;
      } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
        key.prefix = std::string("verbatim-disk:") + upper(rest[0]);
        rest.remove_prefix(2);
      } else {
        key.prefix = "verbatim:" + take_component(rest);
      }
    } else if (rest.starts_with(".\\")) {
      rest.remove_prefix(2);
      key.prefix = "device:" + take_component(rest);
    } else {
      std::string server = take_component(rest);
      std::string share = take_component(rest);
      key.prefix = "unc:" + server + '\0' + share;
    }
    // Every prefix but a plain drive letter implies a root.
    key.has_root = true;
  } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    key.prefix = std::string("disk:") + upper(rest[0]);
    rest.remove_prefix(2);
    // A drive-relative path such as "C:x" has no root, so it never overlaps "C:\x".
    key.has_root = !rest.empty() && is_separator(rest[0]);
  } else {
    key.has_root = !rest.empty() && is_separator(rest[0]);
  }
  while (!rest.empty()) {
    std::string part = take_component(rest);
    // Empty parts come from repeated, leading or trailing separators. ".." is kept and compared as
    // plain text.
    if (part.empty() || part == ".") continue;
    key.components.push_back(std::move(part));
  }
  return key;
}

bool keys_overlap(const PathKey& a, const PathKey& b) {
  // A relative "out" and a rooted "/out" never overlap, nor do paths on different drives or
  // shares.
  if (a.prefix != b.prefix || a.has_root != b.has_root) return false;
  const size_t common = std::min(a.components.size(), b.components.size());
  // Example: [out] and [out, x] overlap, but [out, x] and [out, y] do not. An empty component list
  // compares zero elements and overlaps everything with the same prefix and root; for instance "/"
  // overlaps every rooted path without a prefix.
  return std::equal(a.components.begin(), a.components.begin() + common, b.components.begin());
}

// A flag is set and counts as stopped. Otherwise the secondary handle is tried first; if it is
// absent or fails, the primary's result decides.
CancelChildResult stop_child(ChildControl& control) {
  if (auto* flag = std::get_if<CancellationFlag>(&control)) {
    flag->cancel();
    return true;
  }
  auto& handles = std::get<ChildHandles>(control);
  if (handles.secondary && handles.secondary->terminate()) return true;
  if (!handles.primary) return std::unexpected(kill_handle_failure_message());
  auto primary = handles.primary->terminate();
  if (primary) return true;
  return std::unexpected(primary.error());
}

}  // namespace

AppFailure reservation_busy_message() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 他の処理を実行中です。完了までお待ちください"};
}

AppFailure reservation_ids_exhausted_message() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 内部の処理状態を更新できませんでした"};
}

AppFailure scope_closed_message() {
  return AppFailure{AppErrorCode::ERR_CANCELLED, "Orvanta: 処理を中止しました"};
}

AppFailure kill_handle_failure_message() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 処理の取消を開始できませんでした"};
}

bool reservation_paths_overlap(std::string_view a, std::string_view b) {
  return keys_overlap(parse_path(a), parse_path(b));
}

// ---------------------------------------------------------------------------------------------
// The guard.

ActiveReservation::ActiveReservation(ActiveReservation&& other) noexcept
    : registry_(other.registry_), id_(other.id_), armed_(std::exchange(other.armed_, false)) {}

// Any reservation this guard still holds is dropped before it takes the other's. The other is
// disarmed, so its destructor does nothing.
ActiveReservation& ActiveReservation::operator=(ActiveReservation&& other) noexcept {
  if (this != &other) {
    if (armed_ && registry_) registry_->drop_guard(*this);
    registry_ = other.registry_;
    id_ = other.id_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ActiveReservation::~ActiveReservation() {
  if (armed_ && registry_) registry_->drop_guard(*this);
}

// ---------------------------------------------------------------------------------------------
// The registry.

struct ReservationRegistry::ReservedPath {
  PathKey key;
  // Every path of one acquisition carries the same id, so remove_locked erases them together.
  uint64_t id = 0;
};

ReservationRegistry::ReservationRegistry(uint64_t first_id) : next_id_(first_id) {}

ReservationRegistry::~ReservationRegistry() = default;

std::expected<ActiveReservation, AppFailure> ReservationRegistry::acquire(
    std::vector<std::filesystem::path> paths) {
  std::vector<PathKey> keys;
  keys.reserve(paths.size());
  // Parsing touches no shared state, so it happens before the lock is taken.
  for (const auto& path : paths) keys.push_back(parse_path(path.string()));

  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // A request with no paths skips both checks and still gets an id and an entry.
    for (const PathKey& key : keys) {
      for (const ReservedPath& reserved : paths_) {
        if (keys_overlap(key, reserved.key)) return std::unexpected(reservation_busy_message());
      }
    }
    // Paths within one request are checked pairwise, so "out" with "out/x" in the same request is
    // refused as busy.
    for (size_t j = 0; j < keys.size(); ++j) {
      for (size_t k = 0; k < j; ++k) {
        if (keys_overlap(keys[j], keys[k])) return std::unexpected(reservation_busy_message());
      }
    }
    // The maximum value is never handed out. With next_id_ at max-1, one more acquisition succeeds
    // and the next is refused.
    if (next_id_ == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(reservation_ids_exhausted_message());
    }
    id = next_id_++;
    for (PathKey& key : keys) paths_.push_back(ReservedPath{std::move(key), id});
    entries_.emplace(id, Entry{});
    wake_.notify_all();
  }

  // The scope is joined outside the registry's mutex, which keeps the lock order. On refusal the
  // entry is removed only if it is still starting, so no paths stay reserved.
  if (auto joined = register_in_current_scope(*this, id); !joined) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.attached) remove_locked(id);
    wake_.notify_all();
    return std::unexpected(std::move(joined.error()));
  }
  return ActiveReservation(this, id);
}

uint64_t ReservationRegistry::attach_child(ActiveReservation&& guard, ChildControl control) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(guard.id_);
  // The guard must come from this registry, still be armed, and match an existing entry that has
  // no child yet.
  if (guard.registry_ != this || !guard.armed_ || it == entries_.end() || it->second.attached) {
    lock.unlock();
    throw InternalFault(std::string(kOwnershipLost));
  }
  it->second.control.emplace(std::move(control));
  it->second.attached = true;
  // Disarming stops the moved-in guard's destructor from removing the entry, which is now
  // attached.
  guard.armed_ = false;
  // Wakes a cancel_child that was waiting for the entry to be attached.
  wake_.notify_all();
  return guard.id_;
}

void ReservationRegistry::release(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // An unknown id, such as one already removed, is ignored.
  if (it == entries_.end()) return;
  if (it->second.cancel_requested) {
    // The canceller's second loop sees this flag and removes the entry after stopping the child.
    it->second.released = true;  // the canceller removes the entry
  } else {
    remove_locked(id);
  }
  wake_.notify_all();
}

void ReservationRegistry::drop_guard(ActiveReservation& guard) {
  // The guard is disarmed before locking, so a repeated drop does nothing. An attached entry is
  // left to release or cancel_child.
  if (!guard.armed_ || guard.registry_ != this) return;
  guard.armed_ = false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(guard.id_);
  if (it == entries_.end() || it->second.attached) return;
  remove_locked(guard.id_);
  wake_.notify_all();
}

void ReservationRegistry::wait_removed(uint64_t id) {
  std::unique_lock lock(mutex_);
  while (entries_.contains(id)) wait_locked(lock);
}

bool ReservationRegistry::cancel_requested(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.cancel_requested;
}

bool ReservationRegistry::is_released(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return !entries_.contains(id);
}

// An id with no entry yields false at once. If the entry vanishes while waiting, the result is
// seen: true if another canceller was at work, false if the guard dropped it before any child was
// attached.
CancelChildResult ReservationRegistry::cancel_child(uint64_t id) {
  std::unique_lock lock(mutex_);
  if (!entries_.contains(id)) return false;

  bool seen = false;
  while (true) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return seen;
    if (!it->second.attached) {
      wait_locked(lock);  // still starting: wait for the child or the guard's drop
    } else if (it->second.cancel_requested) {
      seen = true;  // another canceller is at work: wait until it has removed the entry
      wait_locked(lock);
    } else {
      break;
    }
  }

  Entry& entry = entries_.at(id);
  // The flag is set before stopping, so a release that arrives from now on only marks the entry,
  // and this canceller removes it.
  entry.cancel_requested = true;
  CancelChildResult result = stop_child(*entry.control);
  wake_.notify_all();

  // The owner still waits for its child and runs its finishing step; the paths stay reserved
  // until it has released.
  while (true) {
    auto it = entries_.find(id);
    if (it == entries_.end()) break;
    if (it->second.released) {
      remove_locked(id);
      wake_.notify_all();
      break;
    }
    wait_locked(lock);
  }
  // Returns the stop result even though the owner may have finished on its own meanwhile.
  return result;
}

size_t ReservationRegistry::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t ReservationRegistry::path_count() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

size_t ReservationRegistry::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

// Callers hold the mutex and notify the waiters themselves.
void ReservationRegistry::remove_locked(uint64_t id) {
  entries_.erase(id);  // destroying the child control closes its handles
  std::erase_if(paths_, [id](const ReservedPath& path) { return path.id == id; });
}

void ReservationRegistry::wait_locked(std::unique_lock<std::mutex>& lock) {
  // Counts blocked threads for waiter_count. The wait can return without any change, so callers
  // re-test their condition in a loop.
  ++waiters_;
  wake_.wait(lock);
  --waiters_;
}

ReservationRegistry& process_reservation_registry() {
  static ReservationRegistry registry;
  return registry;
}

std::expected<ActiveReservation, AppFailure> acquire_reservation(
    std::vector<std::filesystem::path> paths) {
  return process_reservation_registry().acquire(std::move(paths));
}

uint64_t attach_child_to_reservation(ActiveReservation&& guard, ChildControl control) {
  // A guard with no registry is treated as lost ownership.
  if (!guard.registry()) throw InternalFault(std::string(kOwnershipLost));
  return guard.registry()->attach_child(std::move(guard), std::move(control));
}

void drop_reservation_guard(ActiveReservation& guard) {
  if (guard.registry()) guard.registry()->drop_guard(guard);
}

void release_reservation(uint64_t id) { process_reservation_registry().release(id); }

void wait_reservation_removed(uint64_t id) { process_reservation_registry().wait_removed(id); }

bool reservation_cancel_requested(uint64_t id) {
  return process_reservation_registry().cancel_requested(id);
}

bool reservation_is_released(uint64_t id) { return process_reservation_registry().is_released(id); }

CancelChildResult cancel_reservation_child(uint64_t id) {
  return process_reservation_registry().cancel_child(id);
}

// The same as cancel_reservation_child.
CancelChildResult cancel_child_thread(uint64_t id) { return cancel_reservation_child(id); }

}  // namespace orvanta
