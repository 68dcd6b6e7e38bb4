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


class WindowLook : public ::testing::TestWithParam<Look> {
 protected:
  const Palette& palette() const { return GetParam().palette; }
  // A palette colour as it shows over the palette's background.
  Pixel shows(Color c) const { return pixel_of(c, palette().bg); }
  Pixel shows_over(Color c, Color under) const { return pixel_of(c, under); }
  std::vector<std::string> harness(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--theme", GetParam().theme, "--size", GetParam().size};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// From (x, y) inside a filled shape, steps of (dx, dy) until the first pixel that is not `fill`: where
// the shape's border is (nullopt when none within 60 px).
std::optional<std::pair<int, int>> border_from(const WindowPixels& shot, int x, int y, int dx, int dy, Pixel fill) {
  for (int i = 0; i < 60; ++i, x += dx, y += dy)
    if (!near(shot.at(x, y), fill, 2)) return std::make_pair(x, y);
  return std::nullopt;
}

TEST_P(WindowLook, AOnePixelBorderIsOneCrispLineOfTheHairline) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  const Palette& p = palette();
  const Pixel bg = shows(p.bg), surface = shows(p.surface), line = shows_over(p.hairline, p.surface);
  const std::optional<PixelRect> search = desk.widget("entry", "Buscar códigos");
  const std::optional<PixelRect> row = desk.widget("list item", "re:^GitHub ");
  ASSERT_TRUE(search && row);
  desk.move_away();
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return near(s.at(2, s.height() - 40), bg); });
  struct Edge {
    const char* name;
    int x, y, dx, dy;  // a point inside the shape's fill and the way out to its border
  };
  // The search box's top edge above the empty end of its field; the straight middle of the left edge
  // of the first row's monogram tile (34 wide, centred 28 right of the row's left edge), left of its
  // letter.
  const Edge edges[] = {{"search box", search->right - 4, search->top + 2, 0, -1},
                        {"monogram tile", row->left + 28 - 12, row->top + row->height() / 2, -1, 0}};
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    const auto border = border_from(shot, e.x, e.y, e.dx, e.dy, surface);
    ASSERT_TRUE(border) << "no edge";
    const auto [x, y] = *border;
    EXPECT_TRUE(near(shot.at(x, y), line, 2)) << shot.at(x, y) << " is not the hairline " << line;
    EXPECT_TRUE(near(shot.at(x + e.dx, y + e.dy), bg, 2)) << "the line is one pixel wide: " << shot.at(x + e.dx, y + e.dy);
  }
}

INSTANTIATE_TEST_SUITE_P(Palettes, WindowLook, both_palettes_at_both_sizes(), look_name);

}  // namespace
}  // namespace brenlow::test
