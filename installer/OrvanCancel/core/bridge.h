// The bridge: it keeps the installer window's Cancel button, system-menu Close item and status
// text in line with the state machine, turns the user's cancel and close requests into a
// confirmation, and lets go of the window again.
// Threads: everything that touches windows (refresh, request_cancel, handle_message, detach)
// runs on the installer window's thread; the script's worker thread only uses apply_phase,
// begin_commit and machine(), which take the machine's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "bridge_machine.h"
#include "window_port.h"

namespace orvan_cancel {

// Which status text a state shows.
enum class StatusChoice { Saved, Cancelling, Committing, Waiting };

struct RefreshPlan {
  bool restore_menu_only = false;  // an ended state: controls keep what they last showed
  bool cancel_enabled = false;
  unsigned close_item_bits = kMenuGrayed;
  StatusChoice status = StatusChoice::Saved;
};

RefreshPlan plan_refresh(const BridgeSnapshot& snapshot);

struct BridgeSetup {
  Handle window = 0;
  Handle cancel_button = 0;
  Handle status_control = 0;  // 0: none
  // s0 Cancel caption, s1 heading, s2 message, s3 cancelling status, s4 committing status,
  // s5 waiting status, s6 continue button, s7 cancel button.
  std::array<Text, 8> texts;
  std::shared_ptr<ConfirmAppearance> appearance;
};

// What the window procedure does with one message: pass it on, or answer it with a result.
struct MessageOutcome {
  bool handled = false;
  std::intptr_t result = 0;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Builds the bridge on the installer window's thread (that thread becomes its owner): reads
  // the system menu's Close state and the status control's current text.
  static std::shared_ptr<Bridge> make(WindowPort& port, BridgeSetup setup);

  Bridge(WindowPort& port, BridgeSetup setup);  // use make()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  Handle window() const { return setup_.window; }
  BridgeMachine& machine() { return machine_; }

  void set_subclassed(bool subclassed) { subclassed_ = subclassed; }
  bool subclassed() const { return subclassed_; }

  void refresh();
  void request_cancel();
  void restore_system_menu();

  // The script's calls; they never wait on the owner thread.
  bool apply_phase(Phase phase);
  TextView begin_commit();

  // The subclass procedure's decision for one message of the installer window.
  MessageOutcome handle_message(unsigned message, std::uintptr_t first_parameter);

  // Lets go of the window: only on the owner thread; Closed, the open dialog ended with
  // "continue", the subclass removed, the Close item restored. False when refused or when the
  // subclass could not be removed.
  bool detach();

 private:
  bool on_owner_thread();
  const Text& status_text(StatusChoice choice) const;

  WindowPort& port_;
  BridgeSetup setup_;
  BridgeMachine machine_;
  std::uint32_t owner_thread_;
  bool subclassed_ = false;
  Handle system_menu_ = 0;
  int original_close_state_ = -1;
  int changed_close_state_ = -1;
  bool menu_changed_ = false;
  Handle dialog_slot_ = 0;
  Text saved_status_;
};

}  // namespace orvan_cancel
