// The six exports as the script sees them: what each pops and pushes, by the plug-in's state,
// the calling thread, the handles and the arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "fake_window_port.h"
#include "plugin.h"

namespace orvan_cancel {
namespace {

using testing::FakeWindowPort;
using Args = std::vector<Text>;
using Export = void (Plugin::*)(const HostCall&);

// calloc, so each block starts zero-filled.
void* allocate(std::size_t bytes) { return std::calloc(1, bytes); }
void release(void* block) { std::free(block); }
constexpr StackMemory kMemory{allocate, release};

// Decimal text of a handle: kCancel, 0x101, gives "257"; the refusal cases add "+", a space or
// letters to such a text.
Text number(Handle h) {
  const std::string digits = std::to_string(h);
  return Text(digits.begin(), digits.end());
}

// The script's Init arguments, in the order it passes them (one font handle in hexadecimal).
Args init_args() {
  // Fourteen arguments: the Cancel and status handles, eight texts s0 to s7, three font handles,
  // then the DPI; tests replace entries by these positions.
  return {number(FakeWindowPort::kCancel), number(FakeWindowPort::kStatus),
          u"Cancel", u"Cancel setup?", u"Setup will undo its changes.", u"Cancelling",
          u"Finishing", u"Waiting", u"Continue", u"Cancel setup", u"1281", u"0x502", u"1283", u"96"};
}

// Eight arguments for Confirm: heading, message, the continue and cancel texts, three font handles
// and a DPI of 144.
Args confirm_args() {
  return {u"Heading", u"Message", u"Continue", u"Cancel", u"1281", u"1282", u"1283", u"144"};
}

// A single result word, as the stack holds it after an export.
Args word(TextView w) { return {Text(w)}; }

// A host: its string stack, its extra parameters and the calling window.
struct Host {
  // The defaults satisfy every caller check the refusal cases probe: the top-level installer
  // window, a string size of 1024, an extra block with flags, the API version, and a registration
  // callback that counts its calls and returns 0.
  Host() {
    call.window = FakeWindowPort::kInstaller;
    call.string_size = 1024;
    call.stack = &stack;
    call.extra.block_present = true;
    call.extra.flags_present = true;
    call.extra.api_version = 0x00010000;
    call.extra.register_unload = [this] { ++registrations; return 0; };
  }
  // Frees whatever a test left on the stack, so no node outlives the host.
  ~Host() { drain(); }

  // Pushes the arguments so that the first is popped first, calls the export, and returns
  // everything left on the stack, top first.
  Args run(Plugin& plugin, Export e, const Args& args = {}) {
    // Pushed in reverse: for {a, b}, b goes down first and a ends on top to be popped first.
    for (auto it = args.rbegin(); it != args.rend(); ++it) push_string(&stack, 1024, *it, kMemory);
    (plugin.*e)(call);
    return drain();
  }
  // Pops with the largest string size, 32768, so a node fits whatever string size the push used.
  Args drain() {
    Args left;
    while (auto t = pop_string(&stack, 32768, kMemory)) left.push_back(*t);
    return left;
  }

  StackNode* stack = nullptr;
  HostCall call;
  int registrations = 0;
};

class PluginTest : public ::testing::Test {
 protected:
  Args run(Export e, const Args& args = {}) { return host.run(plugin, e, args); }
  // Clears posted after a successful Init, so later counts hold only what the test's own calls
  // post.
  void init_ok() {
    ASSERT_EQ(run(&Plugin::init, init_args()), word(kResultOk));
    port.posted.clear();
  }

