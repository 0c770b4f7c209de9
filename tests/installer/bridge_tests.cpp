// The bridge's state machine, and the bridge driving a model of the installer window: the Cancel
// button, the system menu's Close item, the status text, the subclass and the owner thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge.h"
#include "fake_window_port.h"

namespace orvan_cancel {
namespace {

using testing::FakeWindowPort;
using S = BridgeState;
using P = Phase;

// Puts a machine into `state` through its own transitions.
void drive_to(BridgeMachine& m, S state, bool cancel_confirmed) {
  // Reaches each state only through the machine's public transitions, so read() reports a
  // genuinely reachable state. Answer 6 confirms a cancel. RollingBack with cancel_confirmed
  // passes through CancelRequested first; otherwise it starts straight from Running, which the
  // table treats as an install error. Cancelled always goes through a confirmed rollback, since
  // only that path accepts the Cancelled phase.
  switch (state) {
    case S::Running: return;
    case S::Confirming: m.begin_confirm(); return;
    case S::CancelRequested: m.begin_confirm(); m.end_confirm(6); return;
    case S::Committing: m.begin_commit(false); return;
    case S::RollingBack:
      if (cancel_confirmed) drive_to(m, S::CancelRequested, true);
      m.apply_phase(P::RollingBack, false);
      return;
    case S::Cancelled: drive_to(m, S::RollingBack, true); m.apply_phase(P::Cancelled, false); return;
    case S::Failed: m.apply_phase(P::Failed, false); return;
    case S::Completed: m.begin_commit(false); m.apply_phase(P::Completed, false); return;
    case S::Closed: m.close(); return;
  }
}

// Each row gives a start state, whether the user confirmed a cancel, a phase applied with the flag
// false, whether it is accepted, and the resulting state. Cancelled is accepted only from a
// confirmed RollingBack. Completed is accepted only from Committing. Committing refuses Waiting
// and RollingBack. Ended states refuse everything except Failed while already Failed.
TEST(BridgeMachineTest, PhaseWordsFollowTheTransitionTable) {
  struct Case {
    S from;
    bool cancel_confirmed;
    P phase;
    bool accepted;
    S to;
  };
  const Case cases[] = {
      {S::Running, false, P::Waiting, true, S::Running},
      {S::CancelRequested, true, P::Copying, true, S::CancelRequested},
      {S::Committing, false, P::Waiting, false, S::Committing},
      {S::Running, false, P::RollingBack, true, S::RollingBack},
      {S::CancelRequested, true, P::RollingBack, true, S::RollingBack},
      {S::Committing, false, P::RollingBack, false, S::Committing},
      {S::RollingBack, true, P::Cancelled, true, S::Cancelled},
      {S::RollingBack, false, P::Cancelled, false, S::RollingBack},  // an install error, no user cancel
      {S::CancelRequested, true, P::Cancelled, false, S::CancelRequested},
      {S::RollingBack, false, P::Failed, true, S::Failed},
      {S::Committing, false, P::Failed, true, S::Failed},
      {S::Failed, false, P::Failed, true, S::Failed},
      {S::Cancelled, true, P::Failed, false, S::Cancelled},
      {S::Completed, false, P::Failed, false, S::Completed},
      {S::Closed, false, P::Failed, false, S::Closed},
      {S::Committing, false, P::Completed, true, S::Completed},
      {S::Running, false, P::Completed, false, S::Running},
      {S::Completed, false, P::Completed, false, S::Completed},
      {S::Cancelled, true, P::Waiting, false, S::Cancelled},
      {S::Closed, false, P::Copying, false, S::Closed},
      // On the owner thread a confirmation is judged as it stands.
      {S::Confirming, false, P::Waiting, false, S::Confirming},
      {S::Confirming, false, P::Failed, true, S::Failed},
  };
  for (const auto& c : cases) {
    BridgeMachine m;
    drive_to(m, c.from, c.cancel_confirmed);
    // Guards the table against drive_to failing to reach the row's start state.
    ASSERT_EQ(m.read().state, c.from);
    EXPECT_EQ(m.apply_phase(c.phase, false), c.accepted)
        << static_cast<int>(c.from) << " " << static_cast<int>(c.phase);
    EXPECT_EQ(m.read().state, c.to) << static_cast<int>(c.from) << " " << static_cast<int>(c.phase);
  }
}

// poll_word depends on the state alone. Only Running accepts a commit and moves to Committing;
// CancelRequested and Cancelled answer cancel, and every other state answers error without
// changing.
TEST(BridgeMachineTest, CommitAndPollAnswersByState) {
  struct Case {
    S state;
    TextView poll;
    TextView commit;
    S after_commit;
  };
  const Case cases[] = {
      {S::Running, kResultContinue, kResultCommit, S::Committing},
      {S::Confirming, kResultContinue, kResultError, S::Confirming},  // owner thread: no wait
      {S::CancelRequested, kResultCancel, kResultCancel, S::CancelRequested},
      {S::Committing, kResultContinue, kResultError, S::Committing},
      {S::RollingBack, kResultError, kResultError, S::RollingBack},
      {S::Cancelled, kResultCancel, kResultCancel, S::Cancelled},
      {S::Failed, kResultError, kResultError, S::Failed},
      {S::Completed, kResultError, kResultError, S::Completed},
      {S::Closed, kResultError, kResultError, S::Closed},
  };
  for (const auto& c : cases) {
    BridgeMachine m;
    drive_to(m, c.state, true);
    EXPECT_EQ(poll_word(c.state), c.poll);
    EXPECT_EQ(m.begin_commit(false), c.commit) << static_cast<int>(c.state);
    EXPECT_EQ(m.read().state, c.after_commit);
  }
}

// A Waiting phase leaves the state Running but makes commits fail until a Copying phase arrives.
TEST(BridgeMachineTest, CommitWhileWaitingIsRefusedUntilCopyingAgain) {
  BridgeMachine m;
  EXPECT_TRUE(m.apply_phase(P::Waiting, true));
  EXPECT_EQ(m.begin_commit(true), kResultError);
  EXPECT_EQ(m.read().state, S::Running);
  EXPECT_TRUE(m.apply_phase(P::Copying, true));
  EXPECT_EQ(m.begin_commit(true), kResultCommit);
}

// A second begin_confirm returns false while one dialog is open. end_confirm(7) returns to Running
// without a confirmed cancel, 6 moves to CancelRequested, and after close() an ended dialog
// changes nothing.
TEST(BridgeMachineTest, ConfirmationEndsOnlyFromConfirming) {
  BridgeMachine m;
  EXPECT_TRUE(m.begin_confirm());
  EXPECT_FALSE(m.begin_confirm());  // a second press while the dialog is open
  m.end_confirm(7);
  EXPECT_EQ(m.read().state, S::Running);
  EXPECT_FALSE(m.read().cancel_confirmed);
  m.begin_confirm();
  m.end_confirm(6);
  EXPECT_EQ(m.read().state, S::CancelRequested);
  EXPECT_TRUE(m.read().cancel_confirmed);
  m.close();
  m.end_confirm(7);  // a dialog ended after the bridge closed changes nothing
  EXPECT_EQ(m.read().state, S::Closed);
}

TEST(BridgeMachineTest, WorkerCallsWaitWhileConfirming) {
  // 6: the user cancels, 7: continues, 0: the bridge closes while the dialog is open.
  for (int answer : {6, 7, 0}) {
    // Separate machines let the blocked commit and the blocked phase call each be released by
    // their own answer.
    BridgeMachine commit_machine;
    BridgeMachine phase_machine;
    commit_machine.begin_confirm();
    phase_machine.begin_confirm();
    auto commit = std::async(std::launch::async, [&] { return commit_machine.begin_commit(true); });
    auto phase = std::async(std::launch::async, [&] { return phase_machine.apply_phase(P::Copying, true); });
    // The commit call must still be waiting after 50 ms. The phase call has had that same time, so
    // a zero wait suffices to see it blocked.
    EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(phase.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Both machines end the same way: answer 0 closes them, and the others finish the dialog.
    for (BridgeMachine* m : {&commit_machine, &phase_machine}) {
      if (answer == 0) m->close();
      else m->end_confirm(answer);
    }
    // With 6 the commit answers cancel, with 7 it goes ahead, and closing makes it fail. The phase
    // is accepted unless the machine closed.
    EXPECT_EQ(commit.get(), answer == 6 ? kResultCancel : answer == 7 ? kResultCommit : kResultError);
    EXPECT_EQ(phase.get(), answer != 0);
  }
}

// plan_refresh works from a snapshot of state and waiting flag alone. Ended states only ask for
// the menu to be restored. Cancel is enabled only in Running, and the Close item is grayed in
// every other active state. The status switches to Waiting over Cancelling while waiting in
// CancelRequested or RollingBack.
TEST(RefreshPlanTest, ControlsFollowTheActiveStates) {
  struct Case {
    S state;
    bool waiting;
    bool restore_only;
    bool cancel_enabled;
    unsigned close_bits;
    StatusChoice status;
  };
  const Case cases[] = {
      {S::Running, false, false, true, kMenuEnabled, StatusChoice::Saved},
      {S::Running, true, false, true, kMenuEnabled, StatusChoice::Saved},
      {S::Confirming, false, false, false, kMenuGrayed, StatusChoice::Saved},
      {S::CancelRequested, false, false, false, kMenuGrayed, StatusChoice::Cancelling},
      {S::CancelRequested, true, false, false, kMenuGrayed, StatusChoice::Waiting},
      {S::Committing, true, false, false, kMenuGrayed, StatusChoice::Committing},
      {S::RollingBack, false, false, false, kMenuGrayed, StatusChoice::Cancelling},
      {S::RollingBack, true, false, false, kMenuGrayed, StatusChoice::Waiting},
      {S::Cancelled, false, true, false, kMenuGrayed, StatusChoice::Saved},
      {S::Failed, false, true, false, kMenuGrayed, StatusChoice::Saved},
      {S::Completed, false, true, false, kMenuGrayed, StatusChoice::Saved},
      {S::Closed, false, true, false, kMenuGrayed, StatusChoice::Saved},
  };
  for (const auto& c : cases) {
    const RefreshPlan plan = plan_refresh({c.state, c.waiting, false});
    EXPECT_EQ(plan.restore_menu_only, c.restore_only) << static_cast<int>(c.state);
    // A restore-only plan's other fields are not checked.
    if (c.restore_only) continue;
    EXPECT_EQ(plan.cancel_enabled, c.cancel_enabled) << static_cast<int>(c.state);
    EXPECT_EQ(plan.close_item_bits, c.close_bits) << static_cast<int>(c.state);
    EXPECT_EQ(plan.status, c.status) << static_cast<int>(c.state);
  }
}

// FakeWindowPort models the installer window, its Cancel button, status text, system menu,
// subclassing and calling thread. Tests inspect it directly after each call.
class BridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Bridge> make_bridge(Handle status = FakeWindowPort::kStatus) {
    BridgeSetup setup;
    setup.window = FakeWindowPort::kInstaller;
    setup.cancel_button = FakeWindowPort::kCancel;
    setup.status_control = status;
    // From the tests: s0 labels the Cancel button, s1 and s2 are the dialog's heading and message,
    // s3, s4 and s5 are the cancelling, committing and waiting statuses, and s6 and s7 label the
    // dialog's continue and cancel buttons.
    setup.texts = {u"s0", u"s1", u"s2", u"s3", u"s4", u"s5", u"s6", u"s7"};
    setup.appearance = std::make_shared<testing::FakeAppearance>(96);
    auto bridge = Bridge::make(port, std::move(setup));
    // The bridge records whether the port accepted the subclass, and the first refresh applies the
    // Running plan to the controls.
    bridge->set_subclassed(port.install_subclass(FakeWindowPort::kInstaller, bridge.get()));
    bridge->refresh();
    return bridge;
  }
  const testing::FakeWindow& cancel() { return port.windows[FakeWindowPort::kCancel]; }
  const Text& status() { return port.windows[FakeWindowPort::kStatus].text; }
  int close_state() { return port.close_state[FakeWindowPort::kMenu]; }
  // A command message with parameter 2, which these tests treat as the Cancel button's click.
  MessageOutcome press_cancel(const std::shared_ptr<Bridge>& b) { return b->handle_message(kMessageCommand, 2); }

  FakeWindowPort port;
};

TEST_F(BridgeTest, ConfirmedCancelWhileCopyingThenRollback) {
  auto bridge = make_bridge();
  EXPECT_EQ(cancel().text, u"s0");
  EXPECT_TRUE(cancel().enabled);
  // In Running the status control keeps its own text, shown here as "Extracting files".
  EXPECT_EQ(status(), u"Extracting files");
  port.answers = {6};
  // Runs while the dialog is open, before the queued answer 6 ends it, so it sees the Confirming
  // state: Cancel disabled and the Close item set to 1.
  port.while_open = [&] {
    EXPECT_EQ(bridge->machine().read().state, S::Confirming);
    EXPECT_FALSE(cancel().enabled);
    EXPECT_EQ(close_state(), 1);
    EXPECT_TRUE(press_cancel(bridge).handled);  // a second press is swallowed
  };
  EXPECT_TRUE(press_cancel(bridge).handled);
  ASSERT_EQ(port.dialogs.size(), 1u);  // the second press opened nothing
  EXPECT_EQ(port.dialogs[0].heading, u"s1");
  EXPECT_EQ(port.dialogs[0].message, u"s2");
  EXPECT_EQ(port.dialogs[0].continue_text, u"s6");
  EXPECT_EQ(port.dialogs[0].cancel_text, u"s7");
  EXPECT_EQ(bridge->machine().read().state, S::CancelRequested);
  EXPECT_EQ(status(), u"s3");
  EXPECT_FALSE(cancel().enabled);
  // A waiting phase during CancelRequested shows s5 on the next refresh.
  EXPECT_TRUE(bridge->apply_phase(P::Waiting));
  bridge->refresh();
  EXPECT_EQ(status(), u"s5");
  EXPECT_TRUE(bridge->apply_phase(P::RollingBack));
  EXPECT_TRUE(bridge->apply_phase(P::Cancelled));
  // Once Cancelled, the refresh restores the Close item to 0 with a single menu redraw.
  bridge->refresh();
  EXPECT_EQ(close_state(), 0);  // restored
  EXPECT_EQ(port.menu_redraws, 1);
  EXPECT_EQ(status(), u"s5");   // ended states keep what was last shown
  // The installer now gets its Cancel and close messages again.
  EXPECT_FALSE(press_cancel(bridge).handled);
  EXPECT_FALSE(bridge->handle_message(kMessageClose, 0).handled);
}

// With no answer queued, each dialog ends with the machine back in Running and the controls as
// they were.
TEST_F(BridgeTest, EveryCancelFormOpensTheDialogAndContinueReturnsToRunning) {
  struct Case {
    unsigned message;
    std::uintptr_t parameter;
    bool opens;
  };
  // Only the low half of a command's parameter selects the control, and the low bits of the system
  // command 0xF060 are ignored. Other system commands, other command ids and other messages pass
  // through.
  const Case cases[] = {
      {kMessageCommand, 2, true},
      {kMessageCommand, 0x00010002, true},  // any notification code
      {kMessageClose, 0, true},
      {kMessageSysCommand, 0xF060, true},
      {kMessageSysCommand, 0xF063, true},   // low bits are the system's own
      {kMessageSysCommand, 0xF020, false},  // minimise
      {kMessageCommand, 1, false},
      {0x0001, 0, false},
  };
  auto bridge = make_bridge();
  for (const auto& c : cases) {
    const std::size_t before = port.dialogs.size();
    const MessageOutcome outcome = bridge->handle_message(c.message, c.parameter);
    EXPECT_EQ(outcome.handled, c.opens) << c.message << " " << c.parameter;
    EXPECT_EQ(port.dialogs.size(), before + (c.opens ? 1 : 0));
    EXPECT_EQ(bridge->machine().read().state, S::Running);
  }
  EXPECT_TRUE(cancel().enabled);
  EXPECT_EQ(close_state(), 0);
}

TEST_F(BridgeTest, FailedDialogMeansContinue) {
  auto bridge = make_bridge();
  // An answer of -1 stands for a dialog that failed to show; it leaves the machine running with no
  // confirmed cancel.
  port.answers = {-1};
  press_cancel(bridge);
  EXPECT_EQ(bridge->machine().read().state, S::Running);
  EXPECT_FALSE(bridge->machine().read().cancel_confirmed);
}

// Once committing, Cancel presses are swallowed without a dialog and a rollback phase is refused.
// After Completed, the presses pass through again and the menu is restored.
TEST_F(BridgeTest, CommitSwallowsCancelUntilCompleted) {
  auto bridge = make_bridge();
  EXPECT_EQ(bridge->begin_commit(), kResultCommit);
  bridge->refresh();
  EXPECT_EQ(status(), u"s4");
  EXPECT_TRUE(press_cancel(bridge).handled);
  EXPECT_TRUE(port.dialogs.empty());
  EXPECT_FALSE(bridge->apply_phase(P::RollingBack));
  EXPECT_TRUE(bridge->apply_phase(P::Completed));
  bridge->refresh();
  EXPECT_FALSE(press_cancel(bridge).handled);
  EXPECT_EQ(close_state(), 0);
}

TEST_F(BridgeTest, ReplacedCancelButtonIsLeftAloneButCancelStillHandled) {
  auto bridge = make_bridge();
  port.windows.erase(FakeWindowPort::kCancel);
  // Cancel is now a different window with the same control id 2 and its own text. A cancel press
  // is still caught and confirmed. The bridge leaves that window, the status text and the Close
  // item as they were.
  port.windows[0x150] = {FakeWindowPort::kInstaller, 2, 1, u"Close", true};
  port.answers = {6};
  EXPECT_TRUE(press_cancel(bridge).handled);
  EXPECT_EQ(port.dialogs.size(), 1u);
  EXPECT_EQ(port.windows[0x150].text, u"Close");
  EXPECT_TRUE(port.windows[0x150].enabled);
  EXPECT_EQ(status(), u"Extracting files");
  EXPECT_EQ(close_state(), 0);
}

TEST_F(BridgeTest, MenuChangedBySomeoneElseIsNotRestored) {
  auto bridge = make_bridge();
  port.answers = {6};
  press_cancel(bridge);
  EXPECT_EQ(close_state(), 1);
  // Another party moved the Close item to a state the bridge never set, so the later refresh
  // neither restores nor redraws it.
  port.close_state[FakeWindowPort::kMenu] = 2;  // another party disabled it
  bridge->machine().close();
  bridge->refresh();
  EXPECT_EQ(close_state(), 2);
  EXPECT_EQ(port.menu_redraws, 0);
}

TEST_F(BridgeTest, WindowWithoutSystemMenuOrStatusControl) {
  port.menus.clear();
  // Status handle 0 and no system menu: the cancel flow still reaches CancelRequested, the status
  // is left untouched, and detach succeeds.
  auto bridge = make_bridge(0);
  port.answers = {6};
  press_cancel(bridge);
  EXPECT_EQ(bridge->machine().read().state, S::CancelRequested);
  EXPECT_EQ(status(), u"Extracting files");
  EXPECT_TRUE(bridge->detach());
}

TEST_F(BridgeTest, WindowDestructionClosesAndUnsubclasses) {
  auto bridge = make_bridge();
  // The final destroy message is passed on, but it closes the machine and removes the subclass.
  EXPECT_FALSE(bridge->handle_message(kMessageNcDestroy, 0).handled);
  EXPECT_EQ(bridge->machine().read().state, S::Closed);
  EXPECT_FALSE(bridge->subclassed());
  EXPECT_TRUE(port.subclassed.empty());
}

TEST_F(BridgeTest, DetachOnlyOnTheOwnerThread) {
  auto bridge = make_bridge();
  // From a worker thread detach fails and changes nothing. On the owner thread a failed unsubclass
  // still closes the machine but returns false, and a later retry succeeds.
  port.thread = FakeWindowPort::kWorkerThread;
  EXPECT_FALSE(bridge->detach());
  EXPECT_EQ(bridge->machine().read().state, S::Running);
  EXPECT_EQ(port.subclassed.size(), 1u);
  port.thread = FakeWindowPort::kOwnerThread;
  port.unsubclass_succeeds = false;
  EXPECT_FALSE(bridge->detach());
  EXPECT_EQ(bridge->machine().read().state, S::Closed);
  port.unsubclass_succeeds = true;
  EXPECT_TRUE(bridge->detach());
  EXPECT_TRUE(port.subclassed.empty());
  EXPECT_FALSE(bridge->subclassed());
}

TEST_F(BridgeTest, DetachWhileTheDialogIsOpenEndsItWithContinue) {
  auto bridge = make_bridge();
  port.answers = {6};
  // Detaching while the dialog is open ends it with 7, continue, although 6 was queued; the
  // machine closes and the Close item is restored to 0.
  port.while_open = [&] { EXPECT_TRUE(bridge->detach()); };
  press_cancel(bridge);
  EXPECT_EQ(port.ended_with, 7);
  EXPECT_EQ(bridge->machine().read().state, S::Closed);
  EXPECT_EQ(close_state(), 0);
}

}  // namespace
}  // namespace orvan_cancel
