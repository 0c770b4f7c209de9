// The confirmation dialog's geometry and colours. Every measure is written in 96-DPI units and
// scaled to the script's DPI; the placement keeps the dialog inside the monitor's work area.
#pragma once

#include <cstdint>

namespace orvan_cancel {

// number × numerator / denominator rounded half away from zero, computed in 64 bits; -1 when
// the denominator is 0 or the result does not fit in ±2147483647 (the system's MulDiv).
int mul_div(int number, int numerator, int denominator);

// A measure in 96-DPI units at `dpi`.
int scale_to_dpi(int units, int dpi);

// A measured height in pixels back in 96-DPI units, rounded up, at least `minimum`.
int measured_units(int pixels, int dpi, int minimum);

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

inline constexpr int kHeadingId = 1010;
inline constexpr int kMessageId = 1011;
inline constexpr int kCancelInstallButtonId = 1001;
inline constexpr int kContinueButtonId = 1;  // IDOK

inline constexpr int kTextWidth = 364;         // wrap width of both texts
inline constexpr int kHeadingMinimum = 26;
inline constexpr int kMessageMinimum = 36;
inline constexpr int kWindowCorner = 24;        // rounded window region
inline constexpr int kButtonCorner = 8;
inline constexpr int kButtonPen = 1;
inline constexpr int kPressedShift = 1;
inline constexpr int kFocusInset = 4;

// The layout in 96-DPI units for a heading h1 and a message h2 units high.
struct DialogLayout {
  int button_top = 0;
  Box heading;
  Box message;
  Box cancel_button;
  Box continue_button;
  int client_width = 0;
  int client_height = 0;
};

DialogLayout layout_dialog(int heading_height, int message_height);

Box scale_box(const Box& box, int dpi);

// Top-left corner of a window of `width` × `height` centred on `owner` and kept inside
// `work_area` (its left and top edges win when the window is larger than the area).
struct Point {
  int x = 0;
  int y = 0;
};
Point place_dialog(const Rect& owner, int width, int height, const Rect& work_area);

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

inline constexpr Rgb kBackground{255, 255, 255};
inline constexpr Rgb kHeadingText{29, 38, 50};
inline constexpr Rgb kMessageText{74, 85, 100};
inline constexpr Rgb kContinueFill{43, 111, 214};
inline constexpr Rgb kContinueOutline{43, 111, 214};
inline constexpr Rgb kContinueText{255, 255, 255};
inline constexpr Rgb kCancelFill{255, 255, 255};
inline constexpr Rgb kCancelOutline{230, 235, 241};
inline constexpr Rgb kCancelText{29, 38, 50};

}  // namespace orvan_cancel
