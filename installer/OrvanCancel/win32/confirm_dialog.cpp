/*
 * Shows the cancel confirmation as a modal dialog built from an in-memory template that has no
 * controls. show_confirm_dialog keeps a DialogData on its own stack and hands it to the dialog
 * procedure, which stores it in the window's user data at WM_INITDIALOG. init_dialog then measures
 * the texts, creates two static texts and two owner-drawn buttons, sizes and centres the window
 * and clips it to rounded corners. The buttons, Escape and the close box end the dialog with 6 or
 * 7, a failed setup with -1, and the caller's focus is restored afterwards when still valid.
 */
#include "confirm_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

#include "dialog_layout.h"

namespace orvan_cancel {

namespace {

// The same styles go into the template and into AdjustWindowRectEx, so the computed frame matches
// the window that gets created.
constexpr DWORD kDialogStyle = WS_POPUP | WS_BORDER | DS_MODALFRAME;  // 0x80800080
constexpr DWORD kDialogExStyle = WS_EX_DLGMODALFRAME;                  // 0x00000001
// One id serves both buttons, since a subclass is keyed by window as well as by id.
constexpr UINT_PTR kButtonSubclassId = 1;

// Text is UTF-16 and wchar_t is 16 bits on Windows, so the buffer is used as is.
const wchar_t* wide(const Text& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

COLORREF colour(Rgb c) { return RGB(c.red, c.green, c.blue); }

// Lives on show_confirm_dialog's stack for the whole modal loop; slot is null when the caller
// wants no dialog handle.
struct DialogData {
  HWND owner = nullptr;
  const ConfirmTexts* texts = nullptr;
  std::shared_ptr<Win32Appearance> appearance;
  Handle* slot = nullptr;
  HWND dialog = nullptr;
};

// The dialog template: header, then empty menu, class and title; no controls.
struct alignas(DWORD) DialogTemplate {
  DLGTEMPLATE header;
  WORD menu;
  WORD window_class;
  WORD title;
  WORD padding;
};

int scaled(int units, const DialogData& data) { return scale_to_dpi(units, data.appearance->dpi()); }

int measure_text_height(HWND dialog, const Text& text, HFONT font, int minimum, int dpi) {
  HDC dc = GetDC(dialog);
  // Without a device context the minimum height is used.
  if (dc == nullptr) return minimum;
  HGDIOBJ old = SelectObject(dc, font);
  RECT rect{0, 0, scale_to_dpi(kTextWidth, dpi), 0};
  // DT_CALCRECT only measures: it keeps the scaled wrap width, for example 546 px at 144 DPI, and
  // moves the bottom to the wrapped height in pixels.
  DrawTextW(dc, wide(text), -1, &rect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(dialog, dc);
  return measured_units(rect.bottom - rect.top, dpi, minimum);
}

HWND create_scaled_control(HWND dialog, const wchar_t* window_class, const Text& text, DWORD style,
                           int id, HFONT font, const Box& box, int dpi) {
  const Box px = scale_box(box, dpi);
  HWND control = CreateWindowExW(0, window_class, wide(text), style | WS_CHILD | WS_VISIBLE, px.x, px.y,
                                 px.width, px.height, dialog,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

// Enter activates whichever of the two buttons has the focus.
LRESULT CALLBACK confirm_button_proc(HWND button, UINT message, WPARAM wparam, LPARAM lparam,
                                     UINT_PTR id, DWORD_PTR) {
  switch (message) {
    case WM_GETDLGCODE: {
      LRESULT code = DefSubclassProc(button, message, wparam, lparam);
      const MSG* msg = reinterpret_cast<const MSG*>(lparam);
      // Claiming Enter for the focused button keeps the dialog manager from turning it into a
      // click on the default Continue button.
      if (GetFocus() == button && msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        code |= DLGC_WANTMESSAGE;
      }
      return code;
    }
    case WM_KEYDOWN:
      if (wparam == VK_RETURN && GetFocus() == button) {
        // So Enter on Cancel installation chooses that button rather than the default one.
        SendMessageW(button, BM_CLICK, 0, 0);
        return 0;
      }
      break;
    case WM_NCDESTROY:
      // Removed on the way out so the subclass does not outlive the button.
      RemoveWindowSubclass(button, confirm_button_proc, id);
      break;
    default:
      break;
  }
  return DefSubclassProc(button, message, wparam, lparam);
}

void end_confirm_dialog(DialogData& data, int result) {
  // Skipped once WM_NCDESTROY has cleared the handle.
  if (data.dialog != nullptr) EndDialog(data.dialog, result);
}

bool init_dialog(HWND dialog, DialogData& data) {
  // Set first so the messages sent while the controls are being built already find the data.
  SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&data));
  data.dialog = dialog;
  // Publishing the handle lets whoever passed the slot reach the open dialog; WM_NCDESTROY clears
  // it again.
  if (data.slot != nullptr) *data.slot = reinterpret_cast<Handle>(dialog);
  const ConfirmTexts& texts = *data.texts;
  const Win32Appearance& look = *data.appearance;
  const int dpi = look.dpi();
  // The heading doubles as the window title.
  SetWindowTextW(dialog, wide(texts.heading));

  const int h1 = measure_text_height(dialog, texts.heading, look.heading(), kHeadingMinimum, dpi);
  const int h2 = measure_text_height(dialog, texts.message, look.body(), kMessageMinimum, dpi);
  // Heights come back in 96-DPI units, so the layout is computed unscaled and each box is scaled
  // as its control is created.
  const DialogLayout layout = layout_dialog(h1, h2);

  HWND heading = create_scaled_control(dialog, L"STATIC", texts.heading, SS_NOPREFIX, kHeadingId,
                                       look.heading(), layout.heading, dpi);
  // Each control is created only when the one before it exists, so the first failure leaves go_on
  // null.
  HWND message = heading ? create_scaled_control(dialog, L"STATIC", texts.message, SS_NOPREFIX,
                                                 kMessageId, look.body(), layout.message, dpi)
                         : nullptr;
  HWND cancel = message ? create_scaled_control(dialog, L"BUTTON", texts.cancel_text,
                                                BS_OWNERDRAW | WS_TABSTOP, kCancelInstallButtonId,
                                                look.button(), layout.cancel_button, dpi)
                        : nullptr;
  HWND go_on = cancel ? create_scaled_control(dialog, L"BUTTON", texts.continue_text,
                                              BS_OWNERDRAW | WS_TABSTOP, kContinueButtonId,
                                              look.button(), layout.continue_button, dpi)
                      : nullptr;
  // A false return makes the dialog procedure end the dialog with -1.
  if (go_on == nullptr || !SetWindowSubclass(cancel, confirm_button_proc, kButtonSubclassId, 0) ||
      !SetWindowSubclass(go_on, confirm_button_proc, kButtonSubclassId, 0)) {
    return false;
  }

  RECT frame{0, 0, scale_to_dpi(layout.client_width, dpi), scale_to_dpi(layout.client_height, dpi)};
  // Turns the scaled client size into the window size including the modal frame.
  AdjustWindowRectEx(&frame, kDialogStyle, FALSE, kDialogExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;

  RECT owner{};
  GetWindowRect(data.owner, &owner);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  // Falls back to the owner's own rectangle when the monitor's work area cannot be read.
  RECT work = owner;
  if (GetMonitorInfoW(MonitorFromWindow(data.owner, MONITOR_DEFAULTTONEAREST), &monitor)) {
    work = monitor.rcWork;
  }
  const Point at = place_dialog({owner.left, owner.top, owner.right, owner.bottom}, width, height,
                                {work.left, work.top, work.right, work.bottom});
  SetWindowPos(dialog, nullptr, at.x, at.y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

  const int corner = scale_to_dpi(kWindowCorner, dpi);
  // One pixel larger because the region excludes its right and bottom edges.
  HRGN region = CreateRoundRectRgn(0, 0, width + 1, height + 1, corner, corner);
  // On success the window owns the region; only a refused region is deleted here.
  if (region != nullptr && !SetWindowRgn(dialog, region, TRUE)) DeleteObject(region);

  // Continue is the default button and gets the first focus.
  SendMessageW(dialog, DM_SETDEFID, kContinueButtonId, 0);
  SetFocus(go_on);
  return true;
}

void draw_button(const DRAWITEMSTRUCT& item, const DialogData& data) {
  const bool go_on = item.CtlID == kContinueButtonId;
  HDC dc = item.hDC;
  // Brush and pen are created for each paint and deleted before the text is drawn.
  HBRUSH brush = CreateSolidBrush(colour(go_on ? kContinueFill : kCancelFill));
  HPEN pen = CreatePen(PS_SOLID, scaled(kButtonPen, data), colour(go_on ? kContinueOutline : kCancelOutline));
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  const RECT& r = item.rcItem;
  const int corner = scaled(kButtonCorner, data);
  RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(brush);
  DeleteObject(pen);

  wchar_t text[256] = {};
  GetWindowTextW(item.hwndItem, text, 256);
  RECT text_rect = r;
  if (item.itemState & ODS_SELECTED) {
    const int shift = scaled(kPressedShift, data);
    // A pressed button shifts its text one scaled pixel right and down.
    OffsetRect(&text_rect, shift, shift);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour(go_on ? kContinueText : kCancelText));
  HGDIOBJ old_font = SelectObject(dc, data.appearance->button());
  DrawTextW(dc, text, -1, &text_rect, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  SelectObject(dc, old_font);
  if (item.itemState & ODS_FOCUS) {
    RECT focus = r;
    const int inset = scaled(kFocusInset, data);
    InflateRect(&focus, -inset, -inset);
    DrawFocusRect(dc, &focus);
  }
}

INT_PTR CALLBACK confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* data = reinterpret_cast<DialogData*>(lparam);
    if (!init_dialog(dialog, *data)) {
      EndDialog(dialog, kDialogFailed);
      return TRUE;
    }
    return FALSE;  // the continue button keeps the focus given to it
  }
  auto* data = reinterpret_cast<DialogData*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
  // Messages before WM_INITDIALOG, or after WM_NCDESTROY cleared the pointer, get default
  // handling.
  if (data == nullptr) return FALSE;
  switch (message) {
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item->CtlID != kContinueButtonId && item->CtlID != kCancelInstallButtonId) return FALSE;
      draw_button(*item, *data);
      return TRUE;
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetBkColor(dc, colour(kBackground));
      const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      SetTextColor(dc, colour(id == kHeadingId ? kHeadingText : kMessageText));
      // The white stock brush paints the background; stock objects need no deleting.
      return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case kContinueButtonId:
        // Escape arrives as IDCANCEL and, like the close box, means continue: only the Cancel
        // installation button gives 6.
        case IDCANCEL:
          end_confirm_dialog(*data, kDialogContinue);
          return TRUE;
        case kCancelInstallButtonId:
          end_confirm_dialog(*data, kDialogCancelInstall);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_CLOSE:
      end_confirm_dialog(*data, kDialogContinue);
      return TRUE;
    case WM_NCDESTROY:
      // The slot is cleared only while it still holds this dialog, and the user data is removed so
      // later messages find no data.
      if (data->slot != nullptr && *data->slot == reinterpret_cast<Handle>(dialog)) *data->slot = 0;
      data->dialog = nullptr;
      SetWindowLongPtrW(dialog, GWLP_USERDATA, 0);
      return FALSE;
    default:
      return FALSE;
  }
}

bool is_same_or_descendant(HWND window, HWND ancestor) {
  return window == ancestor || IsChild(ancestor, window);
}

}  // namespace

std::shared_ptr<Win32Appearance> Win32Appearance::make(const std::array<Handle, 3>& fonts, int dpi) {
  // A DPI outside 72..768 gives no appearance.
  if (dpi < 72 || dpi > 768) return nullptr;
  std::shared_ptr<Win32Appearance> appearance(new Win32Appearance());
  appearance->dpi_ = dpi;
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    LOGFONTW description{};
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(fonts[i]);
    // Each handle must describe a font; a new font is made from its LOGFONTW, so the caller's
    // handles stay the caller's.
    if (font == nullptr || GetObjectW(font, sizeof(description), &description) != sizeof(description)) {
      return nullptr;  // the copies made so far go with the object
    }
    appearance->fonts_[i] = CreateFontIndirectW(&description);
    if (appearance->fonts_[i] == nullptr) return nullptr;
  }
  return appearance;
}

Win32Appearance::~Win32Appearance() {
  for (HFONT font : fonts_) {
    if (font != nullptr) DeleteObject(font);
  }
}

int show_confirm_dialog(HWND owner, const ConfirmTexts& texts,
                        const std::shared_ptr<Win32Appearance>& appearance, Handle* dialog_slot) {
  // A missing, destroyed or disabled owner gets -1 without a dialog.
  if (!appearance || !IsWindow(owner) || !IsWindowEnabled(owner)) return kDialogFailed;
  // Remembered before the modal loop moves the focus into the dialog.
  HWND focus = GetFocus();

  DialogData data;
  data.owner = owner;
  data.texts = &texts;
  data.appearance = appearance;
  data.slot = dialog_slot;
  DialogTemplate dialog_template{};
  dialog_template.header.style = kDialogStyle;
  dialog_template.header.dwExtendedStyle = kDialogExStyle;

  const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &dialog_template.header,
                                                 owner, confirm_dialog_proc,
                                                 reinterpret_cast<LPARAM>(&data));

  // Focus goes back only to a window that still exists, is enabled and lies within the owner.
  if (IsWindow(owner) && IsWindowEnabled(owner) && focus != nullptr && IsWindow(focus) &&
      IsWindowEnabled(focus) && is_same_or_descendant(focus, owner)) {
    SetFocus(focus);
  }
  // -1 from DialogBoxIndirectParamW means the dialog could not be created; other values are what
  // EndDialog was given.
  return result == -1 ? kDialogFailed : static_cast<int>(result);
}

}  // namespace orvan_cancel
