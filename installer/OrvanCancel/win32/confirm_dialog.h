// The confirmation dialog: built from an in-memory template without controls, it creates its own
// static texts and two owner-drawn buttons, scales everything to the script's DPI, centres
// itself on the installer window inside the monitor's work area and rounds its corners.
#pragma once

#include <windows.h>

#include <memory>

#include "window_port.h"

namespace orvan_cancel {

// Owned copies of the script's three fonts, and the DPI.
class Win32Appearance : public ConfirmAppearance {
 public:
  // Copies each font from its logical-font description; nothing when a handle is not a font.
  static std::shared_ptr<Win32Appearance> make(const std::array<Handle, 3>& fonts, int dpi);
  ~Win32Appearance() override;
  Win32Appearance(const Win32Appearance&) = delete;
  Win32Appearance& operator=(const Win32Appearance&) = delete;

  int dpi() const override { return dpi_; }
  HFONT heading() const { return fonts_[0]; }
  HFONT body() const { return fonts_[1]; }
  HFONT button() const { return fonts_[2]; }

 private:
  Win32Appearance() = default;
  HFONT fonts_[3] = {};
  int dpi_ = 96;
};

// Shows the modal dialog owned by `owner` and returns 6 (cancel the installation), 7 (continue)
// or -1 (not shown). While open, its window is kept in `dialog_slot` when one is given.
int show_confirm_dialog(HWND owner, const ConfirmTexts& texts,
                        const std::shared_ptr<Win32Appearance>& appearance, Handle* dialog_slot);

}  // namespace orvan_cancel
