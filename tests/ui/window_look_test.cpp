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
  for (int i = 0; i < 100 && desk.run({"xclip", "-selection", "clipboard", "-o"}) != second; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  desk.key("ctrl+v");
  const std::string both = long_link + "\n" + second;
  const DriverResult read = run_atspi_driver(desk.session(), {"wait-text", "--role", "entry", "--name", link_field_name,
                                                              "--text", both, "--wait", "20"});
  EXPECT_EQ(read.status, 0) << "the field's text is the two links as typed and pasted: " << read.value.dump();

  desk.key("ctrl+a");
  desk.key("ctrl+c");
  std::string copied;
  for (int i = 0; i < 100 && (copied = desk.run({"xclip", "-selection", "clipboard", "-o"})) != both; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(copied, both) << "a copy from the field holds no line break of its wrapping";

  ASSERT_TRUE(desk.hand().click("push button", "Continuar"));
  ASSERT_TRUE(desk.hand().click("push button", "Importar 2 códigos"));
  EXPECT_TRUE(desk.shown("list item", "re:^Empresa Grande \\(maria\\.fernanda\\.oliveira@empresa\\.com\\.br\\): "));
  EXPECT_TRUE(desk.shown("list item", "re:^Nuvem Cinza \\(suporte\\.tecnico\\.plantao\\.noturno@nuvem\\.example\\.com\\): "));
}

}  // namespace
}  // namespace brenlow::test
