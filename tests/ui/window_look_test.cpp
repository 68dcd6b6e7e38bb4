// The real window on a private desktop with a window manager, looked at and used as a person does: the
// pointer moved and pressed by a hand, keys typed, and what shows checked in the window's pixels, in both
// palettes at the default and the minimum window size.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ui/codes_desktop.hpp"
#include "ui/fonts.hpp"
#include "ui/headless_gui.hpp"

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
  const std::optional<PixelRect> row = desk.widget("push button", "re:^GitHub ");
  ASSERT_TRUE(row);
  const auto shows = [&](Pixel want) {
    return near(row_background(desk.pixels_once([&](const WindowPixels& s) { return near(row_background(s, *row), want); }), *row),
                want);
  };
  desk.move_to(row->left + row->width() / 2, row->top + row->height() / 2);
  EXPECT_TRUE(shows(hovered)) << "the row under the pointer is lit";
  desk.move_away();
  EXPECT_TRUE(shows(bg)) << "the row the pointer left is dark again";
  // After the keyboard was used, a pointer that comes in with one motion lights the row up too.
  desk.key("Tab");
  desk.point_at(row->left + row->width() / 2, row->top + row->height() / 2);
  EXPECT_TRUE(shows(hovered)) << "the row under a pointer that has just come in is lit";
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
// the shape's border is (nullopt when none within 400 px).
std::optional<std::pair<int, int>> border_from(const WindowPixels& shot, int x, int y, int dx, int dy, Pixel fill) {
  for (int i = 0; i < 400; ++i, x += dx, y += dy)
    if (!near(shot.at(x, y), fill, 2)) return std::make_pair(x, y);
  return std::nullopt;
}

TEST_P(WindowLook, AOnePixelBorderIsOneCrispLineOfTheHairline) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  const Palette& p = palette();
  const Pixel bg = shows(p.bg), surface = shows(p.surface), line = shows_over(p.hairline, p.surface);
  const std::optional<PixelRect> search = desk.widget("entry", "Buscar códigos");
  const std::optional<PixelRect> row = desk.widget("push button", "re:^GitHub ");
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

const std::string link_field_name = "Link otpauth:// ou de exportação do Google Authenticator";
const std::string long_link =
    "otpauth://totp/Empresa%20Grande:maria.fernanda.oliveira@empresa.com.br?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
    "&issuer=Empresa%20Grande&algorithm=SHA1&digits=6&period=30";

// The add sheet's link field, reached by the pointer: the add button, then "Colar link".
::testing::AssertionResult open_link_field(CodesDesktop& desk) {
  if (auto r = desk.hand().click("push button", "Adicionar código (Ctrl+N)"); !r) return r;
  if (auto r = desk.hand().click("radio button", "Colar link"); !r) return r;
  return desk.shown("entry", link_field_name, "focused");
}

TEST_P(WindowLook, ALongLinkWrapsOverTheLinkFieldsLinesInsideItsBorder) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(open_link_field(desk));
  desk.type(long_link);
  desk.move_away();
  const std::optional<PixelRect> field = desk.widget("entry", link_field_name);
  ASSERT_TRUE(field);
  const Palette& p = palette();
  const Pixel surface = shows(p.surface), text = shows(p.text), border = shows(p.accent);
  // The letters: nearer the text colour than the field's fill (the caret, in the accent colour, is not one).
  const auto letter = [&](Pixel px) {
    return distance(px, text) < distance(px, surface) && distance(px, border) > 60;
  };
  const PixelRect inside{field->left + 1, field->top + 1, field->right - 1, field->bottom - 1};
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return s.ink(inside, letter).height() > 2 * 13; });
  const PixelRect ink = shot.ink(inside, letter);
  EXPECT_GT(ink.height(), 2 * 13) << "the link runs over three lines or more: " << ink << " in " << *field;
  EXPECT_GE(ink.left, field->left + 10) << "clear of the left border";
  EXPECT_LE(ink.right, field->right - 10) << "clear of the right border";
  EXPECT_GE(ink.right, field->right - 12 - 2 - 14) << "the lines are wrapped at the field's width";
  EXPECT_GE(ink.top, field->top + 6);
  EXPECT_LE(ink.bottom, field->bottom - 6);
  // The border's straight right side is whole: no letter is drawn over it.
  for (int y = field->top + 10; y < field->bottom - 10; ++y)
    ASSERT_TRUE(near(shot.at(field->right - 1, y), border, 40)) << "the border at " << y << ": " << shot.at(field->right - 1, y);
}

// The border of a pop-up (a menu, a list) in the pixels, as the rectangle it encloses border included.
// It is found along lines that cross only the pop-up's fill (`fill`): left and right along the blank row
// between its first two items, clear of the rounded corners; up from there and down from below its last
// item near its right side, clear of the items' words.
std::optional<PixelRect> popup_border(const WindowPixels& shot, const PixelRect& first, const PixelRect& last, Pixel fill) {
  const int y = first.bottom;
  const auto left = border_from(shot, first.left + first.width() / 2, y, -1, 0, fill);
  const auto right = border_from(shot, first.left + first.width() / 2, y, 1, 0, fill);
  if (!left || !right) return std::nullopt;
  const int x = right->first - 12;
  const auto top = border_from(shot, x, y, 0, -1, fill);
  const auto bottom = border_from(shot, x, last.bottom, 0, 1, fill);
  if (!top || !bottom) return std::nullopt;
  return PixelRect{left->first, top->second, right->first + 1, bottom->second + 1};
}

// The letters and icons of a pop-up: pixels far from its fill and from the plate of a highlighted item.
std::function<bool(Pixel)> popup_ink(Pixel fill, Pixel plate) {
  return [=](Pixel px) { return distance(px, fill) > 60 && distance(px, plate) > 60; };
}

// The ink of a pop-up inside its border, leaving out its rounded corners (10 px), where what lies
// under the pop-up shows.
PixelRect popup_content_ink(const WindowPixels& shot, const PixelRect& border, const std::function<bool(Pixel)>& ink) {
  constexpr int corner = 10;
  PixelRect all = shot.ink({border.left + 1, border.top + corner, border.right - 1, border.bottom - corner}, ink);
  const PixelRect middle = shot.ink({border.left + corner, border.top + 1, border.right - corner, border.bottom - 1}, ink);
  if (!middle.empty()) {
    all.take(middle.left, middle.top);
    all.take(middle.right - 1, middle.bottom - 1);
  }
  return all;
}

