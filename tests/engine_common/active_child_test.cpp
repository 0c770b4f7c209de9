/*
 * Tests ReservationRegistry and the child scopes built on it. A run acquires a guard over its
 * output paths, refused while any reserved path overlaps, then attaches a CancellationFlag or a
 * pair of kill handles to turn the guard into an entry under the same id, and releases that id
 * when done. cancel_child raises the flag or terminates the secondary handle, trying the primary
 * only if that fails, waits for the owner's release and removes the entry; if the id is still only
 * a guard, it waits for the attachment first. A scope entered on a thread records the ids that
 * thread acquires, can be closed to refuse new ones, finished to accept them again and cancelled
 * as a whole; the last tests drive it through TaskRuntime and CancelCell and under concurrent
 * load.
 */
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_common/active_child.h"
#include "orvan/task.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

// A child process stand-in: it runs until one of its kill handles ends it.
class FakeChild {
 public:
  // Sets the flag under the mutex and wakes every waiter; wait_ended checks the flag in its
  // predicate, so an end() that comes before the wait is not missed.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  void wait_ended() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Records calls from several threads in arrival order; calls() returns a copy so assertions never
// hold the lock.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Logs each use as "terminate <name>" and its own destruction as "close <name>", so tests can read
// the order in which the registry uses and disposes of handles; a failing handle returns
// kill_handle_failure_message without ending the child, and a null child is allowed when nothing
// needs to end.
class FakeKillHandle final : public KillHandle {
 public:
  FakeKillHandle(std::string name, bool fails, std::shared_ptr<FakeChild> child,
                 std::shared_ptr<CallLog> log)
      : name_(std::move(name)), fails_(fails), child_(std::move(child)), log_(std::move(log)) {}
  ~FakeKillHandle() override { log_->add("close " + name_); }

  std::expected<void, AppFailure> terminate() override {
    log_->add("terminate " + name_);
    if (fails_) return std::unexpected(kill_handle_failure_message());
    if (child_) child_->end();
    return {};
  }

 private:
  std::string name_;
  bool fails_;
  std::shared_ptr<FakeChild> child_;
  std::shared_ptr<CallLog> log_;
};

// Both handles share one child and one log; the pair is returned as the ChildControl that
// attach_child takes, as it takes a CancellationFlag.
ChildControl handles(const std::shared_ptr<FakeChild>& child, const std::shared_ptr<CallLog>& log,
                     bool primary_fails = false, bool secondary_fails = false) {
  ChildHandles h;
  h.primary = std::make_unique<FakeKillHandle>("primary", primary_fails, child, log);
  h.secondary = std::make_unique<FakeKillHandle>("secondary", secondary_fails, child, log);
  return h;
}

// Spins until the given number of threads are blocked inside the registry, so a test knows a
// cancel_child call is already waiting before it acts.
void wait_for_waiters(const ReservationRegistry& registry, size_t count) {
  while (registry.waiter_count() < count) std::this_thread::yield();
}

// Each refusal message keeps the catalogue's form of prefix, text and [QV:...] tag; only the
// closed-scope one is tagged as a cancellation.
TEST(ActiveChildMessages, ExactTexts) {
  EXPECT_EQ(reservation_busy_message().message(),
            "Orvanta: 他の処理を実行中です。完了までお待ちください [QV:ERR_INTERNAL]");
  EXPECT_EQ(reservation_ids_exhausted_message().message(),
            "Orvanta: 内部の処理状態を更新できませんでした [QV:ERR_INTERNAL]");
  EXPECT_EQ(scope_closed_message().message(), "Orvanta: 処理を中止しました [QV:ERR_CANCELLED]");
  EXPECT_EQ(kill_handle_failure_message().message(),
            "Orvanta: 処理の取消を開始できませんでした [QV:ERR_INTERNAL]");
}

TEST(ReservationOverlap, ComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"C:\\data", "C:\\data", true},
      {"C:\\data\\a", "C:\\data", true},
      {"C:\\data2", "C:\\data", false},
      {"C:\\Data", "C:\\data", false},
      {"c:\\data", "C:\\data\\x", true},
      {"D:\\data", "C:\\data", false},
      {"C:/data//a/./b", "C:\\data\\a\\b", true},
      {"C:data", "C:\\data", false},
      {"\\\\?\\C:\\data", "C:\\data", false},
      {"\\\\?\\c:\\data\\x", "\\\\?\\C:\\data", true},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x", false},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share", true},
      {"\\\\srv\\share\\x", "\\\\srv\\share", true},
      {"\\\\srv\\share", "\\\\srv\\other", false},
      {"\\\\.\\pipe\\a", "\\\\.\\pipe", true},
      {"/out", "/out", true},
      {"/out/sub", "/out", true},
      {"/out", "/output", false},
      {"/out//sub/", "/out/sub/./x", true},
      {"/out/./sub", "/out/sub", true},
      {"/Out", "/out", false},
      {"//out", "/out", true},
      {"/out", "out", false},
      {"/a/../b", "/b", false},
      {"/data\\a", "/data", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reservation_paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
    EXPECT_EQ(reservation_paths_overlap(c.b, c.a), c.overlap) << c.b << " | " << c.a;
  }
}

