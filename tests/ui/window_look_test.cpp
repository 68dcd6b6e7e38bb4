// The real window on a private desktop with a window manager, looked at and used as a person does: the
// pointer moved and pressed by a hand, keys typed, and what shows checked in the window's pixels, in both
// palettes at the default and the minimum window size.
#include <gtest/gtest.h>

#include <string>

#include "ui/codes_desktop.hpp"

namespace brenlow::test {
namespace {

// The middle of a row's top band, where nothing but its background is painted.
Pixel row_background(const WindowPixels& shot, const PixelRect& row) {
  return shot.at(row.left + row.width() / 2, row.top + 4);
}

TEST(WindowPointer, TheRowUnderAMovingPointerLightsUpAndGoesDarkWhenItLeaves) {
  // The pointer is moved, not pressed: the window follows its motion events, whatever moved it.
  CodesDesktop desk({"--entries", "3", "--theme", "dark"});
  ASSERT_TRUE(desk.ready()) << "Xvfb, openbox, the accessibility bus and the harness are needed";
  const Palette p = Palette::dark_palette();
  const Pixel bg = pixel_of(p.bg, p.bg), hovered = pixel_of(p.surface_2, p.bg);
  const std::optional<PixelRect> row = desk.widget("list item", "re:^GitHub ");
  ASSERT_TRUE(row);
  desk.move_to(row->left + row->width() / 2, row->top + row->height() / 2);
  EXPECT_TRUE(near(row_background(desk.pixels_once([&](const WindowPixels& s) { return near(row_background(s, *row), hovered); }),
                                  *row),
                   hovered))
      << "the row under the pointer is lit";
  desk.move_away();
  EXPECT_TRUE(near(row_background(desk.pixels_once([&](const WindowPixels& s) { return near(row_background(s, *row), bg); }),
                                  *row),
                   bg))
      << "the row the pointer left is dark again";
}

}  // namespace
}  // namespace brenlow::test