// Every item of a pop-up lies inside its border with the toolkit's padding (8) around the whole
// content, and each shows a whole line of text; the pop-up lies inside the window. A letter may reach a
// pixel past its line's box, a descender two.
void expect_items_inside_with_padding(const WindowPixels& shot, const PixelRect& border,
                                      const std::vector<std::pair<std::string, PixelRect>>& items,
                                      const std::function<bool(Pixel)>& ink) {
  constexpr int padding = 8;
  EXPECT_GE(border.left, 0);
  EXPECT_GE(border.top, 0);
  EXPECT_LE(border.right, shot.width()) << "inside the window";
  EXPECT_LE(border.bottom, shot.height()) << "inside the window";
  const PixelRect all = popup_content_ink(shot, border, ink);
  ASSERT_FALSE(all.empty()) << "no letters inside " << border;
  EXPECT_GE(all.left, border.left + padding - 1) << "letters and icons keep the padding from the left border: " << all;
  EXPECT_GE(all.top, border.top + padding - 1) << "from the top border: " << all;
  EXPECT_LE(all.right, border.right - padding + 1) << "from the right border: " << all;
  EXPECT_LE(all.bottom, border.bottom - padding + 2) << "from the bottom border: " << all;
  for (const auto& [name, rect] : items) {
    SCOPED_TRACE(name);
    const PixelRect row{border.left + 1, std::max(border.top + 1, rect.top), border.right - 1,
                        std::min(border.bottom - 1, rect.bottom)};
    EXPECT_GE(shot.ink(row, ink).height(), 9) << "a whole line of text";
  }
}

// A tooltip in the pixels: the rectangle its border encloses. Its top and bottom edges are found as
// the straight parts of a border (runs of 60 px or more of `line` on one row, ending inside the window,
// unlike the lines under the top bar and over the status strip): a top edge with the fill below it (a
// lit row's plate has its own colour below) and, under it, a bottom edge of the same run with the fill
// above it. Its sides are found along the row 9 px under the top edge, past the rounding and above the
// letters. Nullopt while none shows.
std::optional<PixelRect> tooltip_border(const WindowPixels& shot, Pixel line, Pixel fill) {
  struct Run {
    int start, end;
  };
  const auto runs_on = [&](int y) {
    std::vector<Run> runs;
    const auto is_line = [&](int at) { return near(shot.at(at, y), line, 2); };
    for (int x = 1; x < shot.width();) {
      if (!is_line(x) || is_line(x - 1)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < shot.width() && is_line(end)) ++end;
      if (end - x >= 60 && end < shot.width()) runs.push_back({x, end});
      x = end;
    }
    return runs;
  };
  for (int y = 1; y + 1 < shot.height(); ++y) {
    for (const Run& top : runs_on(y)) {
      const int middle = (top.start + top.end) / 2;
      if (!near(shot.at(middle, y + 1), fill, 2)) continue;
      for (int y2 = y + 10; y2 < std::min(shot.height() - 1, y + 80); ++y2) {
        for (const Run& bottom : runs_on(y2)) {
          // It starts under the top edge's run or up to 12 px before it: on the bottom edge's row, the
          // shadow beside the rounded corner is as dark as the line for a few pixels.
          const int early = top.start - bottom.start;
          if (early < -3 || early > 12 || !near(shot.at(middle, y2 - 1), fill, 2)) continue;
          const auto left = border_from(shot, middle, y + 9, -1, 0, fill);
          const auto right = border_from(shot, middle, y + 9, 1, 0, fill);
          if (!left || !right) return std::nullopt;
          return PixelRect{left->first, y, right->first + 1, y2 + 1};
        }
      }
    }
  }
  return std::nullopt;
}

TEST_P(WindowLook, TheRowTooltipShowsAfterTheDelayInsideTheWindowAndClearOfTheCodeAndRing) {
  CodesDesktop desk(harness({"--entries", "6"}));
  ASSERT_TRUE(desk.ready());
  const Palette& p = palette();
  const Pixel fill = shows(p.bg), line = shows(p.hairline);
  // The last row, the nearest the window's bottom edge.
  const std::optional<PixelRect> row = desk.widget("push button", "re:^Nuvem Cinza ");
  ASSERT_TRUE(row);
  desk.move_away();
  // The pointer may have rested on the row since the window opened: the window must see it go before it
  // comes back, or the rest would go on. Two new frames (the countdowns change the pixels) mean a frame
  // began after the pointer left.
  for (int frame = 0; frame < 2; ++frame) {
    const WindowPixels before = desk.pixels();
    const WindowPixels after = desk.pixels_once([&](const WindowPixels& now) { return !now.same_as(before); });
    ASSERT_FALSE(after.same_as(before)) << "the window drew no new frame";
  }
  const auto moved = std::chrono::steady_clock::now();
  desk.point_at(row->left + row->width() / 2, row->top + row->height() / 2);
  const auto arrived = std::chrono::steady_clock::now();
  std::optional<PixelRect> tip;
  WindowPixels shot;
  std::chrono::steady_clock::duration first_seen{};
  int looks_before = 0;
  while (!tip && std::chrono::steady_clock::now() - arrived < std::chrono::seconds(10)) {
    shot = desk.pixels();
    const auto at = std::chrono::steady_clock::now();
    tip = tooltip_border(shot, line, fill);
    if (tip) {
      first_seen = at - moved;
    } else {
      ++looks_before;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the window's frames come between the looks
    }
  }
  ASSERT_TRUE(tip) << "no tooltip";
  EXPECT_GE(first_seen, std::chrono::milliseconds(450)) << "the tooltip waits for the pointer to rest half a second";
  EXPECT_GT(looks_before, 0) << "the window was looked at before the tooltip showed";
  const PixelRect code_and_ring{row->right - 115, row->top, row->right - 10, row->bottom};
  EXPECT_FALSE(tip->overlaps(code_and_ring)) << "the tooltip " << *tip << " covers the row's code or ring " << code_and_ring;
  expect_items_inside_with_padding(shot, *tip, {}, popup_ink(fill, fill));
}

TEST_P(WindowLook, EveryItemOfTheRowMenuAndTheAutoLockListLiesInsideItsBorderWithThePadding) {
  struct PopUp {
    const char* name;
    const char* entries;
    std::function<::testing::AssertionResult(CodesDesktop&)> open;
    std::vector<const char*> items;
  };
  const PopUp popups[] = {
      {"row menu", "6",
       [](CodesDesktop& desk) {
         // The last row, whose menu has the least room below it.
         return desk.hand().click("push button", "re:^Nuvem Cinza ", MouseButton::Secondary);
       },
       {"Copiar código", "Favoritar", "Editar…", "Apagar…"}},
      {"auto-lock list", "3",
       [](CodesDesktop& desk) {
         if (auto r = desk.hand().click("push button", "Ajustes (Ctrl+,)"); !r) return r;
         return desk.hand().click("push button", "re:^Bloquear após: ");
       },
       {"1 minuto", "5 minutos", "15 minutos", "30 minutos", "1 hora", "Nunca"}},
  };
  const Palette& p = palette();
  const Pixel fill = shows(p.bg);
  for (const PopUp& popup : popups) {
    SCOPED_TRACE(popup.name);
    CodesDesktop desk(harness({"--entries", popup.entries}));
    ASSERT_TRUE(desk.ready());
    ASSERT_TRUE(popup.open(desk));
    ASSERT_TRUE(desk.shown("menu item", popup.items.back()));
    desk.move_away();
    std::vector<std::pair<std::string, PixelRect>> items;
    for (const char* name : popup.items) {
      const std::optional<PixelRect> r = desk.widget("menu item", name);
      ASSERT_TRUE(r) << name;
      items.emplace_back(name, *r);
    }
    const PixelRect& first = items.front().second;
    const PixelRect& last = items.back().second;
    const WindowPixels shot =
        desk.pixels_once([&](const WindowPixels& s) { return popup_border(s, first, last, fill).has_value(); });
    const std::optional<PixelRect> border = popup_border(shot, first, last, fill);
    ASSERT_TRUE(border) << "its border";
    expect_items_inside_with_padding(shot, *border, items, popup_ink(fill, shows(p.surface_2)));
  }
}

