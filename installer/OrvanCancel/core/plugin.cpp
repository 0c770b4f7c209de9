/*
 * Implements the script-facing exports. Each one pops its arguments from the host's string stack
 * and holds the plug-in's mutex only long enough to copy the bridge slot and its flags. It then
 * works on the copied bridge unlocked and pushes exactly one result word. Init may succeed only
 * once per process; it publishes the bridge that Poll, SetPhase and BeginCommit consult, and
 * Destroy or the unload notice detach it. Until a bridge exists, the unavailable flag decides
 * whether those calls answer error or let the script go on unguarded.
 */
#include "plugin.h"

#include <algorithm>
#include <utility>

#include "argument_parse.h"

namespace orvan_cancel {

namespace {

constexpr int kInitArguments = 14;
constexpr int kConfirmArguments = 8;
constexpr std::size_t kInitTextsFirst = 2;
constexpr std::size_t kInitAppearanceFirst = 10;
constexpr std::size_t kConfirmAppearanceFirst = 4;

std::optional<Handle> parse_handle(const Text& text) {
  auto number = parse_number(text);
  if (!number) return std::nullopt;
  return handle_from_number(*number);
}

}  // namespace

Plugin::Plugin(WindowPort& port, StackMemory memory) : port_(port), memory_(memory) {}

Plugin::~Plugin() = default;

template <typename Body>
void Plugin::guarded(const HostCall& call, Body body) {
  // No exception leaves an export into the host; if even the error push throws, the script gets no
  // word.
  try {
    body();
  } catch (...) {
    // A failed lock or allocation: the script still gets one word.
    try {
      push(call, kResultError);
    } catch (...) {
    }
  }
}

void Plugin::push(const HostCall& call, TextView word) {
  push_string(call.stack, call.string_size, word, memory_);
}

Plugin::SlotCopy Plugin::get_bridge() {
  std::lock_guard lock(mutex_);
  return {slot_, unavailable_};
}

void Plugin::release_slot(const std::shared_ptr<Bridge>& bridge) {
  std::shared_ptr<Bridge> released;
  // The lock is declared after released, so it is dropped first and the last reference to the
  // bridge goes away outside the mutex.
  std::lock_guard lock(mutex_);
  if (slot_ == bridge) released = std::exchange(slot_, nullptr);
  // Once Init has run, an emptied slot makes Poll, SetPhase and BeginCommit answer error.
  if (init_attempted_) unavailable_ = true;
}

std::optional<std::vector<Text>> Plugin::pop_arguments(const HostCall& call, int count) {
  std::vector<Text> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  // Stops at the first failed pop; texts popped before it are not returned to the stack.
  for (int i = 0; i < count; ++i) {
    auto text = pop_string(call.stack, call.string_size, memory_);
    if (!text) return std::nullopt;  // the rest stay on the stack
    arguments.push_back(std::move(*text));
  }
  return arguments;
}

std::shared_ptr<ConfirmAppearance> Plugin::parse_appearance(const std::vector<Text>& arguments,
                                                            std::size_t first) {
  std::array<Handle, 3> fonts{};
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    // Three font handles start at first and the DPI follows at first + 3, so arguments needs first
    // + 4 entries: 10 to 13 of Init's 14, 4 to 7 of Confirm's 8.
    auto font = parse_handle(arguments[first + i]);
    if (!font) return nullptr;
    fonts[i] = *font;
  }
  auto dpi = parse_dpi(arguments[first + 3]);
  if (!dpi) return nullptr;
  return port_.make_appearance(fonts, *dpi);
}

bool Plugin::caller_owns_window(Handle window) {
  return window != 0 && port_.window_exists(window) && port_.belongs_to_calling_thread(window) &&
         port_.is_top_level(window);
}

void Plugin::init(const HostCall& call) {
  guarded(call, [&] { push(call, run_init(call)); });
}