TEST(ReservationRegistry, OverlappingPathsAreBusy) {
  ReservationRegistry registry;
  auto sub = registry.acquire({"/work/out/sub"});
  ASSERT_TRUE(sub);

  // Each of these equals, contains or lies inside the held path under some spelling, so all are
  // refused.
  for (const char* path : {"/work/out", "/work/out/sub/deeper", "/work//out/./sub", "/work/out/sub/"}) {
    auto refused = registry.acquire({path});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), reservation_busy_message());
  }
  // "/work/output" shares only a text prefix with "/work/out", and "/work/Out" differs by case, so
  // neither overlaps.
  EXPECT_TRUE(registry.acquire({"/work/output"}));
  EXPECT_TRUE(registry.acquire({"/work/Out"}));

  // A request naming one path twice, or a folder and a file inside it, refuses itself.
  for (std::vector<std::filesystem::path> request :
       {std::vector<std::filesystem::path>{"/x/a", "/x/a"}, {"/x/b", "/x/b/file"}}) {
    auto refused = registry.acquire(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), reservation_busy_message());
  }
  // A busy second path leaves the first unreserved.
  EXPECT_FALSE(registry.acquire({"/y", "/work/out"}));
  // Still one entry and one path: the refused request did not leave "/y" reserved.
  EXPECT_EQ(registry.entry_count(), 1u);
  EXPECT_EQ(registry.path_count(), 1u);

  // Runs without paths never refuse each other.
  auto read_a = registry.acquire({});
  auto read_b = registry.acquire({});
  EXPECT_TRUE(read_a && read_b);
  // Path-less guards still take an entry each: the held sub guard plus these two.
  EXPECT_EQ(registry.entry_count(), 3u);

  // Once the first run has released, the same request succeeds.
  const uint64_t id = registry.attach_child(std::move(*sub), CancellationFlag{});
  EXPECT_FALSE(registry.acquire({"/work/out"}));
  registry.release(id);
  EXPECT_TRUE(registry.is_released(id));
  EXPECT_TRUE(registry.acquire({"/work/out"}));
}

