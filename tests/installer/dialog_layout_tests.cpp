// The confirmation dialog's arithmetic: DPI scaling, measured heights, layout and placement.
#include <gtest/gtest.h>

#include "dialog_layout.h"

namespace orvan_cancel {
namespace {

// mul_div computes a*b/c, rounding halves away from zero, and returns -1 when c is 0 or the result
// leaves the int range. For example, 2*120/96 = 2.5 gives 3 and -2.5 gives -3. Note from the table
// that the most negative int times 1 over 1 gives -1, while the same value over 2 gives
// -1073741824.
TEST(MulDivTest, RoundsHalfAwayFromZeroAndReportsFailureAsMinusOne) {
  struct Case {
    int a, b, c, result;
  };
  const Case cases[] = {
      {1, 120, 96, 1},     {3, 120, 96, 4},      {2, 120, 96, 3},  // 2.5 rounds up
      {-2, 120, 96, -3},   {2, -120, 96, -3},    {-2, -120, 96, 3},
      {2, 120, -96, -3},   {5, 0, 96, 0},        {5, 96, 0, -1},
      {2147483647, 2, 1, -1}, {-2147483647, 2, 1, -1}, {2147483647, 1, 1, 2147483647},
      {-2147483647 - 1, 1, 1, -1}, {-2147483647 - 1, 1, 2, -1073741824},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mul_div(c.a, c.b, c.c), c.result) << c.a << "*" << c.b << "/" << c.c;
  }
}

// Converts a pixel height at the given dpi into 96-dpi units, rounding up and never going below
// the minimum. For example, 61*96/144 = 40.67 gives 41, and 20 px at 96 dpi is raised to 26.
TEST(MeasuredUnitsTest, RoundsUpAndKeepsTheMinimum) {
  EXPECT_EQ(measured_units(20, 96, 26), 26);
  EXPECT_EQ(measured_units(60, 96, 36), 60);
  EXPECT_EQ(measured_units(61, 144, 36), 41);  // 40.67 rounds up
  EXPECT_EQ(measured_units(60, 144, 36), 40);
}

TEST(DialogLayoutTest, ShortTextsAtEachDpi) {
  struct Case {
    int dpi;
    int client_width, client_height, corner;
    Box cancel_button, continue_button, message;
  };
  const Case cases[] = {
      {96, 412, 224, 24, {96, 164, 142, 36}, {250, 164, 138, 36}, {24, 62, 364, 40}},
      {120, 515, 280, 30, {120, 205, 178, 45}, {313, 205, 173, 45}, {30, 78, 455, 50}},
      {144, 618, 336, 36, {144, 246, 213, 54}, {375, 246, 207, 54}, {36, 93, 546, 60}},
      {192, 824, 448, 48, {192, 328, 284, 72}, {500, 328, 276, 72}, {48, 124, 728, 80}},
  };
  // Ten-pixel texts fall under both minimums, so every dpi gets the same unit layout, with
  // button_top 164.
  for (const auto& c : cases) {
    const int h1 = measured_units(10, c.dpi, kHeadingMinimum);
    const int h2 = measured_units(10, c.dpi, kMessageMinimum);
    const DialogLayout layout = layout_dialog(h1, h2);
    EXPECT_EQ(layout.button_top, 164);
    // Scaling multiplies by dpi/96 with mul_div rounding. For example, width 412 at 120 dpi gives
    // 515, and the continue button's width 138 gives 172.5, which rounds to 173.
    EXPECT_EQ(scale_to_dpi(layout.client_width, c.dpi), c.client_width) << c.dpi;
    EXPECT_EQ(scale_to_dpi(layout.client_height, c.dpi), c.client_height) << c.dpi;
    EXPECT_EQ(scale_to_dpi(kWindowCorner, c.dpi), c.corner) << c.dpi;
    const Box cancel = scale_box(layout.cancel_button, c.dpi);
    const Box cont = scale_box(layout.continue_button, c.dpi);
    const Box message = scale_box(layout.message, c.dpi);
    EXPECT_EQ(std::tie(cancel.x, cancel.y, cancel.width, cancel.height),
              std::tie(c.cancel_button.x, c.cancel_button.y, c.cancel_button.width, c.cancel_button.height)) << c.dpi;
    EXPECT_EQ(std::tie(cont.x, cont.y, cont.width, cont.height),
              std::tie(c.continue_button.x, c.continue_button.y, c.continue_button.width, c.continue_button.height)) << c.dpi;
    EXPECT_EQ(std::tie(message.x, message.y, message.width, message.height),
              std::tie(c.message.x, c.message.y, c.message.width, c.message.height)) << c.dpi;
  }
}

TEST(DialogLayoutTest, LongMessageMovesTheButtonsDown) {
  // 150 px at 120 dpi is 120 units, so the buttons start at heading 26 + message 120 + 62 = 208,
  // and the client height reaches 268.
  const DialogLayout layout = layout_dialog(26, measured_units(150, 120, kMessageMinimum));  // 120 units
  EXPECT_EQ(layout.button_top, 26 + 120 + 62);
  EXPECT_EQ(layout.message.height, 124);
  EXPECT_EQ(layout.client_height, 268);
  EXPECT_EQ(layout.cancel_button.y, 208);
}

// The dialog is centred on its owner, then kept inside the work area given as left, top, right,
// bottom. For example, owner 100 to 600 centres at 350, so x = 350 - 150 = 200. A dialog past the
// right or bottom edge is pulled back, as in 1024 - 300 = 724. A dialog larger than the area is
// pinned to its left and top.
TEST(PlaceDialogTest, CentresOnTheOwnerInsideTheWorkArea) {
  const Rect work{0, 0, 1024, 738};
  struct Case {
    Rect owner;
    int width, height;
    Point at;
  };
  const Case cases[] = {
      {{100, 100, 600, 500}, 300, 200, {200, 200}},
      {{100, 100, 601, 501}, 300, 200, {200, 200}},     // integer halves
      {{-400, -300, 100, 100}, 300, 200, {0, 0}},       // owner partly off screen
      {{900, 600, 1400, 1000}, 300, 200, {724, 538}},
      {{0, 0, 100, 100}, 2000, 1000, {0, 0}},           // larger than the area: left and top win
  };
  for (const auto& c : cases) {
    const Point p = place_dialog(c.owner, c.width, c.height, work);
    EXPECT_EQ(p.x, c.at.x);
    EXPECT_EQ(p.y, c.at.y);
  }
  // In a work area spanning -1280 to 0, the centred x of -300 already fits, while the centred y of
  // -200 is clamped to the top, 0.
  const Point shifted = place_dialog({-400, -300, 100, 100}, 300, 200, {-1280, 0, 0, 1024});
  EXPECT_EQ(shifted.x, -300);
  EXPECT_EQ(shifted.y, 0);
}

}  // namespace
}  // namespace orvan_cancel
