// Child scopes: each task of the runtime has a ChildScope; reservations made on a thread while the
// scope is that thread's current scope are recorded in it, and the task's cancellation closes the
// scope and cancels them all (the registry itself is in engine_common/reservation_registry.h).
//
// Lock order: a scope's mutex may be held while the registry's is taken, never the reverse.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_common/reservation_registry.h"
#include "orvan/task_scope.h"

namespace orvanta {

// The scope of the engine children of one task. Made shared (child_scope_new); its state is
// guarded by its own mutex.
class ActiveChildScope final : public ChildScope,
                               public std::enable_shared_from_this<ActiveChildScope> {
 public:
  explicit ActiveChildScope(ReservationRegistry& registry) : registry_(registry) {}

  void cancel_all() override;
  bool is_idle() override;
  void enter() override;
  void take_current() override;
  void close() override;
  void finish() override;

  ReservationRegistry& registry() const { return registry_; }
  // For tests: the recorded ids, closed and finished.
  std::vector<uint64_t> ids() const;
  bool closed() const;
  bool finished() const;

 private:
  friend std::expected<void, AppFailure> register_in_current_scope(ReservationRegistry& registry,
                                                                      uint64_t id);

  ReservationRegistry& registry_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> ids_;
  bool closed_ = false;
  bool finished_ = false;
};

// A new, empty, open scope on the process-wide registry (or on the given one).
std::shared_ptr<ActiveChildScope> child_scope_new();
std::shared_ptr<ActiveChildScope> child_scope_new(ReservationRegistry& registry);

// The factory the runtime is given: scopes on one registry (the process-wide one by default).
class ActiveChildScopeFactory final : public ChildScopeFactory {
 public:
  ActiveChildScopeFactory() : registry_(process_reservation_registry()) {}
  explicit ActiveChildScopeFactory(ReservationRegistry& registry) : registry_(registry) {}
  std::shared_ptr<ChildScope> child_scope_new() override;

 private:
  ReservationRegistry& registry_;
};

// The calling thread's current scope, or nullptr. Every new thread starts without one.
std::shared_ptr<ActiveChildScope> current_child_scope();
// Empties the calling thread's current-scope slot.
void child_scope_take_current();

// Joins the calling thread's current scope, if any: refused with the closed-scope message when it
// is closed and not finished; otherwise prunes released ids and records this one. Called by
// acquisitions; the registry must be the scope's own.
std::expected<void, AppFailure> register_in_current_scope(ReservationRegistry& registry,
                                                           uint64_t id);

}  // namespace orvanta