TEST(ReservationRegistry, IdsAreNeverReused) {
  ReservationRegistry registry;
  std::set<uint64_t> seen;
  for (int i = 0; i < 5; ++i) {
    auto guard = registry.acquire({"/same"});
    ASSERT_TRUE(guard);
    EXPECT_TRUE(seen.insert(guard->id()).second);
  }  // each guard is dropped before the next acquisition
  // Ids start at 1 and keep growing even though each earlier holder is gone, and dropping every
  // guard leaves no entry or path.
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(registry.path_count(), 0u);

  // The constructor argument sets the next id to hand out.
  ReservationRegistry nearly_full(std::numeric_limits<uint64_t>::max() - 1);
  auto last = nearly_full.acquire({"/a"});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), std::numeric_limits<uint64_t>::max() - 1);
  // Dropping the guard frees "/a", so the refusal below can come only from the ids running out.
  nearly_full.drop_guard(*last);
  auto refused = nearly_full.acquire({"/a"});
  ASSERT_FALSE(refused);
  // The acquisition after max - 1 is refused and reserves nothing, so max itself is never handed
  // out.
  EXPECT_EQ(refused.error(), reservation_ids_exhausted_message());
  EXPECT_EQ(nearly_full.path_count(), 0u);
}

TEST(ReservationRegistry, GuardAndAttachment) {
  ReservationRegistry registry;
  auto log = std::make_shared<CallLog>();
  auto guard = registry.acquire({"/g"});
  ASSERT_TRUE(guard);
  const uint64_t id = guard->id();
  ActiveReservation moved = std::move(*guard);
  // Moving a guard disarms the source, and attaching a disarmed guard throws instead of creating
  // an entry.
  EXPECT_FALSE(guard->armed());
  EXPECT_THROW(registry.attach_child(std::move(*guard), CancellationFlag{}), InternalFault);

  // The child may be null because these handles are only closed, never terminated.
  EXPECT_EQ(registry.attach_child(std::move(moved), handles(nullptr, log)), id);
  EXPECT_FALSE(moved.armed());
  // An attached entry outlives its guard; only the release removes it and closes its handles.
  EXPECT_FALSE(registry.is_released(id));
  EXPECT_TRUE(log->calls().empty());
  registry.release(id);
  EXPECT_THAT(log->calls(), ::testing::UnorderedElementsAre("close primary", "close secondary"));
  registry.release(id);  // a second release does nothing
  // Once removed, the id reports no cancellation request.
  EXPECT_FALSE(registry.cancel_requested(id));
}

// The secondary handle is terminated first and the primary only when that fails; the result is an
// error only when both fail.
TEST(ReservationRegistry, KillHandlesSecondaryFirst) {
  struct Case {
    bool primary_fails;
    bool secondary_fails;
    std::vector<std::string> terminates;
    bool ok;
  };
  const Case cases[] = {
      {false, false, {"terminate secondary"}, true},
      {false, true, {"terminate secondary", "terminate primary"}, true},
      {true, true, {"terminate secondary", "terminate primary"}, false},
  };
  for (const Case& c : cases) {
    ReservationRegistry registry;
    auto log = std::make_shared<CallLog>();
    auto guard = registry.acquire({"/k"});
    const uint64_t id =
        registry.attach_child(std::move(*guard), handles(nullptr, log, c.primary_fails, c.secondary_fails));
    // The owner waits for the cancellation request and then releases, which is what lets
    // cancel_child return.
    std::thread owner([&] {
      while (!registry.cancel_requested(id)) std::this_thread::yield();
      registry.release(id);
    });
    CancelChildResult result = registry.cancel_child(id);
    owner.join();
    if (c.ok) {
      EXPECT_EQ(result, CancelChildResult(true));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kill_handle_failure_message());
    }
    std::vector<std::string> calls = log->calls();
    // Cutting the log to the expected length requires the terminate calls to come first; the close
    // calls logged when the entry is removed are cut off.
    calls.resize(c.terminates.size());
    EXPECT_EQ(calls, c.terminates);
    EXPECT_TRUE(registry.is_released(id));  // removed even when both handles failed
    EXPECT_EQ(registry.path_count(), 0u);
  }
}