// A pop-up's drop shadow: what lies 4 px outside its border (`border`), below it and beside it, shows
// darker than it did before the pop-up opened, by a part of the theme's shadow alpha (120 of 255 dark, 30
// light), wherever that was a plain surface (no letter or edge) outside `opener` (which looks different
// while its pop-up is open).
void expect_shadow_around(const WindowPixels& before, const WindowPixels& after, const PixelRect& border,
                          const Palette& p, const PixelRect& opener = {}) {
  const double alpha = (p.dark ? 120.0 : 30.0) / 255.0;
  std::vector<std::pair<int, int>> points;
  for (int x = border.left + 12; x < border.right - 12; x += 3) points.emplace_back(x, border.bottom + 3);
  for (int y = border.top + 12; y < border.bottom - 12; y += 3) {
    points.emplace_back(border.left - 4, y);
    points.emplace_back(border.right + 3, y);
  }
  int plain = 0;
  for (const auto& [x, y] : points) {
    const Pixel was = before.at(x, y);
    const bool flat = near(was, before.at(x - 1, y), 1) && near(was, before.at(x + 1, y), 1) &&
                      near(was, before.at(x, y - 1), 1) && near(was, before.at(x, y + 1), 1);
    if (!flat || was.g < 8 || opener.contains(x, y)) continue;
    ++plain;
    const double darker = 1.0 - static_cast<double>(after.at(x, y).g) / was.g;
    EXPECT_GE(darker, 0.25 * alpha) << "no shadow at " << x << "," << y << ": " << was << " then " << after.at(x, y);
    EXPECT_LE(darker, alpha + 0.02) << "darker than the shadow at " << x << "," << y;
  }
  EXPECT_GE(plain, 8) << "plain points around " << border;
}

TEST_P(WindowLook, TheRowTooltipAndTheAutoLockListCastThePopUpsShadow) {
  const Palette& p = palette();
  const Pixel fill = shows(p.bg);
  {
    SCOPED_TRACE("row tooltip");
    CodesDesktop desk(harness({"--entries", "6"}));
    ASSERT_TRUE(desk.ready());
    // The last row: its tooltip lies over the empty end of the list or, in the smallest window, over the
    // row's own plain top.
    const std::optional<PixelRect> row = desk.widget("push button", "re:^Nuvem Cinza ");
    ASSERT_TRUE(row);
    desk.move_away();
    desk.point_at(row->left + row->width() / 2, row->top + row->height() / 2);
    // The row lit under the pointer, before the tooltip's delay is over; then the tooltip.
    const WindowPixels before = desk.pixels_once([&](const WindowPixels& s) {
      return near(s.at(row->left + row->width() / 2, row->top + 4), pixel_of(p.surface_2, p.bg));
    });
    ASSERT_FALSE(tooltip_border(before, shows(p.hairline), fill)) << "the tooltip waits";
    const WindowPixels after =
        desk.pixels_once([&](const WindowPixels& s) { return tooltip_border(s, shows(p.hairline), fill).has_value(); });
    const std::optional<PixelRect> tip = tooltip_border(after, shows(p.hairline), fill);
    ASSERT_TRUE(tip);
    expect_shadow_around(before, after, *tip, p);
  }
  {
    SCOPED_TRACE("auto-lock list");
    CodesDesktop desk(harness({"--entries", "3"}));
    ASSERT_TRUE(desk.ready());
    ASSERT_TRUE(desk.hand().click("push button", "Ajustes (Ctrl+,)"));
    const std::optional<PixelRect> opener = desk.widget("push button", "re:^Bloquear após: ");
    ASSERT_TRUE(opener);
    desk.move_away();
    const WindowPixels before = desk.pixels_once([](const WindowPixels&) { return true; });
    ASSERT_TRUE(desk.hand().click("push button", "re:^Bloquear após: "));
    ASSERT_TRUE(desk.shown("menu item", "Nunca"));
    desk.move_away();
    const std::optional<PixelRect> first = desk.widget("menu item", "1 minuto");
    const std::optional<PixelRect> last = desk.widget("menu item", "Nunca");
    ASSERT_TRUE(first && last);
    const WindowPixels after =
        desk.pixels_once([&](const WindowPixels& s) { return popup_border(s, *first, *last, fill).has_value(); });
    const std::optional<PixelRect> border = popup_border(after, *first, *last, fill);
    ASSERT_TRUE(border);
    expect_shadow_around(before, after, *border, p, *opener);
  }
}

// A shade fading away along a line of pixels without bands: each pixel is at most 2 levels lighter than
// the one before it, and never darker.
::testing::AssertionResult fades_smoothly(const std::vector<Pixel>& line) {
  for (std::size_t i = 1; i < line.size(); ++i) {
    const Pixel a = line[i - 1], b = line[i];
    if (b.r >= a.r && b.g >= a.g && b.b >= a.b && distance(a, b) <= 2) continue;
    std::ostringstream all;
    for (const Pixel& px : line) all << px << " ";
    return ::testing::AssertionFailure() << "from " << a << " to " << b << " at step " << i << " of " << all.str();
  }
  return ::testing::AssertionSuccess();
}

