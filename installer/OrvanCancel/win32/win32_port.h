// The window port over the real Win32 calls, and the installer window's subclass procedure.
#pragma once

#include <windows.h>

#include "window_port.h"

namespace orvan_cancel {

// Each member passes straight through to one or two Win32 calls. No fields are declared, so one
// instance can serve the whole plug-in.
class Win32Port : public WindowPort {
 public:
  std::uint32_t current_thread() override;
  bool window_exists(Handle window) override;
  bool belongs_to_calling_thread(Handle window) override;
  bool is_top_level(Handle window) override;
  Handle child_with_id(Handle parent, int id) override;
  bool is_child(Handle parent, Handle window) override;
  void enable_window(Handle window, bool enable) override;
  Text window_text(Handle window) override;
  void set_window_text(Handle window, TextView text) override;
  void post_refresh(Handle window) override;
  Handle system_menu(Handle window) override;
  int close_item_state(Handle menu) override;
  void set_close_item(Handle menu, unsigned enable_bits) override;
  void redraw_menu_bar(Handle window) override;
  // The raw bridge pointer is stored in the window, so the bridge object must stay alive until
  // remove_subclass succeeds.
  bool install_subclass(Handle window, Bridge* bridge) override;
  bool remove_subclass(Handle window) override;
  std::shared_ptr<ConfirmAppearance> make_appearance(const std::array<Handle, 3>& fonts,
                                                     int dpi) override;
  // Returns what the dialog function returns: 6, 7 or -1.
  int show_confirm_dialog(Handle owner, const ConfirmTexts& texts,
                          const std::shared_ptr<ConfirmAppearance>& appearance,
                          Handle* dialog_slot) override;
  void end_dialog(Handle dialog, int result) override;
};

}  // namespace orvan_cancel