TextView Plugin::run_init(const HostCall& call) {
  bool attempted_before = false;
  {
    std::lock_guard lock(mutex_);
    attempted_before = init_attempted_;
    init_attempted_ = true;
    // Marking unavailable before judging anything keeps every failed first Init visible to later
    // calls; only a successful one clears it.
    if (!attempted_before) unavailable_ = true;
  }
  // The unload callback is registered before anything else is judged: a host unloads a plug-in
  // that has not registered after every call, and a fresh copy would forget that Init failed
  // and answer the script without any guard.
  const HostExtra& extra = call.extra;
  const bool host_ok = extra.block_present && extra.flags_present &&
                       extra.api_version >= kMinimumApiVersion && extra.register_unload;
  const bool registered = host_ok && extra.register_unload() >= 0;

  // The fourteen arguments are popped even on a repeat or unregistered call, so the script's stack
  // is consumed the same way whatever the answer.
  auto arguments = pop_arguments(call, kInitArguments);
  if (!arguments || attempted_before || !registered) return kResultError;
  const auto& args = *arguments;

  auto cancel_button = parse_handle(args[0]);
  auto status_control = parse_handle(args[1]);
  if (!cancel_button || !status_control) return kResultError;
  const Handle window = call.window;
  if (!caller_owns_window(window)) return kResultError;
  // The button must be the window's own child with the cancel id; a zero handle never matches.
  if (*cancel_button == 0 || port_.child_with_id(window, kCancelButtonId) != *cancel_button) {
    return kResultError;
  }
  // Zero means no status control; any other value must be a child of the window.
  if (*status_control != 0 && !port_.is_child(window, *status_control)) return kResultError;

  BridgeSetup setup;
  setup.window = window;
  setup.cancel_button = *cancel_button;
  setup.status_control = *status_control;
  for (std::size_t i = 0; i < setup.texts.size(); ++i) {
    setup.texts[i] = args[kInitTextsFirst + i];
    if (setup.texts[i].empty()) return kResultError;
  }
  setup.appearance = parse_appearance(args, kInitAppearanceFirst);
  if (!setup.appearance) return kResultError;

  auto bridge = Bridge::make(port_, std::move(setup));
  // The subclass goes in before the slot is published, so any call that finds the bridge finds it
  // already guarding the window.
  if (!port_.install_subclass(window, bridge.get())) return kResultError;
  bridge->set_subclassed(true);
  bridge->refresh();

  // Declared before the locked block, so any previous bridge is released after the mutex is
  // dropped.
  std::shared_ptr<Bridge> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(slot_, bridge);
    unavailable_ = false;
  }
  return kResultOk;
}

void Plugin::poll(const HostCall& call) {
  guarded(call, [&] {
    auto [bridge, unavailable] = get_bridge();
    if (bridge) {
      push(call, poll_word(bridge->machine().read().state));
    } else {
      // Without a bridge the answer is continue, unless Init failed or the bridge was let go.
      push(call, unavailable ? kResultError : kResultContinue);
    }
  });
}

void Plugin::set_phase(const HostCall& call) {
  guarded(call, [&] {
    auto word = pop_string(call.stack, call.string_size, memory_);
    if (!word) {
      push(call, kResultError);
      return;
    }
    auto [bridge, unavailable] = get_bridge();
    const auto phase = parse_phase(*word);
    TextView result = kResultError;
    if (phase && bridge) {
      result = bridge->apply_phase(*phase) ? kResultOk : kResultError;
    } else if (phase) {
      // A known word with no bridge is accepted unless unavailable; an unknown word is always
      // error.
      result = unavailable ? kResultError : kResultOk;
    }
    // Posted whether or not the word was accepted.
    if (bridge) port_.post_refresh(bridge->window());
    push(call, result);
  });
}

void Plugin::begin_commit(const HostCall& call) {
  guarded(call, [&] {
    auto [bridge, unavailable] = get_bridge();
    TextView result = unavailable ? kResultError : kResultCommit;
    if (bridge) {
      result = bridge->begin_commit();
      port_.post_refresh(bridge->window());
    }
    push(call, result);
  });
}

void Plugin::confirm(const HostCall& call) {
  guarded(call, [&] { push(call, run_confirm(call)); });
}

TextView Plugin::run_confirm(const HostCall& call) {
  auto arguments = pop_arguments(call, kConfirmArguments);
  if (!arguments) return kResultError;
  const auto& args = *arguments;
  // Heading, message, continue and cancel texts are the first four arguments and must be
  // non-empty; the font and DPI arguments are checked by parse_appearance.
  if (std::any_of(args.begin(), args.begin() + 4, [](const Text& t) { return t.empty(); })) {
    return kResultError;
  }
  if (!caller_owns_window(call.window)) return kResultError;
  // The standalone dialog is refused while a bridge guards the window.
  if (auto [bridge, unavailable] = get_bridge(); bridge && is_active(bridge->machine().read().state)) {
    return kResultError;
  }
  auto appearance = parse_appearance(args, kConfirmAppearanceFirst);
  if (!appearance) return kResultError;
  const ConfirmTexts texts{args[0], args[1], args[2], args[3]};
  // No dialog slot is passed, so this dialog's window is not recorded anywhere.
  switch (port_.show_confirm_dialog(call.window, texts, appearance, nullptr)) {
    case kDialogCancelInstall: return kResultCancel;
    case kDialogContinue: return kResultContinue;
    default: return kResultError;
  }
}

void Plugin::destroy(const HostCall& call) {
  guarded(call, [&] {
    auto [bridge, unavailable] = get_bridge();
    if (bridge && !bridge->detach()) {
      push(call, kResultError);
      return;
    }
    // Also runs with no bridge; after any Init attempt it leaves the plug-in unavailable.
    release_slot(bridge);
    push(call, kResultOk);
  });
}

void Plugin::on_unload(int message) {
  try {
    // Any other message leaves the bridge attached; a failed detach keeps the slot filled.
    if (message != 0 && message != 1) return;
    auto [bridge, unavailable] = get_bridge();
    if (bridge && bridge->detach()) release_slot(bridge);
  } catch (...) {
  }
}

}  // namespace orvan_cancel