// The sheet's drop shadow on the dimmed backdrop is a smooth blur, without bands or rings: along lines out
// from the sheet (straight down from its bottom edge, where the shadow reaches furthest, and diagonally
// out of its two bottom corners) it fades from a clear shade by the sheet towards the plain backdrop, each
// pixel at most 2 levels lighter than the one before.
TEST_P(WindowLook, TheSheetsShadowFadesSmoothlyIntoTheBackdrop) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  desk.move_away();
  const Palette& p = palette();
  const Pixel fill = shows(p.bg);
  // The codes screen under the sheet-to-be, once drawn: a window just mapped on a busy machine may still be
  // black, or show the screen before the codes (without the status strip).
  const std::optional<PixelRect> add = desk.widget("push button", "Adicionar código (Ctrl+N)");
  ASSERT_TRUE(add);
  const auto codes_drawn = [&](const WindowPixels& s) {
    return !s.ink(*add, [&](Pixel px) { return distance(px, fill) > 40; }).empty() &&
           near(s.at(s.width() / 2, s.height() * 3 / 4), fill, 2);
  };
  const WindowPixels before = desk.pixels_once(codes_drawn);
  ASSERT_TRUE(codes_drawn(before)) << "the codes screen with the list's empty end";
  ASSERT_TRUE(desk.hand().click("push button", "Adicionar código (Ctrl+N)"));
  const std::optional<PixelRect> mode = desk.widget("radio button", "Ler QR code");
  ASSERT_TRUE(mode);
  desk.move_away();
  // The sheet's borders, found from its fill in its side margins level with its first mode (the sheet is
  // centred), and from the left margin down, clear of the rounded corner.
  const int y = mode->top + mode->height() / 2;
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return near(s.at(mode->left - 8, y), fill, 2); });
  const auto edge = [&](int x, int y, int dx, int dy) -> std::optional<std::pair<int, int>> {
    if (!near(shot.at(x, y), fill, 2)) return std::nullopt;
    return border_from(shot, x, y, dx, dy, fill);
  };
  const auto left = edge(mode->left - 8, y, -1, 0);
  const auto right = edge(shot.width() - 1 - (mode->left - 8), y, 1, 0);
  ASSERT_TRUE(left && right) << "the sheet's side margins";
  const auto bottom = edge(left->first + 16, y, 0, 1);
  ASSERT_TRUE(bottom) << "the sheet's left margin";
  const int sheet_left = left->first, sheet_right = right->first, sheet_bottom = bottom->second;

  struct Line {
    const char* name;
    int x, y, dx, dy;
    bool past_the_shadow;  // reaches the plain backdrop (the corners' lines end at the window's sides)
  };
  // Each starts 2 px under the bottom border; the corners' lines where the corners' rounding (14) ends.
  const Line lines[] = {{"below the sheet", (sheet_left + sheet_right) / 2, sheet_bottom + 2, 0, 1, true},
                        {"out of the bottom left corner", sheet_left + 14, sheet_bottom + 2, -1, 1, false},
                        {"out of the bottom right corner", sheet_right - 14, sheet_bottom + 2, 1, 1, false}};
  // A line's pixels, to where the window or the plain surface under it (before the sheet opened) ends.
  const auto along = [&](const WindowPixels& s, const Line& l) {
    std::vector<Pixel> pixels;
    const Pixel under = before.at(l.x, l.y);
    for (int i = 0, x = l.x, y = l.y; i < 64 && near(before.at(x, y), under, 1); ++i, x += l.dx, y += l.dy)
      pixels.push_back(s.at(x, y));
    return pixels;
  };
  // The plain backdrop over a pixel of the window under it.
  const auto backdrop = [&](Pixel under) {
    const auto level = [](int v) { return static_cast<std::uint8_t>(v); };
    return over(Color{0, 0, 0, level(p.dark ? 150 : 70)}, Color{level(under.r), level(under.g), level(under.b), 255});
  };
  // Once the backdrop has faded in.
  const Pixel plain_below = backdrop(before.at(lines[0].x, lines[0].y));
  const WindowPixels after = desk.pixels_once([&](const WindowPixels& s) {
    const std::vector<Pixel> below = along(s, lines[0]);
    return !below.empty() && near(below.back(), plain_below, 1);
  });
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    const std::vector<Pixel> pixels = along(after, line);
    ASSERT_GE(pixels.size(), 16u) << "a plain surface under the line";
    const Pixel plain = backdrop(before.at(line.x, line.y));
    const double full_shade = plain.g * (p.dark ? 160.0 : 50.0) / 255.0;
    EXPECT_GE(plain.g - pixels.front().g, std::floor(0.5 * full_shade))
        << "a clear shade by the sheet: " << pixels.front() << " on the backdrop " << plain;
    if (line.past_the_shadow) {
      EXPECT_TRUE(near(pixels.back(), plain, 1)) << "it fades into the backdrop " << plain << ": " << pixels.back();
    }
    EXPECT_TRUE(fades_smoothly(pixels));
  }
}

TEST_P(WindowLook, AnIconButtonsGlyphIsCentredOnItsSquare) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  desk.move_away();
  const Palette& p = palette();
  const Pixel bg = shows(p.bg);
  const auto ink = [&](Pixel px) { return distance(px, bg) > 40; };
  for (const char* name : {"Adicionar código (Ctrl+N)", "Ajustes (Ctrl+,)", "Bloquear (Ctrl+L)"}) {
    SCOPED_TRACE(name);
    const std::optional<PixelRect> square = desk.widget("push button", name);
    ASSERT_TRUE(square);
    ASSERT_EQ(square->width(), 32);
    ASSERT_EQ(square->height(), 32);
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return !s.ink(*square, ink).empty(); });
    const PixelRect glyph = shot.ink(*square, ink);
    ASSERT_FALSE(glyph.empty());
    // The middle of its ink within a pixel of the square's middle, both ways.
    EXPECT_NEAR(glyph.left + glyph.right, square->left + square->right, 2) << "across: " << glyph << " in " << *square;
    EXPECT_NEAR(glyph.top + glyph.bottom, square->top + square->bottom, 2) << "up and down: " << glyph << " in " << *square;
  }
}

TEST_P(WindowLook, ACutTitleOrSubtitleKeepsTheLongestPrefixThatFitsThenTheEllipsis) {
  // Two long addresses under one service, which differ just after the place where a cut between words
  // stops ("maria.fernanda.…" in both sizes), and a long service name.
  const char* const first = "maria.fernanda.oliveirasantosdacosta@empresa.com.br";
  const char* const second = "maria.fernanda.oliveiracastrodacosta@empresa.com.br";
  const std::vector<std::string> args = {"--entries", "0", "--entry", "Cooperativa Agropecuaria Regional do Vale do Rio|caixa",
                                         "--entry", std::string("Empresa|") + first, "--entry", std::string("Empresa|") + second};
  CodesDesktop desk(harness(args));
  ASSERT_TRUE(desk.ready());
  desk.move_away();
  const Palette& p = palette();
  const Pixel bg = shows(p.bg);
  const auto letter = [&](Pixel px) { return distance(px, bg) > 50; };
  // A row's title (top 17 above its middle, 14.5 high) or subtitle (top 2 below it, 12.5 high), from 57
  // right of its left edge, cut at L = max(width - 215, 40).
  struct Text {
    std::string row;
    int top, height;
    PixelRect area;
    int limit = 0;
  };
  const auto escaped = [](std::string text) { return std::regex_replace(text, std::regex("\\."), "\\."); };
  std::vector<Text> texts = {{"re:^Cooperativa ", -17, 19, {}}};
  for (const char* label : {first, second}) texts.push_back({"re:^Empresa \\(" + escaped(label), 2, 16, {}});
  for (Text& t : texts) {
    const std::optional<PixelRect> row = desk.widget("push button", t.row);
    ASSERT_TRUE(row) << t.row;
    const int left = row->left + 57, middle = row->top + row->height() / 2;
    t.limit = left + std::max(row->width() - 215, 40);
    t.area = PixelRect{left, middle + t.top, t.limit + 20, middle + t.top + t.height};
  }
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
    return std::all_of(texts.begin(), texts.end(), [&](const Text& t) { return !s.ink(t.area, letter).empty(); });
  });
  // Its letters keep the longest prefix that fits, then "…", and end within L.
  for (const Text& t : texts) {
    SCOPED_TRACE(t.row);
    const PixelRect ink = shot.ink(t.area, letter);
    EXPECT_LE(ink.right, t.limit + 1) << "within the limit: " << ink;
    EXPECT_GE(ink.right, t.limit - 12) << "the longest prefix that fits, then the ellipsis: " << ink;
  }
  const PixelRect& one = texts[1].area;
  const PixelRect& other = texts[2].area;
  int differing = 0;
  for (int y = 0; y < one.height(); ++y)
    for (int x = 0; x < one.width(); ++x)
      differing += distance(shot.at(one.left + x, one.top + y), shot.at(other.left + x, other.top + y)) > 50;
  EXPECT_GT(differing, 20) << "the two addresses look different";
}

