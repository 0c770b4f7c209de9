// Everything the plug-in asks of the window system, as one small interface: the Win32 glue
// implements it over the real calls, the tests over a model of windows, menus and threads.
// Handles are plain numbers; 0 means none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "words.h"

namespace orvan_cancel {

class Bridge;

// The confirmation dialog's fonts (owned copies) and DPI; the Win32 glue holds the fonts.
class ConfirmAppearance {
 public:
  virtual ~ConfirmAppearance() = default;
  virtual int dpi() const = 0;
};

struct ConfirmTexts {
  Text heading;
  Text message;
  Text continue_text;
  Text cancel_text;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  virtual std::uint32_t current_thread() = 0;

  virtual bool window_exists(Handle window) = 0;
  // The window belongs to the calling process and to the calling thread.
  virtual bool belongs_to_calling_thread(Handle window) = 0;
  // The window is its own top-level ancestor.
  virtual bool is_top_level(Handle window) = 0;
  virtual Handle child_with_id(Handle parent, int id) = 0;
  virtual bool is_child(Handle parent, Handle window) = 0;
  virtual void enable_window(Handle window, bool enable) = 0;
  virtual Text window_text(Handle window) = 0;
  virtual void set_window_text(Handle window, TextView text) = 0;
  // Posts the private refresh message; the window's thread handles it later.
  virtual void post_refresh(Handle window) = 0;

  // The window's system menu without resetting it (0 when none).
  virtual Handle system_menu(Handle window) = 0;
  // The menu state of the Close item, or -1 when the menu or the item is missing.
  virtual int close_item_state(Handle menu) = 0;
  // Sets the Close item's enable bits (kMenuEnabled, kMenuGrayed, …).
  virtual void set_close_item(Handle menu, unsigned enable_bits) = 0;
  virtual void redraw_menu_bar(Handle window) = 0;

  // The subclass of the installer window, with the bridge as its reference data.
  virtual bool install_subclass(Handle window, Bridge* bridge) = 0;
  virtual bool remove_subclass(Handle window) = 0;

  // Fonts copied from three font handles, or nothing when one is not a font.
  virtual std::shared_ptr<ConfirmAppearance> make_appearance(const std::array<Handle, 3>& fonts,
                                                             int dpi) = 0;
  // Shows the modal confirmation dialog owned by `owner`; keeps its window in `dialog_slot`
  // (when given) while it is open. Returns 6, 7 or -1.
  virtual int show_confirm_dialog(Handle owner, const ConfirmTexts& texts,
                                  const std::shared_ptr<ConfirmAppearance>& appearance,
                                  Handle* dialog_slot) = 0;
  virtual void end_dialog(Handle dialog, int result) = 0;
};

}  // namespace orvan_cancel
