/*
 * Implements the per-task child scope. A reservation registered on a thread whose current scope is
 * set is recorded by id, and the scope can later cancel those ids or report whether all are
 * released. The current scope lives in a thread-local slot. close refuses further registrations
 * until finish; finish lifts that refusal and also turns cancel_all into a no-op.
 */
#include "engine_common/active_child.h"

#include <algorithm>
#include <utility>

#include "platform/internal_fault.h"

namespace orvanta {
namespace {

// The slot shares ownership, so a scope stays alive while any thread has it current.
thread_local std::shared_ptr<ActiveChildScope> t_current_scope;

}  // namespace

// The ids are copied under the scope's mutex and cancelled after it is released, so cancel_child
// never runs under that lock. A failed cancel is ignored.
void ActiveChildScope::cancel_all() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    if (!finished_) ids = ids_;
  }
  for (uint64_t id : ids) (void)registry_.cancel_child(id);
}

// An empty scope is idle, and so is one whose ids are all released; a finished scope is checked
// the same way.
bool ActiveChildScope::is_idle() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    ids = ids_;
  }
  return std::all_of(ids.begin(), ids.end(), [this](uint64_t id) { return registry_.is_released(id); });
}

// shared_from_this needs an existing shared owner, as child_scope_new provides; without one it
// throws.
void ActiveChildScope::enter() { t_current_scope = shared_from_this(); }

// Empties the calling thread's slot, whichever scope it holds.
void ActiveChildScope::take_current() { t_current_scope.reset(); }

void ActiveChildScope::close() {
  std::lock_guard lock(mutex_);
  // A finished scope cannot be closed.
  if (!finished_) closed_ = true;
}

void ActiveChildScope::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
}

std::vector<uint64_t> ActiveChildScope::ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

bool ActiveChildScope::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ActiveChildScope::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::shared_ptr<ActiveChildScope> child_scope_new() {
  return child_scope_new(process_reservation_registry());
}

std::shared_ptr<ActiveChildScope> child_scope_new(ReservationRegistry& registry) {
  return std::make_shared<ActiveChildScope>(registry);
}

std::shared_ptr<ChildScope> ActiveChildScopeFactory::child_scope_new() {
  return orvanta::child_scope_new(registry_);
}

std::shared_ptr<ActiveChildScope> current_child_scope() { return t_current_scope; }

void child_scope_take_current() { t_current_scope.reset(); }

std::expected<void, AppFailure> register_in_current_scope(ReservationRegistry& registry,
                                                           uint64_t id) {
  // Held in a local so that the scope outlives this call.
  const std::shared_ptr<ActiveChildScope> scope = t_current_scope;
  if (!scope) return {};
  if (&scope->registry_ != &registry) {
    throw InternalFault("a reservation joined a child scope of another registry");
  }
  std::lock_guard lock(scope->mutex_);
  // A scope that is both closed and finished records ids again.
  if (scope->closed_ && !scope->finished_) return std::unexpected(scope_closed_message());
  // Lock order allows the registry under the scope's mutex.
  std::erase_if(scope->ids_, [&registry](uint64_t old) { return registry.is_released(old); });
  // The pruning above keeps the list to unreleased ids, so it does not grow with every reservation
  // a long task releases.
  scope->ids_.push_back(id);
  return {};
}

}  // namespace orvanta
