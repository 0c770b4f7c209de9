/*
 * Pure geometry for the confirmation dialog: measured text heights come back in 96-DPI units,
 * layout_dialog stacks heading, message and buttons from them, and scale_box and place_dialog turn
 * the result into pixels and a position.
 */
#include "dialog_layout.h"

#include <algorithm>
#include <cstdint>

namespace orvan_cancel {

int mul_div(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  std::int64_t a = number;
  std::int64_t d = denominator;
  // The sign moves to the numerator so the halving below always works with a positive divisor.
  if (d < 0) {
    a = -a;
    d = -d;
  }
  const std::int64_t product = a * numerator;
  const std::int64_t half = d / 2;
  // Rounds half away from zero: 5 × 144 / 96 = 7.5 gives 8, and -5 gives -8.
  const std::int64_t result = product >= 0 ? (product + half) / d : (product - half) / d;
  if (result > 2147483647 || result < -2147483647) return -1;
  return static_cast<int>(result);
}

int scale_to_dpi(int units, int dpi) { return mul_div(units, dpi, 96); }

int measured_units(int pixels, int dpi, int minimum) {
  // Rounds up, with negative heights counted as 0; dpi must be positive. 37 px at 144 DPI is 3552
  // / 144 = 24.67, so 25 units.
  const std::int64_t units = (std::int64_t{std::max(pixels, 0)} * 96 + dpi - 1) / dpi;
  return static_cast<int>(std::max<std::int64_t>(units, minimum));
}

DialogLayout layout_dialog(int heading_height, int message_height) {
  DialogLayout layout;
  // Buttons sit at least 164 units down: heights 26 and 36 give 124, so 164 wins.
  layout.button_top = std::max(164, heading_height + message_height + 62);
  layout.heading = {24, 24, kTextWidth, heading_height};
  layout.message = {24, heading_height + 36, kTextWidth, message_height + 4};
  layout.cancel_button = {96, layout.button_top, 142, 36};
  layout.continue_button = {250, layout.button_top, 138, 36};
  layout.client_width = 412;
  layout.client_height = layout.button_top + 60;
  return layout;
}

Box scale_box(const Box& box, int dpi) {
  return {scale_to_dpi(box.x, dpi), scale_to_dpi(box.y, dpi), scale_to_dpi(box.width, dpi),
          scale_to_dpi(box.height, dpi)};
}

Point place_dialog(const Rect& owner, int width, int height, const Rect& work_area) {
  int x = owner.left + (owner.right - owner.left - width) / 2;
  int y = owner.top + (owner.bottom - owner.top - height) / 2;
  // The min comes before the max, so when the dialog is wider than the area its left edge wins.
  x = std::min(x, std::max(work_area.left, work_area.right - width));
  x = std::max(x, work_area.left);
  y = std::min(y, std::max(work_area.top, work_area.bottom - height));
  y = std::max(y, work_area.top);
  return {x, y};
}

}  // namespace orvan_cancel
