/*
 * Tests the cancel cell that stands between a task and its child scope, driven through a
 * FakeChildScope that records each call it receives and runs test hooks. request_cancel moves the
 * cell from open through cancelling to settled or requested, depending on whether the cell is busy
 * and the scope idle, and it reaches the scope only on the first request. A close, whether
 * committed or moved, finishes the scope and wins over any request. A concurrent second request
 * waits for the first, and HandlerCallGuard brackets a handler call with busy and the scope's
 * enter and take_current.
 */
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_child_scope.h"
#include "orvan/task_cancel.h"

namespace orvanta {
namespace {

using Calls = std::vector<std::string>;
using testing::FakeChildScope;

struct Cell {
  // Declared before cell, so the scope exists when the cell is constructed from it.
  std::shared_ptr<FakeChildScope> scope = std::make_shared<FakeChildScope>();
  CancelCell cell{scope};
};

TEST(CancelCell, OpenCellReachesTheScopeByBusyAndIdle) {
  struct Case {
    bool busy;
    bool idle;
    Calls calls;
    CancelState state;
    CancelOutcome outcome;
  };
  // Not busy: the request only closes the scope and settles at once. Busy: it also cancels all
  // children and asks is_idle; an idle scope settles the cell, a busy one leaves it requested.
  const Case cases[] = {
      {false, true, {"close"}, CancelState::kCancelSettled, CancelOutcome::kSettled},
      // Not busy: the scope's idleness is not even asked.
      {false, false, {"close"}, CancelState::kCancelSettled, CancelOutcome::kSettled},
      {true, true, {"close", "cancel_all", "is_idle"}, CancelState::kCancelSettled,
       CancelOutcome::kSettled},
      {true, false, {"close", "cancel_all", "is_idle"}, CancelState::kCancelRequested,
       CancelOutcome::kRequested},
  };
  for (const Case& c : cases) {
    Cell t;
    t.scope->idle = c.idle;
    t.cell.busy = c.busy;
    // The cell's mutex is free while the scope runs: reading the state from inside must not block.
    CancelState seen_inside = CancelState::kOpen;
    // Runs inside request_cancel's call to close, where the cell must already read kCancelling.
    t.scope->on_close = [&] { seen_inside = cancel_cell_state(t.cell); };
    EXPECT_EQ(cancel_cell_outcome(t.cell), CancelOutcome::kNotRequested);
    request_cancel(t.cell);
    EXPECT_EQ(seen_inside, CancelState::kCancelling);
    EXPECT_EQ(t.scope->calls(), c.calls);
    EXPECT_EQ(cancel_cell_state(t.cell), c.state);
    EXPECT_EQ(cancel_cell_outcome(t.cell), c.outcome);
  }
}

TEST(CancelCell, LaterRequestsDoNotCallTheScopeAgain) {
  Cell requested;
  requested.cell.busy = true;
  requested.scope->idle = false;
  request_cancel(requested.cell);
  // Clears the recorded calls so the repeat request can be shown to make none.
  requested.scope->clear();
  request_cancel(requested.cell);
  EXPECT_TRUE(requested.scope->calls().empty());
  EXPECT_EQ(cancel_cell_state(requested.cell), CancelState::kCancelRequested);

  // The cancelled path settles a requested cell once the scope is idle.
  EXPECT_TRUE(cancel_cell_mark_settled(requested.cell));
  EXPECT_EQ(cancel_cell_state(requested.cell), CancelState::kCancelSettled);
  EXPECT_TRUE(cancel_cell_mark_settled(requested.cell));
  request_cancel(requested.cell);
  EXPECT_TRUE(requested.scope->calls().empty());

  Cell closed;
  // A moved close finishes the scope and leaves the cell closed, whose outcome reads settled;
  // later requests no longer reach the scope.
  cancel_cell_close_moved(closed.cell);
  EXPECT_EQ(closed.scope->calls(), Calls{"finish"});
  request_cancel(closed.cell);
  EXPECT_EQ(closed.scope->calls(), Calls{"finish"});
  EXPECT_EQ(cancel_cell_state(closed.cell), CancelState::kClosed);
  EXPECT_EQ(cancel_cell_outcome(closed.cell), CancelOutcome::kSettled);
  EXPECT_FALSE(cancel_cell_mark_settled(closed.cell));

  Cell open;
  EXPECT_FALSE(cancel_cell_mark_settled(open.cell));
  EXPECT_EQ(cancel_cell_state(open.cell), CancelState::kOpen);
}

TEST(CancelCell, CloseWinsOverARunningRequestAndAfterIt) {
  Cell t;
  t.cell.busy = true;
  // The close lands while the request is inside cancel_all, so finish appears between cancel_all
  // and is_idle, and the cell ends closed, not settled.
  t.scope->on_cancel_all = [&] { cancel_cell_close_committed(t.cell); };
  request_cancel(t.cell);
  EXPECT_EQ(cancel_cell_state(t.cell), CancelState::kClosed);
  EXPECT_EQ(t.scope->calls(), (Calls{"close", "cancel_all", "finish", "is_idle"}));

  Cell after;
  request_cancel(after.cell);
  // A close after a request turns the cell closed, and closed no longer counts as requested.
  cancel_cell_close_committed(after.cell);
  EXPECT_EQ(cancel_cell_state(after.cell), CancelState::kClosed);
  EXPECT_FALSE(cancel_state_is_requested(cancel_cell_state(after.cell)));
}

TEST(CancelCell, SecondRequestWaitsForTheFirst) {
  Cell t;
  // close_entered tells the test the first request is inside close; release_close keeps it there
  // until the second request is seen waiting.
  std::latch close_entered(1);
  std::latch release_close(1);
  t.scope->on_close = [&] {
    close_entered.count_down();
    release_close.wait();
  };
  std::thread first([&] { request_cancel(t.cell); });
  close_entered.wait();
  EXPECT_EQ(cancel_cell_state(t.cell), CancelState::kCancelling);

  std::atomic<bool> second_done{false};
  std::thread second([&] {
    request_cancel(t.cell);
    second_done = true;
  });
  while (cancel_cell_waiters(t.cell) == 0) std::this_thread::yield();
  EXPECT_FALSE(second_done.load());
  release_close.count_down();
  first.join();
  second.join();
  EXPECT_TRUE(second_done.load());
  // The scope saw one close only, since the second request found the cell past open; the cell ends
  // settled because it was never busy.
  EXPECT_EQ(t.scope->calls(), Calls{"close"});
  EXPECT_EQ(cancel_cell_waiters(t.cell), 0u);
  EXPECT_EQ(cancel_cell_state(t.cell), CancelState::kCancelSettled);
}

TEST(CancelCell, HandlerCallMarksBusyBeforeEnteringTheScope) {
  Cell t;
  bool busy_at_enter = false;
  t.scope->on_enter = [&] { busy_at_enter = t.cell.busy.load(); };
  {
    // The guard sets busy before entering the scope and clears it when destroyed, which is when
    // take_current is recorded.
    HandlerCallGuard call(t.cell);
    EXPECT_TRUE(t.cell.busy.load());
    // A cancellation from another thread while the handler is busy cancels the scope's children.
    std::thread console([&] { request_cancel(t.cell); });
    console.join();
  }
  EXPECT_TRUE(busy_at_enter);
  EXPECT_FALSE(t.cell.busy.load());
  EXPECT_EQ(t.scope->calls(), (Calls{"enter", "close", "cancel_all", "is_idle", "take_current"}));
  // After the cancellation, setting busy back to true is refused while clearing it still succeeds.
  EXPECT_FALSE(cancel_cell_set_busy(t.cell, true));
  EXPECT_TRUE(cancel_cell_set_busy(t.cell, false));
}

TEST(CancelCell, StateTexts) {
  EXPECT_EQ(cancel_state_text(CancelState::kCancelRequested), "cancel_requested");
  // Cancelling and settled count as requested; open and closed do not.
  EXPECT_TRUE(cancel_state_is_requested(CancelState::kCancelling));
  EXPECT_TRUE(cancel_state_is_requested(CancelState::kCancelSettled));
  EXPECT_FALSE(cancel_state_is_requested(CancelState::kOpen));
  EXPECT_FALSE(cancel_state_is_requested(CancelState::kClosed));
}

}  // namespace
}  // namespace orvanta