TEST(ReservationRegistry, FlagIsRaised) {
  ReservationRegistry registry;
  CancellationFlag flag;
  // A path-less reservation can still carry a flag to cancel.
  auto guard = registry.acquire({});
  const uint64_t id = registry.attach_child(std::move(*guard), flag);
  std::thread owner([&] {
    while (!flag.is_cancelled()) std::this_thread::yield();
    EXPECT_TRUE(registry.cancel_requested(id));
    registry.release(id);
  });
  // With a flag instead of handles, cancel_child raises it and cancel_requested is already true
  // when the owner sees it.
  EXPECT_EQ(registry.cancel_child(id), CancelChildResult(true));
  owner.join();
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_EQ(registry.entry_count(), 0u);
}

// cancel_child on an id that is still only a guard blocks instead of failing and acts once
// attach_child supplies the handles.
TEST(ReservationRegistry, CancelOfAStartingReservationWaitsThenCancels) {
  ReservationRegistry registry;
  auto log = std::make_shared<CallLog>();
  auto child = std::make_shared<FakeChild>();
  auto guard = registry.acquire({"/s"});
  const uint64_t id = guard->id();

  CancelChildResult result = false;
  std::thread canceller([&] { result = registry.cancel_child(id); });
  wait_for_waiters(registry, 1);
  // While the canceller waits, nothing is terminated and no cancellation is marked.
  EXPECT_TRUE(log->calls().empty());
  EXPECT_FALSE(registry.cancel_requested(id));

  // Attaching wakes the waiting canceller, which terminates the secondary handle and so ends the
  // child.
  registry.attach_child(std::move(*guard), handles(child, log));
  child->wait_ended();
  EXPECT_TRUE(registry.cancel_requested(id));
  // The paths stay reserved until the owner has released and the canceller removed the entry.
  EXPECT_FALSE(registry.acquire({"/s"}));
  registry.release(id);
  canceller.join();
  EXPECT_EQ(result, CancelChildResult(true));
  EXPECT_THAT(log->calls(), ::testing::UnorderedElementsAre("terminate secondary", "close primary",
                                                            "close secondary"));
  // The terminate call comes before both close calls, which follow only when the entry is removed.
  EXPECT_EQ(log->calls().front(), "terminate secondary");
  EXPECT_TRUE(registry.acquire({"/s"}));
}

TEST(ReservationRegistry, CancelOfAStartingReservationThatGivesUp) {
  ReservationRegistry registry;
  auto guard = registry.acquire({"/s"});
  const uint64_t id = guard->id();
  // Starts true so that the expected false shows cancel_child returned it.
  CancelChildResult result = true;
  std::thread canceller([&] { result = registry.cancel_child(id); });
  wait_for_waiters(registry, 1);
  // Dropping the guard instead of attaching wakes the canceller with nothing to cancel.
  registry.drop_guard(*guard);  // the run gives up before attaching
  canceller.join();
  EXPECT_EQ(result, CancelChildResult(false));
  EXPECT_EQ(registry.entry_count(), 0u);
}

// A second cancel of the same id waits with the first rather than terminating again; both return
// true after the single release, and the secondary handle is terminated only once.
TEST(ReservationRegistry, SecondCancellationWaitsForTheFirst) {
  ReservationRegistry registry;
  auto log = std::make_shared<CallLog>();
  auto child = std::make_shared<FakeChild>();
  auto guard = registry.acquire({"/t"});
  const uint64_t id = registry.attach_child(std::move(*guard), handles(child, log));

  CancelChildResult first = false;
  CancelChildResult second = false;
  std::thread a([&] { first = registry.cancel_child(id); });
  // Waiting for the first canceller's terminate means the second arrives while cancellation is
  // already under way.
  child->wait_ended();
  std::thread b([&] { second = registry.cancel_child(id); });
  wait_for_waiters(registry, 2);  // both wait for the owner's release
  registry.release(id);
  a.join();
  b.join();
  EXPECT_EQ(first, CancelChildResult(true));
  EXPECT_EQ(second, CancelChildResult(true));
  const auto calls = log->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "terminate secondary"), 1);

  // An id that is gone: nothing happens.
  EXPECT_EQ(registry.cancel_child(id), CancelChildResult(false));
  // A cancel of an id that is gone leaves the log untouched.
  EXPECT_EQ(log->calls().size(), calls.size());
}

