/*
 * Keeps the installer window in step with a BridgeMachine. The script's thread moves the machine
 * with apply_phase and begin_commit, telling it whether the call came from off the owner thread.
 * The window thread runs refresh, which turns a machine snapshot into a RefreshPlan and applies it
 * through the WindowPort. Cancel and close messages in an active state open request_cancel's
 * confirmation, which has a refresh before and after it. The Close item's state is read at
 * construction and put back only while the menu still shows the bridge's own change.
 */
#include "bridge.h"

#include <utility>

namespace orvan_cancel {

RefreshPlan plan_refresh(const BridgeSnapshot& snapshot) {
  RefreshPlan plan;
  if (!is_active(snapshot.state)) {
    // Only the menu restore runs, so the other plan fields are not read.
    plan.restore_menu_only = true;
    return plan;
  }
  const bool running = snapshot.state == BridgeState::Running;
  plan.cancel_enabled = running;
  // The Close item is enabled only while Running. Every other active state grays it.
  plan.close_item_bits = running ? kMenuEnabled : kMenuGrayed;
  switch (snapshot.state) {
    case BridgeState::CancelRequested:
    case BridgeState::RollingBack:
      // The waiting flag picks the waiting text over the cancelling text in both states.
      plan.status = snapshot.waiting ? StatusChoice::Waiting : StatusChoice::Cancelling;
      break;
    case BridgeState::Committing:
      plan.status = StatusChoice::Committing;
      break;
    default:
      // This covers Running and any other active state not named above.
      plan.status = StatusChoice::Saved;
      break;
  }
  return plan;
}

std::shared_ptr<Bridge> Bridge::make(WindowPort& port, BridgeSetup setup) {
  return std::make_shared<Bridge>(port, std::move(setup));
}

Bridge::Bridge(WindowPort& port, BridgeSetup setup)
    : port_(port), setup_(std::move(setup)), owner_thread_(port.current_thread()) {
  // The body reads setup_, because the setup parameter has already been moved from.
  system_menu_ = port_.system_menu(setup_.window);
  // The value stays -1 when there is no system menu, and refresh then leaves the Close item alone.
  if (system_menu_ != 0) original_close_state_ = port_.close_item_state(system_menu_);
  // This is the text that StatusChoice::Saved shows later.
  if (setup_.status_control != 0) saved_status_ = port_.window_text(setup_.status_control);
}

bool Bridge::on_owner_thread() { return port_.current_thread() == owner_thread_; }

const Text& Bridge::status_text(StatusChoice choice) const {
  switch (choice) {
    case StatusChoice::Cancelling: return setup_.texts[3];
    case StatusChoice::Committing: return setup_.texts[4];
    case StatusChoice::Waiting: return setup_.texts[5];
    case StatusChoice::Saved: break;
  }
  return saved_status_;
}

void Bridge::refresh() {
  const RefreshPlan plan = plan_refresh(machine_.read());
  if (plan.restore_menu_only) {
    restore_system_menu();
    return;
  }
  const Handle window = setup_.window;
  // A page that replaced its Cancel button owns its controls again: leave them alone.
  if (!port_.window_exists(window) ||
      port_.child_with_id(window, kCancelButtonId) != setup_.cancel_button) {
    return;
  }
  port_.enable_window(setup_.cancel_button, plan.cancel_enabled);
  // Comparing with the menu captured at construction keeps a replaced menu untouched.
  if (original_close_state_ != -1 && port_.system_menu(window) == system_menu_) {
    port_.set_close_item(system_menu_, plan.close_item_bits);
    // The state after the change is recorded so restore_system_menu can tell whether anyone
    // changed it since.
    changed_close_state_ = port_.close_item_state(system_menu_);
    menu_changed_ = true;
  }
  port_.set_window_text(setup_.cancel_button, setup_.texts[0]);
  if (setup_.status_control != 0 && port_.is_child(window, setup_.status_control)) {
    port_.set_window_text(setup_.status_control, status_text(plan.status));
  }
}

void Bridge::restore_system_menu() {
  // Only our own change is undone: a menu someone else has changed since is left alone.
  if (menu_changed_ && port_.window_exists(setup_.window) &&
      port_.system_menu(setup_.window) == system_menu_ &&
      port_.close_item_state(system_menu_) == changed_close_state_) {
    // Only the enable bits of the original state are put back.
    port_.set_close_item(system_menu_, static_cast<unsigned>(original_close_state_) & kMenuEnableMask);
    port_.redraw_menu_bar(setup_.window);
  }
  // Cleared even when nothing was restored, so a later call does not act on an old change.
  menu_changed_ = false;
}

void Bridge::request_cancel() {
  // If the machine refuses to start a confirmation, no dialog is shown.
  if (!machine_.begin_confirm()) return;
  refresh();
  const ConfirmTexts texts{setup_.texts[1], setup_.texts[2], setup_.texts[6], setup_.texts[7]};
  // dialog_slot_ is passed so detach can end the open dialog.
  const int result = port_.show_confirm_dialog(setup_.window, texts, setup_.appearance, &dialog_slot_);
  machine_.end_confirm(result);
  // Shows whatever state the dialog's result led the machine to.
  refresh();
}

// The second argument is true when the call comes from off the owner thread.
bool Bridge::apply_phase(Phase phase) { return machine_.apply_phase(phase, !on_owner_thread()); }

TextView Bridge::begin_commit() { return machine_.begin_commit(!on_owner_thread()); }

MessageOutcome Bridge::handle_message(unsigned message, std::uintptr_t first_parameter) {
  if (message == kMessageNcDestroy) {
    // The message is still passed on (unhandled), after the machine is closed and the subclass is
    // removed.
    machine_.close();
    port_.remove_subclass(setup_.window);
    subclassed_ = false;
    return {};
  }
  if (message == kMessageRefresh) {
    refresh();
    return {true, 0};
  }
  // A command's low word holds the control id, and the system command's low four bits are masked
  // off as Win32 requires.
  const bool cancel_request =
      (message == kMessageCommand && (first_parameter & 0xFFFF) == kCancelButtonId) ||
      message == kMessageClose ||
      (message == kMessageSysCommand && (first_parameter & 0xFFF0) == kSysCommandClose);
  // Outside an active state, these messages go on to the window's own procedure.
  if (cancel_request && is_active(machine_.read().state)) {
    request_cancel();
    return {true, 0};
  }
  return {};
}

bool Bridge::detach() {
  // On another thread nothing is changed.
  if (!on_owner_thread()) return false;
  machine_.close();
  if (dialog_slot_ != 0 && port_.window_exists(dialog_slot_)) {
    // Ending the dialog with "continue" lets request_cancel's dialog call return.
    port_.end_dialog(dialog_slot_, kDialogContinue);
  }
  if (subclassed_ && port_.window_exists(setup_.window)) {
    // On failure subclassed_ stays true and the menu is not restored, so detach can be tried
    // again.
    if (!port_.remove_subclass(setup_.window)) return false;
  }
  subclassed_ = false;
  restore_system_menu();
  return true;
}

}  // namespace orvan_cancel