TEST_P(WindowLook, TheCodeBoxesAccentOutlineShowsOnlyWhileTheWindowHasTheKeyboard) {
  CodesDesktop desk(harness({"--screen", "email-code"}));
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(desk.shown("entry", "Código de 6 dígitos", "focused"));
  const std::optional<PixelRect> field = desk.widget("entry", "Código de 6 dígitos");
  ASSERT_TRUE(field);
  desk.move_away();
  // The first box (where the first digit goes) starts at the field's left edge; its border's left side,
  // halfway down.
  const int x = field->left, y = field->top + field->height() / 2;
  const Palette& p = palette();
  const Pixel accent = shows_over(p.accent, p.surface), line = shows_over(p.hairline, p.surface);
  const auto outline_is = [&](Pixel want, int tolerance) {
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return near(s.at(x, y), want, tolerance); });
    return ::testing::AssertionResult(near(shot.at(x, y), want, tolerance)) << "the first box's border is " << shot.at(x, y);
  };
  EXPECT_TRUE(outline_is(accent, 30)) << "in the accent colour while the window has the keyboard";
  desk.focus_elsewhere();
  EXPECT_TRUE(outline_is(line, 4)) << "the hairline while another window has it";
  desk.focus_back();
  EXPECT_TRUE(outline_is(accent, 30)) << "in the accent colour again";
}

TEST_P(WindowLook, RowsKeepTheirPlaceWhenTheListStartsToScrollUnderItsFloatingScrollBar) {
  CodesDesktop desk(harness({"--entries", "20"}));
  ASSERT_TRUE(desk.ready());
  desk.move_away();
  const Palette& p = palette();
  const Pixel bg = shows(p.bg);
  const auto letter = [&](Pixel px) { return distance(px, bg) > 60; };
  // The first row's code ends 40 px left of the row's right edge; where its digits end on the screen.
  const auto code_right = [&](const PixelRect& row) {
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
      return !s.ink({row.right - 120, row.top + 10, row.right - 34, row.bottom - 10}, letter).empty();
    });
    return shot.ink({row.right - 120, row.top + 10, row.right - 34, row.bottom - 10}, letter).right;
  };
  // A search that leaves one row: the list does not scroll.
  desk.type("Banco");
  ASSERT_TRUE(desk.shown("push button", "re:^Banco Azul "));
  const std::optional<PixelRect> alone = desk.widget("push button", "re:^Banco Azul ");
  ASSERT_TRUE(alone);
  const int without_scrolling = code_right(*alone);
  // All twenty rows: the list scrolls, its bar in the margin right of the rows.
  desk.key("Escape");
  ASSERT_TRUE(desk.shown("push button", "re:^Serviço 19 ", "")) << "every row is listed";
  const std::optional<PixelRect> first = desk.widget("push button", "re:^Banco Azul ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->right, alone->right) << "the row keeps its width";
  EXPECT_NEAR(code_right(*first), without_scrolling, 1) << "its code stays where it was";
  const Pixel bar = shows(p.surface_2);
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
    return !s.ink({first->right, first->top, s.width(), first->bottom + 200}, [&](Pixel px) { return near(px, bar, 3); }).empty();
  });
  EXPECT_FALSE(shot.ink({first->right, first->top, shot.width(), first->bottom + 200}, [&](Pixel px) { return near(px, bar, 3); }).empty())
      << "the scroll bar shows in the margin right of the rows";
}

// The toolkit's own widgets show the hovered border colour (`hairline` twice as opaque) under the pointer:
// the auto-lock drop-down, 30 high, on its hovered fill, and an entry of its list on its hovered plate.
TEST_P(WindowLook, TheDropDownAndItsListsEntryShowTheHoveredBorderColourUnderThePointer) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(desk.hand().click("push button", "Ajustes (Ctrl+,)"));
  const std::optional<PixelRect> drop = desk.widget("push button", "re:^Bloquear após: ");
  ASSERT_TRUE(drop);
  const Palette& p = palette();
  const Pixel rest_fill = shows_over(p.surface, p.surface), rest_line = shows_over(p.hairline, p.surface);
  const Pixel lit_fill = shows_over(p.surface_2, p.surface), lit_line = shows_over(hovered_border(p), p.surface_2);
  // The border rows above and below a point of the fill below the text.
  const int x = drop->left + drop->width() / 2, y = drop->bottom - 3;
  const auto edges = [&](const WindowPixels& s, Pixel fill) -> std::optional<std::pair<int, int>> {
    const auto below = border_from(s, x, y, 0, 1, fill);
    const auto above = border_from(s, x, drop->top + 3, 0, -1, fill);
    if (!below || !above || !near(s.at(x, y), fill, 2)) return std::nullopt;
    return std::make_pair(above->second, below->second);
  };
  const auto lines_are = [&](Pixel fill, Pixel line) {
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
      const auto e = edges(s, fill);
      return e && near(s.at(x, e->second), line, 3);
    });
    const auto e = edges(shot, fill);
    if (!e) return ::testing::AssertionFailure() << "no fill " << fill << " at " << x << "," << y << ": " << shot.at(x, y);
    if (!near(shot.at(x, e->first), line, 3) || !near(shot.at(x, e->second), line, 3))
      return ::testing::AssertionFailure() << "the border is " << shot.at(x, e->first) << " / " << shot.at(x, e->second)
                                           << ", not " << line;
    if (e->second - e->first + 1 != 30) return ::testing::AssertionFailure() << "it is " << e->second - e->first + 1 << " high";
    return ::testing::AssertionSuccess();
  };
  desk.move_away();
  EXPECT_TRUE(lines_are(rest_fill, rest_line)) << "the hairline at rest";
  desk.move_to(drop->left + 6, drop->top + drop->height() / 2);
  EXPECT_TRUE(lines_are(lit_fill, lit_line)) << "the hovered border colour under the pointer";
  desk.move_away();
  EXPECT_TRUE(lines_are(rest_fill, rest_line)) << "the hairline again once the pointer left";

  // An entry of the open list: below its plate, the hovered border colour.
  ASSERT_TRUE(desk.hand().click("push button", "re:^Bloquear após: "));
  const std::optional<PixelRect> entry = desk.widget("menu item", "1 hora");
  ASSERT_TRUE(entry);
  desk.move_to(entry->left + 4, entry->top + entry->height() / 2);
  const Pixel plate = shows(p.surface_2), entry_line = shows_over(hovered_border(p), p.surface_2);
  const int ex = entry->left + entry->width() / 2, ey = entry->bottom - 2;
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
    const auto below = border_from(s, ex, ey, 0, 1, plate);
    return near(s.at(ex, ey), plate, 2) && below && near(s.at(below->first, below->second), entry_line, 3);
  });
  ASSERT_TRUE(near(shot.at(ex, ey), plate, 2)) << "the entry's hovered plate: " << shot.at(ex, ey);
  const auto below = border_from(shot, ex, ey, 0, 1, plate);
  ASSERT_TRUE(below);
  EXPECT_TRUE(near(shot.at(below->first, below->second), entry_line, 3))
      << "the entry's border is " << shot.at(below->first, below->second) << ", not " << entry_line;
}