TEST(ChildScope, ClosedScopeRefusesAndLeavesNothing) {
  ReservationRegistry registry;
  auto scope = child_scope_new(registry);
  // enter() makes the scope current on this thread, so this thread's acquisitions are recorded in
  // it.
  scope->enter();
  auto joined = registry.acquire({"/c/1"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(scope->ids(), std::vector<uint64_t>{joined->id()});

  // After close, acquisitions are refused and add no entry, path or id; the guard already held
  // stays.
  child_scope_close(*scope);
  auto refused = registry.acquire({"/c/2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), scope_closed_message());
  EXPECT_EQ(registry.entry_count(), 1u);
  EXPECT_EQ(registry.path_count(), 1u);
  EXPECT_EQ(scope->ids().size(), 1u);

  // Finished: registrations are accepted again, close has no effect, nothing is cancelled.
  child_scope_finish(*scope);
  child_scope_close(*scope);
  auto after_finish = registry.acquire({"/c/3"});
  ASSERT_TRUE(after_finish);
  const uint64_t id = registry.attach_child(std::move(*after_finish), CancellationFlag{});
  child_scope_cancel_all(*scope);  // would block on the unreleased entry if it cancelled
  EXPECT_FALSE(registry.cancel_requested(id));
  // The scope is not idle while any recorded id is held: here the attached id and the joined
  // guard.
  EXPECT_FALSE(child_scope_is_idle(*scope));
  registry.release(id);
  registry.drop_guard(*joined);
  EXPECT_TRUE(child_scope_is_idle(*scope));
  // Clears this thread's current scope so later tests on the thread start without one.
  child_scope_take_current(*scope);
  EXPECT_EQ(current_child_scope(), nullptr);
}

TEST(ChildScope, CurrentScopeIsPerThread) {
  ReservationRegistry registry;
  auto scope = child_scope_new(registry);
  EXPECT_TRUE(child_scope_is_idle(*scope));  // no ids
  scope->enter();
  EXPECT_EQ(current_child_scope(), scope);

  // Another thread has no current scope, so its acquisition is neither refused nor recorded.
  std::thread other([&] {
    EXPECT_EQ(current_child_scope(), nullptr);
    auto outside = registry.acquire({"/p/other"});
    EXPECT_TRUE(outside);
  });
  other.join();
  EXPECT_TRUE(scope->ids().empty());

  // Registration prunes released ids and keeps the order of the others.
  auto a = registry.acquire({"/p/a"});
  auto b = registry.acquire({"/p/b"});
  auto c = registry.acquire({"/p/c"});
  const uint64_t a_id = a->id(), c_id = c->id();
  // Dropping b removes its entry, and the next acquisition in the scope prunes its id.
  registry.drop_guard(*b);
  auto d = registry.acquire({"/p/d"});
  EXPECT_EQ(scope->ids(), (std::vector<uint64_t>{a_id, c_id, d->id()}));

  // Entering a second scope replaces the current one; take_current with no argument then leaves
  // the thread with none.
  auto replacement = child_scope_new(registry);
  replacement->enter();
  EXPECT_EQ(current_child_scope(), replacement);
  child_scope_take_current();
  EXPECT_EQ(current_child_scope(), nullptr);
  auto unscoped = registry.acquire({"/p/e"});
  EXPECT_TRUE(unscoped);
  // The earlier scope keeps its three ids and the unscoped acquisition is recorded nowhere.
  EXPECT_EQ(scope->ids().size(), 3u);
  EXPECT_TRUE(replacement->ids().empty());
}

// The console thread cancels a task while its handler runs a child on the request's thread.
TEST(ChildScope, TaskCancellationReachesTheChildFromAnotherThread) {
  ReservationRegistry registry;
  // The runtime gets a scope factory over the same registry, so the task's cancel cell has a scope
  // that records this registry's ids.
  TaskRuntime runtime(builtin_action_registry(),
                      std::make_shared<ActiveChildScopeFactory>(registry));
  ActionRequest request;
  request.request_id = "cli-1";
  request.action = "archive.extract";
  ASSERT_TRUE(submit_request(runtime, request));
  // The test expects the first submission to be named task-1 with attempt task-1:attempt-1.
  auto view = runtime_task_view(runtime, "task-1", "task-1:attempt-1");
  ASSERT_TRUE(view);
  CancelCell& cell = *view->cancel_cell;

  auto log = std::make_shared<CallLog>();
  auto child = std::make_shared<FakeChild>();
  std::thread console;
  {
    // The guard marks the cell busy for this block and makes its scope current here, so the
    // acquisition below is recorded and is later refused once the scope is closed.
    HandlerCallGuard call(cell);
    auto guard = registry.acquire({"/dest"});
    ASSERT_TRUE(guard);
    const uint64_t id = registry.attach_child(std::move(*guard), handles(child, log));

    // A cancel from another thread while the handler is busy closes the scope and cancels its ids,
    // which terminates the child.
    console = std::thread([&] { request_cancel(cell); });
    child->wait_ended();  // the engine's wait for its child returns
    EXPECT_TRUE(registry.cancel_requested(id));
    // The console's cancellation waits for this release before it can settle.
    registry.release(id);
    // The handler tries another child: the scope is closed now.
    auto refused = registry.acquire({"/dest2"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), scope_closed_message());
  }
  console.join();
  EXPECT_EQ(cancel_cell_state(cell), CancelState::kCancelSettled);
  EXPECT_EQ(registry.entry_count(), 0u);
  // Leaving the handler block clears the thread's current scope.
  EXPECT_EQ(current_child_scope(), nullptr);
  // After cancellation the attempt cannot move to kAdmitted; the runtime reports the pending
  // cancellation.
  EXPECT_EQ(transition_attempt(runtime, "task-1", "task-1:attempt-1", AttemptState::kAdmitted)
                .error()
                .kind,
            RuntimeErrorKind::kCancellationPending);
}

// A cancellation while no handler is busy stops nothing, but closes the scope for later children;
// a committed cell keeps its children.
TEST(ChildScope, CellStatesAgainstARealScope) {
  ReservationRegistry registry;
  ActiveChildScopeFactory factory(registry);

  {
    CancelCell cell(factory.child_scope_new());
    cell.scope().enter();
    auto guard = registry.acquire({"/idle"});
    const uint64_t id = registry.attach_child(std::move(*guard), CancellationFlag{});
    request_cancel(cell);  // not busy: no cancel_all, which would wait for this thread's release
    EXPECT_EQ(cancel_cell_state(cell), CancelState::kCancelSettled);
    EXPECT_FALSE(registry.cancel_requested(id));
    // The scope is closed even though its id was not cancelled.
    EXPECT_EQ(registry.acquire({"/idle2"}).error(), scope_closed_message());
    registry.release(id);
    child_scope_take_current();
  }
  {
    CancelCell cell(factory.child_scope_new());
    HandlerCallGuard call(cell);
    auto guard = registry.acquire({"/committed"});
    const uint64_t id = registry.attach_child(std::move(*guard), CancellationFlag{});
    // Committing first means a later cancel neither closes the scope nor cancels its ids, and the
    // cell stays kClosed.
    cancel_cell_close_committed(cell);
    std::thread console([&] { request_cancel(cell); });
    console.join();
    EXPECT_FALSE(registry.cancel_requested(id));
    EXPECT_EQ(cancel_cell_state(cell), CancelState::kClosed);
    EXPECT_TRUE(registry.acquire({"/committed2"}));  // a finished scope accepts children
    registry.release(id);
  }
  EXPECT_EQ(registry.entry_count(), 0u);
}

// Many runs reserve overlapping and disjoint paths in their scopes while another thread cancels
// scopes; everything ends released, with unique ids and no waiter left.
TEST(ReservationStress, AcquireReleaseAndCancelConcurrently) {
  ReservationRegistry registry;
  // The list mixes nested, differently spelled and differently cased paths, so requests often
  // overlap; "/s/A" differs from "/s/a" only by case and never overlaps it.
  const std::vector<std::filesystem::path> paths = {
      "/s/a", "/s/a/b", "/s//a/./b/c", "/s/b", "/s/c", "/s/c/d", "/t", "/u/v", "/s/A"};
  constexpr int kWorkers = 6;
  constexpr int kTasksPerWorker = 150;
  constexpr int kRunsPerTask = 4;

  std::mutex scopes_mutex;
  std::vector<std::shared_ptr<ActiveChildScope>> scopes;
  std::mutex ids_mutex;
  std::vector<uint64_t> ids;
  std::atomic<int> workers_left{kWorkers};
  std::atomic<int> busy_refusals{0}, closed_refusals{0}, cancelled_runs{0};

  auto worker = [&](int seed) {
    std::mt19937 random(seed);
    for (int t = 0; t < kTasksPerWorker; ++t) {
      auto scope = child_scope_new(registry);
      {
        std::lock_guard lock(scopes_mutex);
        scopes.push_back(scope);
      }
      scope->enter();
      for (int r = 0; r < kRunsPerTask; ++r) {
        std::vector<std::filesystem::path> request;
        // Each request has zero to two paths; two picks that are equal or nested make the request
        // refuse itself.
        const int count = static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) request.push_back(paths[random() % paths.size()]);
        auto guard = registry.acquire(request);
        if (!guard) {
          (guard.error() == scope_closed_message() ? closed_refusals : busy_refusals)++;
          continue;
        }
        {
          std::lock_guard lock(ids_mutex);
          ids.push_back(guard->id());
        }
        if (random() % 4 == 0) continue;  // gives up before attaching
        CancellationFlag flag;
        const uint64_t id = registry.attach_child(std::move(*guard), flag);
        // A random delay gives the canceller time to reach the attached id before release.
        for (int spin = static_cast<int>(random() % 50); spin > 0; --spin) std::this_thread::yield();
        if (registry.cancel_requested(id)) cancelled_runs++;
        registry.release(id);
      }
      // The thread leaves the scope before starting its next task.
      child_scope_take_current();
    }
    workers_left--;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, w + 1);
  // Keeps picking any recorded scope, including those whose task has ended, closing it and
  // cancelling its ids until every worker has stopped.
  std::thread canceller([&] {
    std::mt19937 random(99);
    while (workers_left.load() > 0) {
      std::shared_ptr<ActiveChildScope> scope;
      {
        std::lock_guard lock(scopes_mutex);
        if (!scopes.empty()) scope = scopes[random() % scopes.size()];
      }
      if (!scope) continue;
      child_scope_close(*scope);
      child_scope_cancel_all(*scope);
      (void)child_scope_is_idle(*scope);
    }
  });
  for (auto& t : threads) t.join();
  canceller.join();

  // No entry, path or blocked waiter is left, so every reservation ended released and every
  // cancel_child returned.
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(registry.path_count(), 0u);
  EXPECT_EQ(registry.waiter_count(), 0u);
  // Ids are recorded at acquisition, including those given up before attaching, and all must
  // differ.
  std::set<uint64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (const auto& scope : scopes) EXPECT_TRUE(child_scope_is_idle(*scope));
  // The mix did happen: some runs were refused as busy and some scopes were closed in time.
  EXPECT_GT(busy_refusals.load() + closed_refusals.load() + cancelled_runs.load(), 0);
}

}  // namespace
}  // namespace orvanta
