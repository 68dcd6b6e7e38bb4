// The real window under Xvfb, signed in and unlocked with a seeded vault: what a person sees (pixels of
// both palettes at the default and the minimum size) and what the keyboard does (real key events).
#include <gtest/gtest.h>

#include <filesystem>

#include "ui/codes_window.hpp"
#include "ui/codes_window_seed.hpp"

namespace brenlow {
namespace {

using test::CodesWindow;
using test::Pixel;
using test::Shot;

std::string shot_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("brenlow-" + name + "-" + std::to_string(::getpid()) + ".png"))
      .string();
}

// The row of the line under the top bar: the first row below the bar whose pixel is the hairline.
int hairline_row(const Shot& shot, int x, Pixel hairline) {
  for (int y = 50; y < 90; ++y)  // below the search box
    if (test::near(shot.at(x, y), hairline, 2)) return y;
  return -1;
}

struct Look {
  const char* name;
  const char* theme;
  const char* size;
  Palette palette;
  friend void PrintTo(const Look& look, std::ostream* out) { *out << look.name; }
};

class CodesWindowLook : public ::testing::TestWithParam<Look> {};

TEST_P(CodesWindowLook, BackgroundHairlineAndSelectedRow) {
  const Look& look = GetParam();
  CodesWindow window({"--entries", "3", "--theme", look.theme, "--size", look.size});
  ASSERT_TRUE(window.ready()) << "the harness did not show its codes";
  window.focus();
  Shot shot(window.screenshot(shot_path(std::string("look-") + look.name)));
  ASSERT_TRUE(shot.ok());
  const Palette& p = look.palette;
  const Pixel bg{p.bg.r, p.bg.g, p.bg.b};
  // Empty space below the three rows and above the status strip.
  EXPECT_TRUE(test::near(shot.at(shot.width() / 2, shot.height() - 60), bg));
  const int line = hairline_row(shot, 200, test::over(p.hairline, p.bg));
  ASSERT_GT(line, 0) << "no hairline under the top bar";
  EXPECT_TRUE(test::near(shot.at(200, line + 3), bg)) << "one pixel wide";
  // The status strip's line, 34 px above the bottom.
  EXPECT_TRUE(test::near(shot.at(200, shot.height() - 34), test::over(p.hairline, p.bg), 3));

  window.key("Down");
  Shot selected(window.screenshot(shot_path(std::string("selected-") + look.name)));
  ASSERT_TRUE(selected.ok());
  // The first row starts 6 px below the line; between its title and its code the tint shows.
  const int row_top = line + 1 + 6;
  EXPECT_TRUE(test::near(selected.at(selected.width() - 160, row_top + 8), test::over(p.accent_tint, p.bg)))
      << "the selected row is tinted";
  EXPECT_TRUE(test::near(selected.at(selected.width() - 160, row_top + 62 + 8 + 20), bg)) << "the second row is not";
  std::filesystem::remove(shot_path(std::string("look-") + look.name));
  std::filesystem::remove(shot_path(std::string("selected-") + look.name));
}

INSTANTIATE_TEST_SUITE_P(Palettes, CodesWindowLook,
                         ::testing::Values(Look{"dark_460x700", "dark", "460x700", Palette::dark_palette()},
                                           Look{"light_460x700", "light", "460x700", Palette::light_palette()},
                                           Look{"dark_380x520", "dark", "380x520", Palette::dark_palette()},
                                           Look{"light_380x520", "light", "380x520", Palette::light_palette()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodesWindowKeys, TypeToSearchThenDownAndReturnCopiesTheCode) {
  CodesWindow window({"--entries", "6"});
  ASSERT_TRUE(window.ready());
  window.focus();
  window.type("goo");  // nothing focused: the letters become the search
  window.key("Down");
  window.key("Return");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string copied = window.clipboard();
  const auto google = test::seeded_entries(6)[1];
  ASSERT_EQ(google.issuer, "Google");
  EXPECT_TRUE(test::seeded_codes_around_now(google.index).contains(copied)) << "clipboard holds '" << copied << "'";
}

TEST(CodesWindowKeys, TheMenuKeyOrShiftF10OpensTheSelectedRowsMenuWhichTheArrowsAndReturnWork) {
  CodesWindow window({"--entries", "6", "--theme", "dark"});
  ASSERT_TRUE(window.ready());
  window.focus();
  const Palette p = Palette::dark_palette();
  const Pixel bg{p.bg.r, p.bg.g, p.bg.b};
  for (const char* menu_key : {"Menu", "shift+F10"}) {
    SCOPED_TRACE(menu_key);
    window.type("goo");
    window.key("Down");
    window.key(menu_key);
    // "Copiar código", "Favoritar", "Editar…": the edit sheet opens over a dimmed window.
    window.key("Down");
    window.key("Down");
    window.key("Return");
    Shot shot(window.screenshot(shot_path(std::string("menu-key"))));
    ASSERT_TRUE(shot.ok());
    const Pixel corner = shot.at(3, 3);
    EXPECT_FALSE(test::near(corner, bg)) << "the window is dimmed behind a sheet";
    EXPECT_LT(corner.r + corner.g + corner.b, bg.r + bg.g + bg.b);
    window.key("Escape");  // the sheet
    window.key("Escape");  // the search
    Shot closed(window.screenshot(shot_path(std::string("menu-key"))));
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(test::near(closed.at(3, 3), bg)) << "Escape closed the sheet";
  }
  std::filesystem::remove(shot_path("menu-key"));
}

}  // namespace
}  // namespace brenlow