// The links of twelve services, each with a secret of its own, one a line.
std::string twelve_links() {
  std::string links;
  for (char c = 'A'; c < 'M'; ++c)
    links += std::string("otpauth://totp/Servi%C3%A7o%20") + c + ":ana?secret=" + c + "BCDEFGHIJKLMNOP&issuer=Servi%C3%A7o%20" + c + "\n";
  return links;
}

TEST_P(WindowLook, TheScrollBarsAreSixPixelsWideFloatingInsideTheRightEdge) {
  const Palette& p = palette();
  const Pixel rest = shows(p.surface_2), bg = shows(p.bg);
  // Where the grab may lie (a band along the area's right edge, clear of the content), and that edge.
  struct Area {
    const char* name;
    const char* entries;
    std::function<std::optional<std::pair<PixelRect, int>>(CodesDesktop&, std::optional<ChildProcess>&)> show;
  };
  const Area areas[] = {
      {"codes list", "20",
       [](CodesDesktop& desk, std::optional<ChildProcess>&) -> std::optional<std::pair<PixelRect, int>> {
         const std::optional<PixelRect> row = desk.widget("push button", "re:^Banco Azul ");
         if (!row) return std::nullopt;
         const int right = desk.pixels().width();
         return std::make_pair(PixelRect{right - 12, row->top, right, row->top + 120}, right);
       }},
      {"settings", "3",
       [](CodesDesktop& desk, std::optional<ChildProcess>&) -> std::optional<std::pair<PixelRect, int>> {
         if (!desk.hand().click("push button", "Ajustes (Ctrl+,)")) return std::nullopt;
         const std::optional<PixelRect> heading = desk.widget("heading", "Aparência");
         if (!heading) return std::nullopt;
         const int right = desk.pixels().width();
         return std::make_pair(PixelRect{right - 12, heading->top - 20, right, heading->top + 100}, right);
       }},
      {"import review", "3",
       [](CodesDesktop& desk, std::optional<ChildProcess>& owner) -> std::optional<std::pair<PixelRect, int>> {
         // Twelve links on the clipboard, read by Ctrl+V in the add sheet.
         owner.emplace(std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-i"}, desk.session().env(),
                       twelve_links());
         if (!eventually([&] { return desk.run({"xclip", "-selection", "clipboard", "-o"}) == twelve_links(); }))
           return std::nullopt;
         if (!desk.hand().click("push button", "Adicionar código (Ctrl+N)")) return std::nullopt;
         desk.key("ctrl+v");
         // The list is as wide as the import button under it.
         const std::optional<PixelRect> button = desk.widget("push button", "Importar 12 códigos");
         const std::optional<PixelRect> first = desk.widget("check box", "Importar Serviço A");
         if (!button || !first) return std::nullopt;
         return std::make_pair(PixelRect{button->right - 12, first->top - 8, button->right, first->top + 100}, button->right);
       }},
  };
  for (const Area& area : areas) {
    SCOPED_TRACE(area.name);
    std::optional<ChildProcess> clipboard_owner;
    CodesDesktop desk(harness({"--entries", area.entries}));
    ASSERT_TRUE(desk.ready());
    const std::optional<std::pair<PixelRect, int>> shown = area.show(desk, clipboard_owner);
    ASSERT_TRUE(shown);
    const auto [band, edge] = *shown;
    desk.move_away();
    const auto grab = [&](const WindowPixels& s) { return s.ink(band, [&](Pixel px) { return near(px, rest, 2); }); };
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return grab(s).height() >= 16; });
    const PixelRect at_rest = grab(shot);
    EXPECT_EQ(at_rest.width(), 6) << "6 wide at rest: " << at_rest;
    EXPECT_EQ(at_rest.right, edge - 2) << "2 px inside the area's right edge";
    EXPECT_GE(at_rest.height(), 16);
    // Under the pointer it shows another colour, as wide.
    desk.move_to(at_rest.left + 3, at_rest.top + at_rest.height() / 2);
    const PixelRect line{band.left, at_rest.top + at_rest.height() / 2, band.right, at_rest.top + at_rest.height() / 2 + 1};
    const auto hovered = [&](Pixel px) { return distance(px, rest) > 8 && distance(px, bg) > 8; };
    const WindowPixels lit = desk.pixels_once([&](const WindowPixels& s) { return !s.ink(line, hovered).empty(); });
    EXPECT_EQ(lit.ink(line, hovered).width(), 6) << "6 wide under the pointer";
    // Dragged 60 px down by a hand, it scrolls the area: once let go, the grab stays lower.
    desk.run({"xdotool", "mousedown", "1", "sleep", "0.1", "mousemove_relative", "--", "0", "20", "sleep", "0.05",
              "mousemove_relative", "--", "0", "20", "sleep", "0.05", "mousemove_relative", "--", "0", "20", "sleep",
              "0.1", "mouseup", "1"});
    desk.move_away();
    const WindowPixels moved = desk.pixels_once([&](const WindowPixels& s) { return grab(s).top >= at_rest.top + 40; });
    EXPECT_GE(grab(moved).top, at_rest.top + 40) << "the grab was dragged down and stayed: " << grab(moved);
  }
}

TEST_P(WindowLook, TheCaretIsTwoPixelsOfTheAccentRightAfterTheLastLetterTyped) {
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  desk.move_away();
  const Palette& p = palette();
  const Pixel accent = shows_over(p.accent, p.surface), surface = shows(p.surface);
  const auto caret_pixel = [&](Pixel px) { return near(px, accent, 12); };
  const auto letter = [&](Pixel px) { return distance(px, surface) > 60 && distance(px, accent) > 40; };
  struct Field {
    const char* name;
    std::function<::testing::AssertionResult()> type_into;
    const char* typed;
    int inset;  // from the field's extents to where its text may show (the link field's are its border)
  };
  const Field fields[] = {
      {"Buscar códigos", [&] { desk.type("goo"); return desk.shown("entry", "Buscar códigos", "focused"); }, "goo", 0},
      {"Link otpauth:// ou de exportação do Google Authenticator",
       [&] {
         desk.key("Escape");  // the search
         if (auto r = open_link_field(desk); !r) return r;
         desk.move_away();
         desk.type(long_link);
         return ::testing::AssertionSuccess();
       },
       "a long link", 8},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.type_into());
    const std::optional<PixelRect> field = desk.widget("entry", f.name);
    ASSERT_TRUE(field);
    const PixelRect inside{field->left + f.inset, field->top + f.inset, field->right - f.inset, field->bottom - f.inset};
    // The caret blinks: the pixels of a moment it shows.
    const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return s.ink(inside, caret_pixel).height() >= 10; });
    const PixelRect caret = shot.ink(inside, caret_pixel);
    EXPECT_EQ(caret.width(), 2) << "two pixels wide: " << caret;
    EXPECT_GE(caret.height(), 10) << caret;
    // The letters on the caret's line end right before it, and none follows it.
    const PixelRect line{inside.left, caret.top + 3, inside.right, caret.bottom - 3};
    const PixelRect before = shot.ink({line.left, line.top, caret.left, line.bottom}, letter);
    const PixelRect after = shot.ink({caret.right, line.top, line.right, line.bottom}, letter);
    EXPECT_NEAR(before.right, caret.left, 2) << "right after the last letter of " << f.typed << ": " << before << ", caret " << caret;
    EXPECT_TRUE(after.empty()) << "letters after the caret: " << after;
  }
}