  FakeWindowPort port;
  // Declared after port so the port is built first and destroyed last, after the plug-in that
  // holds a reference to it.
  Plugin plugin{port, kMemory};
  Host host;
};

// Before any Init every export answers as if nothing were guarded and posts no refresh; only an
// unknown word such as "Waiting" gives error.
TEST_F(PluginTest, BeforeInitTheScriptRunsUnguarded) {
  EXPECT_EQ(run(&Plugin::poll), word(kResultContinue));
  EXPECT_EQ(run(&Plugin::set_phase, {u"waiting"}), word(kResultOk));
  EXPECT_EQ(run(&Plugin::set_phase, {u"Waiting"}), word(kResultError));
  EXPECT_EQ(run(&Plugin::begin_commit), word(kResultCommit));
  EXPECT_EQ(run(&Plugin::destroy), word(kResultOk));
  EXPECT_EQ(run(&Plugin::poll), word(kResultContinue));  // Destroy without Init changes nothing
  EXPECT_TRUE(port.posted.empty());
}

// What the exports answer outside the bridge's own states, situation by situation.
TEST(PluginLifecycleTest, AnswersBySituation) {
  // Each row gives, per situation, the word each of the five exports must answer.
  enum class Situation { NoInit, FirstInitFailed, BridgePresent, AfterDestroy, AfterUnload };
  struct Case {
    Situation situation;
    TextView poll, set_phase, begin_commit, destroy, init;
  };
  const Case cases[] = {
      {Situation::NoInit, kResultContinue, kResultOk, kResultCommit, kResultOk, kResultOk},
      {Situation::FirstInitFailed, kResultError, kResultError, kResultError, kResultOk, kResultError},
      {Situation::BridgePresent, kResultContinue, kResultOk, kResultCommit, kResultOk, kResultError},
      {Situation::AfterDestroy, kResultError, kResultError, kResultError, kResultOk, kResultError},
      {Situation::AfterUnload, kResultError, kResultError, kResultError, kResultOk, kResultError},
  };
  const std::pair<Export, TextView Case::*> exports[] = {
      {&Plugin::poll, &Case::poll}, {&Plugin::set_phase, &Case::set_phase},
      {&Plugin::begin_commit, &Case::begin_commit}, {&Plugin::destroy, &Case::destroy},
      {&Plugin::init, &Case::init}};
  // A new port, plug-in and host for every export, so each call sees only the arranged situation
  // and none of the effects of an earlier export.
  for (const auto& c : cases) {
    for (const auto& [e, column] : exports) {
      FakeWindowPort port;
      Plugin plugin{port, kMemory};
      Host host;
      Args bad = init_args();
      // A DPI of 0 is below the accepted range, so this Init fails.
      bad[13] = u"0";
      switch (c.situation) {
        case Situation::NoInit: break;
        case Situation::FirstInitFailed: host.run(plugin, &Plugin::init, bad); break;
        case Situation::BridgePresent: host.run(plugin, &Plugin::init, init_args()); break;
        case Situation::AfterDestroy:
          host.run(plugin, &Plugin::init, init_args());
          host.run(plugin, &Plugin::destroy);
          break;
        case Situation::AfterUnload:
          host.run(plugin, &Plugin::init, init_args());
          // The host's unload notice, with 0 as its message.
          plugin.on_unload(0);
          break;
      }
      // Init gets a full argument set and SetPhase a valid word, so only the situation decides the
      // answer.
      const Args args = e == &Plugin::init ? init_args() : e == &Plugin::set_phase ? Args{u"copying"} : Args{};
      EXPECT_EQ(host.run(plugin, e, args), word(c.*column)) << static_cast<int>(c.situation);
    }
  }
}

TEST(PluginInitTest, RefusedArgumentsAndCallersLeaveThePluginUnavailable) {
  struct Case {
    const char* name;
    std::size_t index;  // argument to replace, or 99
    Text value;
    std::function<void(FakeWindowPort&, Host&)> arrange;
  };
  const Case cases[] = {
      {"cancel handle with plus", 0, u"+257", nullptr},
      {"cancel handle with space", 0, u" 257", nullptr},
      {"cancel handle with letters", 0, u"257ab", nullptr},
      {"cancel handle zero", 0, u"0", nullptr},
      {"cancel handle not the id-2 child", 0, number(FakeWindowPort::kOther), nullptr},
      {"status not a child", 1, number(FakeWindowPort::kInstaller), nullptr},
      {"empty s0", 2, u"", nullptr},
      {"empty s7", 9, u"", nullptr},
      {"heading font not a font", 10, u"999", nullptr},
      {"font handle not a number", 12, u"font", nullptr},
      {"dpi 71", 13, u"71", nullptr},
      {"dpi 769", 13, u"769", nullptr},
      {"dpi four digits", 13, u"0096", nullptr},
      {"dpi empty", 13, u"", nullptr},
      {"worker thread", 99, u"", [](FakeWindowPort& p, Host&) { p.thread = FakeWindowPort::kWorkerThread; }},
      {"null window", 99, u"", [](FakeWindowPort&, Host& h) { h.call.window = 0; }},
      {"child window", 99, u"", [](FakeWindowPort&, Host& h) { h.call.window = FakeWindowPort::kCancel; }},
      {"old api", 99, u"", [](FakeWindowPort&, Host& h) { h.call.extra.api_version = 0xFFFF; }},
      {"no flags", 99, u"", [](FakeWindowPort&, Host& h) { h.call.extra.flags_present = false; }},
      {"no extra block", 99, u"", [](FakeWindowPort&, Host& h) { h.call.extra.block_present = false; }},
      {"no registration", 99, u"", [](FakeWindowPort&, Host& h) { h.call.extra.register_unload = nullptr; }},
      {"registration refused", 99, u"", [](FakeWindowPort&, Host& h) { h.call.extra.register_unload = [] { return -1; }; }},
      {"subclass fails", 99, u"", [](FakeWindowPort& p, Host&) { p.subclass_succeeds = false; }},
  };
  for (const auto& c : cases) {
    FakeWindowPort port;
    Plugin plugin{port, kMemory};
    Host host;
    Args args = init_args();
    // An index past the fourteen arguments, as 99 is, keeps them all and leaves `arrange` to break
    // the caller instead.
    if (c.index < args.size()) args[c.index] = c.value;
    if (c.arrange) c.arrange(port, host);
    EXPECT_EQ(host.run(plugin, &Plugin::init, args), word(kResultError)) << c.name;
    // A refused Init leaves no subclass installed.
    EXPECT_TRUE(port.subclassed.empty()) << c.name;
    // Back on the owner thread, so the calls below show the plug-in's state rather than a thread
    // refusal.
    port.thread = FakeWindowPort::kOwnerThread;
    EXPECT_EQ(host.run(plugin, &Plugin::poll), word(kResultError)) << c.name;
    EXPECT_EQ(host.run(plugin, &Plugin::set_phase, {u"copying"}), word(kResultError)) << c.name;
    EXPECT_EQ(host.run(plugin, &Plugin::begin_commit), word(kResultError)) << c.name;
    // Destroy still answers ok when there is no bridge to take down.
    EXPECT_EQ(host.run(plugin, &Plugin::destroy), word(kResultOk)) << c.name;
    EXPECT_EQ(host.run(plugin, &Plugin::init, init_args()), word(kResultError)) << c.name;  // consumed
  }
}

// Registration is counted once although a DPI of 71 makes Init fail.
TEST_F(PluginTest, UnloadCallbackIsRegisteredEvenWhenInitFails) {
  Args args = init_args();
  args[13] = u"71";
  EXPECT_EQ(run(&Plugin::init, args), word(kResultError));
  EXPECT_EQ(host.registrations, 1);
}

TEST_F(PluginTest, TooFewArgumentsPopsThemAllAndFails) {
  Args args = init_args();
  // Thirteen arguments, with the DPI missing.
  args.pop_back();
  EXPECT_EQ(run(&Plugin::init, args), word(kResultError));  // nothing else left
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
}

TEST_F(PluginTest, StringSizeOutOfRangePushesNothing) {
  // 0 is below and 32769 above the accepted string sizes; "kept" staying alone on the stack shows
  // the export neither popped nor pushed.
  for (int size : {0, 32769}) {
    host.call.string_size = size;
    for (Export e : {&Plugin::poll, &Plugin::begin_commit, &Plugin::destroy, &Plugin::init,
                     &Plugin::set_phase, &Plugin::confirm}) {
      EXPECT_EQ(run(e, {u"kept"}), word(u"kept")) << size;
    }
  }
}

TEST_F(PluginTest, HexadecimalHandlesAndHighDpiAreAccepted) {
  Args args = init_args();
  args[0] = u"0x101";
  args[13] = u"768";
  EXPECT_EQ(run(&Plugin::init, args), word(kResultOk));
  EXPECT_EQ(port.windows[FakeWindowPort::kCancel].text, u"Cancel");
  EXPECT_EQ(port.subclassed.size(), 1u);
}

TEST_F(PluginTest, SecondInitFailsAndTheFirstBridgeKeepsWorking) {
  init_ok();
  EXPECT_EQ(run(&Plugin::init, init_args()), word(kResultError));
  EXPECT_EQ(run(&Plugin::poll), word(kResultContinue));
  EXPECT_EQ(port.subclassed.size(), 1u);
}

// The refresh is posted even when the word is refused, so posted holds one entry after "Waiting".
TEST_F(PluginTest, SetPhasePostsARefreshEvenForAnUnknownWord) {
  init_ok();
  EXPECT_EQ(run(&Plugin::set_phase, {u"Waiting"}), word(kResultError));
  EXPECT_EQ(port.posted.size(), 1u);
  EXPECT_EQ(run(&Plugin::set_phase, {u"waiting"}), word(kResultOk));
  // While waiting, BeginCommit gives error and Poll still gives continue.
  EXPECT_EQ(run(&Plugin::begin_commit), word(kResultError));
  EXPECT_EQ(run(&Plugin::poll), word(kResultContinue));
  EXPECT_EQ(run(&Plugin::set_phase, {u"copying"}), word(kResultOk));
  EXPECT_EQ(run(&Plugin::begin_commit), word(kResultCommit));
  EXPECT_EQ(run(&Plugin::set_phase, {u"completed"}), word(kResultOk));
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
  EXPECT_EQ(port.posted.size(), 6u);
  EXPECT_EQ(run(&Plugin::set_phase), word(kResultError));  // nothing to pop
}

TEST_F(PluginTest, UserCancelFlowsToTheScript) {
  init_ok();
  // 6 is the answer the Confirm test maps to cancel, so the dialog opened by the Cancel command
  // confirms the cancel.
  port.answers = {6};
  Bridge* bridge = port.subclassed.at(FakeWindowPort::kInstaller);
  // A command carrying id 2, the Cancel button's id, delivered through the installed bridge.
  bridge->handle_message(kMessageCommand, 2);
  EXPECT_EQ(run(&Plugin::poll), word(kResultCancel));
  EXPECT_EQ(run(&Plugin::begin_commit), word(kResultCancel));
  EXPECT_EQ(run(&Plugin::set_phase, {u"rolling_back"}), word(kResultOk));
  // While rolling back Poll gives error; once the phase is cancelled it gives cancel again.
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
  EXPECT_EQ(run(&Plugin::set_phase, {u"cancelled"}), word(kResultOk));
  EXPECT_EQ(run(&Plugin::poll), word(kResultCancel));
}

TEST_F(PluginTest, WorkerBeginCommitWaitsForTheAnswer) {
  init_ok();
  Bridge* bridge = port.subclassed.at(FakeWindowPort::kInstaller);
  std::future<Args> commit;
  port.answers = {6};
  // Runs inside the fake dialog, on the test thread, while the dialog counts as open.
  port.while_open = [&] {
    commit = std::async(std::launch::async, [&] {
      Host worker;  // the script's own thread with its own view of the stack
      return worker.run(plugin, &Plugin::begin_commit);
    });
    // A 50 ms timeout shows the worker's BeginCommit is held until the dialog is answered.
    EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(run(&Plugin::begin_commit), word(kResultError));  // the owner thread never waits
  };
  // A close message opens the dialog; the queued 6 answers it as cancel, which releases the
  // worker.
  bridge->handle_message(kMessageClose, 0);
  EXPECT_EQ(commit.get(), word(kResultCancel));
}

TEST_F(PluginTest, ConfirmIsRefusedWhileABridgeIsActiveAndShownAfterDestroy) {
  init_ok();
  // While the bridge is active Confirm opens nothing.
  EXPECT_EQ(run(&Plugin::confirm, confirm_args()), word(kResultError));
  EXPECT_TRUE(port.dialogs.empty());
  EXPECT_EQ(run(&Plugin::destroy), word(kResultOk));
  EXPECT_TRUE(port.subclassed.empty());
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
  EXPECT_EQ(run(&Plugin::begin_commit), word(kResultError));
  EXPECT_EQ(run(&Plugin::set_phase, {u"copying"}), word(kResultError));
  // 6, 7 and -1 are queued in turn and map to cancel, continue and error.
  for (int answer : {6, 7, -1}) {
    port.answers = {answer};
    const TextView expected = answer == 6 ? kResultCancel : answer == 7 ? kResultContinue : kResultError;
    EXPECT_EQ(run(&Plugin::confirm, confirm_args()), word(expected));
  }
  ASSERT_EQ(port.dialogs.size(), 3u);
  EXPECT_EQ(port.dialogs[0].heading, u"Heading");
  EXPECT_EQ(port.dialogs[0].cancel_text, u"Cancel");
}

TEST_F(PluginTest, ConfirmRefusals) {
  struct Case {
    std::size_t index;
    Text value;
  };
  // Index 0 is the heading and 3 the cancel text, both refused when empty; 4 is a font handle, and
  // 7 the DPI, refused out of range or with four digits.
  const Case cases[] = {{0, u""}, {3, u""}, {4, u"0"}, {7, u"769"}, {7, u"0144"}};
  for (const auto& c : cases) {
    Args args = confirm_args();
    args[c.index] = c.value;
    EXPECT_EQ(run(&Plugin::confirm, args), word(kResultError)) << c.index;
  }
  Args short_args = confirm_args();
  short_args.pop_back();
  EXPECT_EQ(run(&Plugin::confirm, short_args), word(kResultError));
  // On a worker thread Confirm is refused as well, and none of the cases above opened a dialog.
  port.thread = FakeWindowPort::kWorkerThread;
  EXPECT_EQ(run(&Plugin::confirm, confirm_args()), word(kResultError));
  EXPECT_TRUE(port.dialogs.empty());
}

TEST_F(PluginTest, DestroyFromTheWorkerFailsAndKeepsTheBridge) {
  init_ok();
  port.thread = FakeWindowPort::kWorkerThread;
  EXPECT_EQ(run(&Plugin::destroy), word(kResultError));
  EXPECT_EQ(run(&Plugin::poll), word(kResultContinue));
  port.thread = FakeWindowPort::kOwnerThread;
  // With unsubclassing refused Destroy fails; once it succeeds Destroy gives ok, and gives ok
  // again with nothing left.
  port.unsubclass_succeeds = false;
  EXPECT_EQ(run(&Plugin::destroy), word(kResultError));
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));  // Closed, still in the slot
  port.unsubclass_succeeds = true;
  EXPECT_EQ(run(&Plugin::destroy), word(kResultOk));
  EXPECT_EQ(run(&Plugin::destroy), word(kResultOk));
}

TEST_F(PluginTest, UnloadNoticeLetsGoOfTheBridge) {
  init_ok();
  plugin.on_unload(5);  // not an unload message
  EXPECT_EQ(port.subclassed.size(), 1u);
  // An unload notice of 1 removes the subclass and ends the bridge.
  plugin.on_unload(1);
  EXPECT_TRUE(port.subclassed.empty());
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
}

TEST_F(PluginTest, ClosingTheWindowClosesTheBridge) {
  init_ok();
  // The last message a window gets before it goes; erasing it afterwards makes the window gone for
  // the port too.
  port.subclassed.at(FakeWindowPort::kInstaller)->handle_message(kMessageNcDestroy, 0);
  port.windows.erase(FakeWindowPort::kInstaller);
  EXPECT_EQ(run(&Plugin::poll), word(kResultError));
  EXPECT_EQ(run(&Plugin::destroy), word(kResultOk));
}

}  // namespace
}  // namespace orvan_cancel
