// What the runtime sees of a task's child scope: the scope of the engine child processes started
// on behalf of one task.
//
// The scopes themselves belong to the engines, a layer above the runtime; the runtime reaches them
// only through this interface and obtains them from a ChildScopeFactory given by its caller.
// Implementations are thread-safe: the console control handler's thread closes and cancels a
// scope while the request's thread may be inside a handler that registers children in it.
#pragma once

#include <memory>

namespace orvanta {

class ChildScope {
 public:
  virtual ~ChildScope() = default;

  // Cancels every child recorded in the scope (none once the scope is finished). Blocks until each
  // cancelled child's owner has released it; never call it on the thread that owns a child.
  virtual void cancel_all() = 0;
  // True when every child recorded in the scope has been released (and for a scope without any).
  virtual bool is_idle() = 0;
  // Makes the scope the calling thread's current scope: children registered on this thread join it.
  virtual void enter() = 0;
  // Empties the calling thread's current-scope slot, whatever scope it holds.
  virtual void take_current() = 0;
  // Refuses further children, unless the scope is already finished.
  virtual void close() = 0;
  // Past the point of no return: nothing is cancelled any more and close has no effect.
  virtual void finish() = 0;
};

class ChildScopeFactory {
 public:
  virtual ~ChildScopeFactory() = default;
  // A new, empty, open scope. Cannot fail.
  virtual std::shared_ptr<ChildScope> child_scope_new() = 0;
};

inline void child_scope_cancel_all(ChildScope& scope) { scope.cancel_all(); }
inline bool child_scope_is_idle(ChildScope& scope) { return scope.is_idle(); }
inline void child_scope_enter(ChildScope& scope) { scope.enter(); }
inline void child_scope_take_current(ChildScope& scope) { scope.take_current(); }
inline void child_scope_close(ChildScope& scope) { scope.close(); }
inline void child_scope_finish(ChildScope& scope) { scope.finish(); }

}  // namespace orvanta
