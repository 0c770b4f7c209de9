/*
 * Implements the window port with direct Win32 calls, casting the opaque handles to HWND or HMENU.
 * The installer window gets a subclass procedure whose reference data is the bridge pointer. Each
 * message goes through that bridge first and falls back to the rest of the subclass chain.
 * Appearance and dialog calls forward to the confirmation dialog's code, narrowing the appearance
 * to its Win32 type on the way.
 */
#include "win32_port.h"

#include <commctrl.h>

#include <string>

#include "bridge.h"
#include "confirm_dialog.h"

namespace orvan_cancel {

namespace {

HWND hwnd(Handle h) { return reinterpret_cast<HWND>(h); }
HMENU hmenu(Handle h) { return reinterpret_cast<HMENU>(h); }

// The installer window's subclass: each message holds the bridge alive while it is handled,
// since a confirmation runs a modal loop in which the script may let go of the bridge.
LRESULT CALLBACK installer_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                       UINT_PTR, DWORD_PTR reference) {
  // Declared outside the try so the strong reference lasts until the procedure returns, through
  // any modal loop handle_message runs.
  std::shared_ptr<Bridge> bridge;
  try {
    // An expired weak reference locks to null, and the message then passes straight to
    // DefSubclassProc.
    bridge = reinterpret_cast<Bridge*>(reference)->weak_from_this().lock();
    if (bridge) {
      const MessageOutcome outcome = bridge->handle_message(message, wparam);
      // Only a handled outcome replaces default processing. Any other message continues down the
      // subclass chain.
      if (outcome.handled) return outcome.result;
    }
  } catch (...) {
    // A failed lock inside the bridge: let the installer have the message.
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

}  // namespace

std::uint32_t Win32Port::current_thread() { return GetCurrentThreadId(); }

// A zero handle is rejected before IsWindow is asked.
bool Win32Port::window_exists(Handle window) { return window != 0 && IsWindow(hwnd(window)); }

bool Win32Port::belongs_to_calling_thread(Handle window) {
  DWORD process = 0;
  // A thread id of 0 means the window could not be queried, so a destroyed window fails. The
  // process must match as well as the thread.
  const DWORD thread = GetWindowThreadProcessId(hwnd(window), &process);
  return thread != 0 && thread == GetCurrentThreadId() && process == GetCurrentProcessId();
}

// A window counts as top-level when its root ancestor is itself.
bool Win32Port::is_top_level(Handle window) { return GetAncestor(hwnd(window), GA_ROOT) == hwnd(window); }

Handle Win32Port::child_with_id(Handle parent, int id) {
  return reinterpret_cast<Handle>(GetDlgItem(hwnd(parent), id));
}

bool Win32Port::is_child(Handle parent, Handle window) { return IsChild(hwnd(parent), hwnd(window)); }

void Win32Port::enable_window(Handle window, bool enable) { EnableWindow(hwnd(window), enable); }

Text Win32Port::window_text(Handle window) {
  // The buffer is sized from the reported length plus the terminator. The result is cut to the
  // count actually copied, which may be fewer if the text changed between the two calls.
  const int length = GetWindowTextLengthW(hwnd(window));
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd(window), text.data(), length + 1);
  // The reinterpret relies on wchar_t being 16 bits on Windows, so the UTF-16 units carry over
  // unchanged.
  return Text(reinterpret_cast<const char16_t*>(text.data()), static_cast<std::size_t>(std::max(copied, 0)));
}

void Win32Port::set_window_text(Handle window, TextView text) {
  // Copied into a Text so its c_str() can be handed to SetWindowTextW.
  const Text copy(text);
  SetWindowTextW(hwnd(window), reinterpret_cast<const wchar_t*>(copy.c_str()));
}

void Win32Port::post_refresh(Handle window) { PostMessageW(hwnd(window), kMessageRefresh, 0, 0); }

Handle Win32Port::system_menu(Handle window) {
  // FALSE returns the window's current system menu instead of resetting it to the default copy.
  return reinterpret_cast<Handle>(GetSystemMenu(hwnd(window), FALSE));
}

int Win32Port::close_item_state(Handle menu) {
  // -1 stands for no menu. Otherwise the result is the close item's MF_ state flags.
  if (menu == 0) return -1;
  return static_cast<int>(GetMenuState(hmenu(menu), SC_CLOSE, MF_BYCOMMAND));
}

void Win32Port::set_close_item(Handle menu, unsigned enable_bits) {
  // enable_bits are combined with MF_BYCOMMAND, so callers pass MF_ENABLED, MF_GRAYED or
  // MF_DISABLED style bits.
  EnableMenuItem(hmenu(menu), SC_CLOSE, MF_BYCOMMAND | enable_bits);
}

void Win32Port::redraw_menu_bar(Handle window) { DrawMenuBar(hwnd(window)); }

bool Win32Port::install_subclass(Handle window, Bridge* bridge) {
  // The bridge pointer becomes the reference data read back in installer_window_proc. The
  // procedure together with kSubclassId identifies this subclass for removal.
  return SetWindowSubclass(hwnd(window), installer_window_proc, kSubclassId,
                           reinterpret_cast<DWORD_PTR>(bridge));
}

bool Win32Port::remove_subclass(Handle window) {
  return RemoveWindowSubclass(hwnd(window), installer_window_proc, kSubclassId);
}

std::shared_ptr<ConfirmAppearance> Win32Port::make_appearance(const std::array<Handle, 3>& fonts,
                                                              int dpi) {
  return Win32Appearance::make(fonts, dpi);
}

int Win32Port::show_confirm_dialog(Handle owner, const ConfirmTexts& texts,
                                   const std::shared_ptr<ConfirmAppearance>& appearance,
                                   Handle* dialog_slot) {
  // dynamic_pointer_cast yields null when the appearance is not a Win32Appearance.
  return orvan_cancel::show_confirm_dialog(
      hwnd(owner), texts, std::dynamic_pointer_cast<Win32Appearance>(appearance), dialog_slot);
}

// The result becomes the return value of the dialog's modal loop.
void Win32Port::end_dialog(Handle dialog, int result) { EndDialog(hwnd(dialog), result); }

}  // namespace orvan_cancel
