// The six exports of the plug-in as the installer's script sees them: what each pops from the
// string stack, what it decides, and the one result word it pushes. The process-wide state (the
// bridge slot and two flags) lives here behind one mutex, which is never held together with the
// bridge's own lock nor while a dialog is shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge.h"
#include "string_stack.h"
#include "window_port.h"

namespace orvan_cancel {

// What the plug-in reads of the host's extra-parameters block.
struct HostExtra {
  bool block_present = false;
  bool flags_present = false;
  std::uint32_t api_version = 0;
  // Registers the plug-in's unload callback with the host; empty when the host offers none.
  // The host answers with a negative number on failure.
  std::function<int()> register_unload;
};

// One call of an export in the host's calling form.
struct HostCall {
  Handle window = 0;
  int string_size = 0;
  StackNode** stack = nullptr;
  HostExtra extra;
};

class Plugin {
 public:
  Plugin(WindowPort& port, StackMemory memory);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void init(const HostCall& call);
  void poll(const HostCall& call);
  void set_phase(const HostCall& call);
  void begin_commit(const HostCall& call);
  void confirm(const HostCall& call);
  void destroy(const HostCall& call);
  // The host's unload notice: messages 0 and 1 let go of the bridge; others are ignored.
  void on_unload(int message);

 private:
  struct SlotCopy {
    std::shared_ptr<Bridge> bridge;
    bool unavailable = false;
  };

  SlotCopy get_bridge();
  // Empties the slot after a successful detach; the bridge is released outside the lock.
  void release_slot(const std::shared_ptr<Bridge>& bridge);
  std::optional<std::vector<Text>> pop_arguments(const HostCall& call, int count);
  std::shared_ptr<ConfirmAppearance> parse_appearance(const std::vector<Text>& arguments,
                                                      std::size_t first);
  bool caller_owns_window(Handle window);
  TextView run_init(const HostCall& call);
  TextView run_confirm(const HostCall& call);
  void push(const HostCall& call, TextView word);
  template <typename Body>
  void guarded(const HostCall& call, Body body);

  WindowPort& port_;
  StackMemory memory_;
  std::mutex mutex_;
  std::shared_ptr<Bridge> slot_;
  bool init_attempted_ = false;
  bool unavailable_ = false;
};

}  // namespace orvan_cancel