// Where a character's ink lies in its line (from the line's top and its left edge), in the program's
// fonts (a toolkit context with them is current).
struct GlyphBox {
  float left, top, right, bottom;
};
GlyphBox glyph_box(FontFamily family, float size, unsigned int c) {
  const ImFont* f = font(family, size);
  const ImFontGlyph* g = f != nullptr ? f->FindGlyphNoFallback(static_cast<ImWchar>(c)) : nullptr;
  return g != nullptr ? GlyphBox{g->X0, g->Y0, g->X1, g->Y1} : GlyphBox{};
}

TEST_P(WindowLook, TheSettingsPutADescriptionRightUnderItsLabelAndTheDeleteFieldRightUnderItsQuestion) {
  GlyphBox label_b, description_s, question_d;
  {
    HeadlessGui fonts;
    label_b = glyph_box(FontFamily::Proportional, 14.0f, 'B');
    description_s = glyph_box(FontFamily::Proportional, 12.5f, 'S');
    question_d = glyph_box(FontFamily::Proportional, 13.0f, 'D');
  }
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(desk.hand().click("push button", "Ajustes (Ctrl+,)"));
  const std::optional<PixelRect> label = desk.widget("label", "Bloquear após");
  const std::optional<PixelRect> description = desk.widget("label", "Sem uso do computador por esse tempo.");
  ASSERT_TRUE(label && description);
  desk.move_away();
  const Palette& p = palette();
  const Pixel surface = shows(p.surface);
  const auto letter = [&](Pixel px) { return distance(px, surface) > 50; };
  // The ink of a line's first letter, whose box in its line is `g`, for a line that starts at `left`
  // somewhere between `from` and `to`.
  const auto first_letter = [&](const WindowPixels& shot, int left, const GlyphBox& g, int from, int to) {
    return shot.ink({left + static_cast<int>(g.left), from, left + static_cast<int>(std::ceil(g.right)), to}, letter);
  };
  WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) {
    return !first_letter(s, description->left, description_s, description->top, description->top + 16).empty();
  });
  const PixelRect b = first_letter(shot, label->left, label_b, label->top - 4, label->bottom);
  const PixelRect s_ink = first_letter(shot, description->left, description_s, description->top, description->top + 16);
  ASSERT_FALSE(b.empty() || s_ink.empty());
  // The description's line starts where the label's 14 px line ends.
  EXPECT_NEAR(s_ink.top - b.top, 14.0f + description_s.top - label_b.top, 1.0f)
      << "\"Sem uso…\" lies right under \"Bloquear após\": " << b << ", " << s_ink;

  ASSERT_TRUE(desk.hand().click("push button", "Excluir conta…"));
  ASSERT_TRUE(desk.shown("entry", "EXCLUIR", "focused"));
  const std::optional<PixelRect> field = desk.widget("entry", "EXCLUIR");
  ASSERT_TRUE(field);
  desk.move_away();
  // The field's frame: its editor lies 12 inside its left edge, and its top border above the editor.
  const int frame_left = field->left - 12;
  shot = desk.pixels_once([&](const WindowPixels& s) { return border_from(s, field->right - 4, field->top + 2, 0, -1, surface).has_value(); });
  const auto border = border_from(shot, field->right - 4, field->top + 2, 0, -1, surface);
  ASSERT_TRUE(border);
  // "Digite EXCLUIR para confirmar.": its 13 px line, then the spacing between items (8), then the field.
  const PixelRect d = first_letter(shot, frame_left, question_d, border->second - 40, border->second - 1);
  ASSERT_FALSE(d.empty());
  EXPECT_NEAR(border->second - d.bottom, 13.0f + 8.0f - question_d.bottom, 1.0f)
      << "the field lies right under \"Digite EXCLUIR para confirmar.\": " << d << ", the field's top at " << border->second;
}

// Turns the wheel down over the window until the widget lies wholly inside it (within 20 turns); where
// it is then.
std::optional<PixelRect> wheel_down_to(CodesDesktop& desk, const std::string& role, const std::string& name) {
  const WindowPixels now = desk.pixels();
  desk.move_to(now.width() / 2, now.height() / 2);
  for (int turn = 0; turn < 20; ++turn) {
    const std::optional<PixelRect> at = desk.widget(role, name);
    if (at && at->top >= 0 && at->bottom <= now.height()) return at;
    desk.run({"xdotool", "click", "--repeat", "3", "--delay", "60", "5"});
  }
  return std::nullopt;
}

TEST_P(WindowLook, TheSettingsFooterBreaksItsShortcutsOnlyBetweenTwoOfThem) {
  const std::vector<std::string> shortcuts = {"Atalhos: Ctrl+N adicionar", "Ctrl+F buscar", "Ctrl+L bloquear", "Ctrl+, ajustes"};
  const std::string separator = " \u00B7 ";
  // The width of every run of whole shortcuts, from the a-th to the b-th, in the footer's font.
  std::map<std::pair<std::size_t, std::size_t>, float> run_width;
  {
    HeadlessGui fonts;
    const ImFont* f = font(FontFamily::Proportional, 12.5f);
    ASSERT_NE(f, nullptr);
    for (std::size_t a = 0; a < shortcuts.size(); ++a) {
      std::string run;
      for (std::size_t b = a; b < shortcuts.size(); ++b) {
        run += (b == a ? "" : separator) + shortcuts[b];
        run_width[{a, b}] = f->CalcTextSizeA(12.5f, FLT_MAX, 0.0f, run.c_str()).x;
      }
    }
  }
  CodesDesktop desk(harness({"--entries", "3"}));
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(desk.hand().click("push button", "Ajustes (Ctrl+,)"));
  std::string all = shortcuts[0];
  for (std::size_t i = 1; i < shortcuts.size(); ++i) all += separator + shortcuts[i];
  const std::optional<PixelRect> footer = wheel_down_to(desk, "label", all);
  ASSERT_TRUE(footer) << "the footer comes into view";
  desk.move_away();
  const Palette& p = palette();
  const Pixel bg = shows(p.bg);
  const auto letter = [&](Pixel px) { return distance(px, bg) > 40; };
  // Each line's letters, between the tops of its capitals and its baseline (clear of the descenders of
  // the line above).
  const int lines = static_cast<int>(std::lround(footer->height() / 12.5));
  if (GetParam().size == std::string("380x520")) EXPECT_GE(lines, 2) << "the shortcuts need two lines at this width";
  const auto band = [&](int i) {
    const int top = footer->top + static_cast<int>(std::lround(12.5 * i));
    return PixelRect{footer->left - 4, top + 2, footer->right + 4, top + 10};
  };
  const WindowPixels shot = desk.pixels_once([&](const WindowPixels& s) { return !s.ink(band(lines - 1), letter).empty(); });
  std::size_t next = 0;  // the first shortcut of the next line
  for (int i = 0; i < lines; ++i) {
    SCOPED_TRACE(i);
    const PixelRect ink = shot.ink(band(i), letter);
    ASSERT_FALSE(ink.empty());
    // The line holds the shortcuts from `next` to some b, whole.
    std::optional<std::size_t> last;
    for (std::size_t b = next; b < shortcuts.size(); ++b)
      if (std::abs(static_cast<float>(ink.width()) - run_width[{next, b}]) <= 3.0f) last = b;
    ASSERT_TRUE(last) << "line " << i << " is " << ink.width() << " px wide, no run of whole shortcuts from \""
                      << shortcuts[next] << "\"";
    EXPECT_NEAR((ink.left + ink.right) / 2.0, (footer->left + footer->right) / 2.0, 2.0) << "centred";
    next = *last + 1;
  }
  EXPECT_EQ(next, shortcuts.size()) << "every shortcut shows";
}

INSTANTIATE_TEST_SUITE_P(Palettes, WindowLook, both_palettes_at_both_sizes(), look_name);

TEST(WindowLinkField, ALongLinkTypedAndAnotherPastedAreReadAsTheyAreCopiedWholeAndImported) {
  CodesDesktop desk({"--entries", "3", "--theme", "light", "--size", "380x520"});
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(open_link_field(desk));
  desk.type(long_link);
  desk.key("Return");
  const std::string second = "otpauth://totp/Nuvem%20Cinza:suporte.tecnico.plantao.noturno@nuvem.example.com?secret="
                             "MZXW6YTBOIMZXW6YTBOIMZXW6YTBOI&issuer=Nuvem%20Cinza";
  ChildProcess owner({"xclip", "-selection", "clipboard", "-quiet", "-i"}, desk.session().env(), second);
  ASSERT_TRUE(eventually([&] { return desk.run({"xclip", "-selection", "clipboard", "-o"}) == second; }));
  desk.key("ctrl+v");
  const std::string both = long_link + "\n" + second;
  const DriverResult read = run_atspi_driver(desk.session(), {"wait-text", "--role", "entry", "--name", link_field_name,
                                                              "--text", both, "--wait", "20"});
  EXPECT_EQ(read.status, 0) << "the field's text is the two links as typed and pasted: " << read.value.dump();

  // Ctrl+A and Ctrl+C with Ctrl let go right after the letter, within one frame, as a quick hand (or a
  // busy machine's late frame) has them: each letter is still read with Ctrl down.
  for (const char* letter : {"a", "c"})
    desk.run({"xdotool", "keydown", "--delay", "0", "ctrl", "keydown", "--delay", "0", letter, "keyup", "--delay", "0",
              "ctrl", "keyup", "--delay", "0", letter});
  std::string copied;
  eventually([&] { return (copied = desk.run({"xclip", "-selection", "clipboard", "-o"})) == both; });
  EXPECT_EQ(copied, both) << "a copy from the field holds no line break of its wrapping";

  ASSERT_TRUE(desk.hand().click("push button", "Continuar"));
  ASSERT_TRUE(desk.hand().click("push button", "Importar 2 códigos"));
  EXPECT_TRUE(desk.shown("push button", "re:^Empresa Grande \\(maria\\.fernanda\\.oliveira@empresa\\.com\\.br\\): "));
  EXPECT_TRUE(desk.shown("push button", "re:^Nuvem Cinza \\(suporte\\.tecnico\\.plantao\\.noturno@nuvem\\.example\\.com\\): "));
}

TEST(WindowLinkField, EachPasteKeyPutsTheClipboardInOnceWhileItsOwnerAnswersLate) {
  CodesDesktop desk({"--entries", "3"});
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(open_link_field(desk));
  desk.type("ab");
  desk.key("Left");
  // The link's owner answers each request for it one second after it came.
  const std::string link = "otpauth://totp/Acme:rui?secret=JBSWY3DPEHPK3PXP&issuer=Acme";
  TempDir dir;
  std::ofstream(dir.path() / "link.txt") << link;
  ChildProcess owner({BRENLOW_SLOW_CLIPBOARD_OWNER, "UTF8_STRING", (dir.path() / "link.txt").string(), "1000", "0"},
                     desk.session().env());
  ASSERT_EQ(owner.read_line(), "ready");
  struct Paste {
    const char* name;
    std::vector<std::string> keys;
  };
  // As a person presses them: the modifier, the key a moment later, each let go a moment after.
  const Paste pastes[] = {{"Ctrl+V", {"xdotool", "key", "--delay", "200", "ctrl+v"}},
                          {"Shift+Insert", {"xdotool", "key", "--delay", "200", "shift+Insert"}}};
  std::string expected = "ab";
  for (const Paste& paste : pastes) {
    SCOPED_TRACE(paste.name);
    desk.run(paste.keys);
    expected.insert(1, link);
    const DriverResult read = run_atspi_driver(
        desk.session(), {"wait-text", "--role", "entry", "--name", link_field_name, "--text", expected, "--wait", "20"});
    EXPECT_EQ(read.status, 0) << read.value.dump();
    ASSERT_TRUE(desk.gone("label", "Lendo a área de transferência…"));
    const DriverResult after = run_atspi_driver(desk.session(), {"get-text", "--role", "entry", "--name", link_field_name});
    EXPECT_EQ(after.value.value("text", ""), expected) << "nothing more came in once the reading ended";
    int requests = 0;
    for (std::optional<std::string> line; (line = owner.read_line(std::chrono::milliseconds(100)));)
      requests += *line == "transfer" ? 1 : 0;
    EXPECT_EQ(requests, 1) << "the clipboard was read once";
  }
}

// A paste into a plain text field whose clipboard owner takes longer than a second to answer: the text
// comes in, and the owner keeps the clipboard (it ends when another program takes the clipboard from it).
TEST(WindowTextField, APasteWhoseOwnerAnswersLateComesInAndTheOwnerKeepsTheClipboard) {
  CodesDesktop desk({"--entries", "3"});
  ASSERT_TRUE(desk.ready());
  TempDir dir;
  std::ofstream(dir.path() / "text") << "git";
  ChildProcess owner({BRENLOW_SLOW_CLIPBOARD_OWNER, "UTF8_STRING", (dir.path() / "text").string(), "1500", "0"},
                     desk.session().env());
  ASSERT_EQ(owner.read_line(), "ready");
  desk.key("ctrl+f");
  ASSERT_TRUE(desk.shown("entry", "Buscar códigos", "focused"));
  desk.key("ctrl+v");
  const DriverResult read =
      run_atspi_driver(desk.session(), {"wait-text", "--role", "entry", "--name", "Buscar códigos", "--text", "git", "--wait", "20"});
  EXPECT_EQ(read.status, 0) << read.value.dump();
  EXPECT_EQ(::waitpid(owner.pid(), nullptr, WNOHANG), 0) << "the owner still holds the clipboard";
}

}  // namespace
}  // namespace brenlow::test
