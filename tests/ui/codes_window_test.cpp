// The real window under Xvfb, signed in and unlocked with a seeded vault: what a person sees (pixels of
// both palettes at the default and the minimum size) and what the keyboard does (real key events).
#include <gtest/gtest.h>

#include <filesystem>

#include "ui/codes_window.hpp"
#include "ui/codes_window_seed.hpp"
#include "support/xsettings_owner.hpp"

namespace brenlow {
namespace {

using test::CodesWindow;
using test::Look;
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


class CodesWindowLook : public ::testing::TestWithParam<Look> {};

TEST_P(CodesWindowLook, BackgroundHairlineAndSelectedRow) {
  const Look& look = GetParam();
  CodesWindow window({"--entries", "3", "--theme", look.theme, "--size", look.size});
  ASSERT_TRUE(window.ready()) << "the harness did not show its codes";
  window.focus();
  const Palette& p = look.palette;
  const Pixel bg{p.bg.r, p.bg.g, p.bg.b};
  Shot shot(window.screenshot_when(shot_path(std::string("look-") + look.name), [&](const Shot& s) {
    return test::near(s.at(s.width() / 2, s.height() - 60), bg) && hairline_row(s, 200, test::over(p.hairline, p.bg)) > 0;
  }));
  ASSERT_TRUE(shot.ok());
  // Empty space below the three rows and above the status strip.
  EXPECT_TRUE(test::near(shot.at(shot.width() / 2, shot.height() - 60), bg));
  const int line = hairline_row(shot, 200, test::over(p.hairline, p.bg));
  ASSERT_GT(line, 0) << "no hairline under the top bar";
  EXPECT_TRUE(test::near(shot.at(200, line + 3), bg)) << "one pixel wide";
  // The status strip's line, 34 px above the bottom.
  EXPECT_TRUE(test::near(shot.at(200, shot.height() - 34), test::over(p.hairline, p.bg), 3));

  window.key("Down");
  // The first row starts 6 px below the line; between its title and its code the tint shows.
  const int row_top = line + 1 + 6;
  Shot selected(window.screenshot_when(shot_path(std::string("selected-") + look.name), [&](const Shot& s) {
    return test::near(s.at(s.width() - 160, row_top + 8), test::over(p.accent_tint, p.bg));
  }));
  ASSERT_TRUE(selected.ok());
  EXPECT_TRUE(test::near(selected.at(selected.width() - 160, row_top + 8), test::over(p.accent_tint, p.bg)))
      << "the selected row is tinted";
  EXPECT_TRUE(test::near(selected.at(selected.width() - 160, row_top + 62 + 8 + 20), bg)) << "the second row is not";
  std::filesystem::remove(shot_path(std::string("look-") + look.name));
  std::filesystem::remove(shot_path(std::string("selected-") + look.name));
}

TEST_P(CodesWindowLook, AnOffSwitchHasAnOutlineThatStandsOutFromItsCard) {
  const Look& look = GetParam();
  CodesWindow window({"--entries", "3", "--theme", look.theme, "--size", look.size});
  ASSERT_TRUE(window.ready());
  window.focus();
  window.key("ctrl+comma");
  const Palette& p = look.palette;
  const Pixel card{p.surface.r, p.surface.g, p.surface.b};
  // "Abrir ao entrar na sessão" is off: its track ends 30 px left of the window's right edge (16 of the
  // sheet's margin, 14 of the card's) and its white knob is centred 10 px right of the track's left end.
  const auto knob_top_in = [](const Shot& s) {
    const int knob_x = s.width() - 30 - 36 + 10;
    for (int y = 60; y < s.height(); ++y)
      if (test::near(s.at(knob_x, y), Pixel{255, 255, 255}, 1)) return y;
    return -1;
  };
  Shot shot(window.screenshot_when(shot_path(std::string("switch-") + look.name),
                                   [&](const Shot& s) { return knob_top_in(s) > 0; }));
  ASSERT_TRUE(shot.ok());
  const int right = shot.width() - 30;
  const int knob_top = knob_top_in(shot);
  ASSERT_GT(knob_top, 0) << "no switch";
  // The track's top edge, 10 px above the knob's centre; 12 px from its right end it is straight.
  const int top = knob_top + 7 - 10;
  const int x = right - 12;
  ASSERT_TRUE(test::near(shot.at(x, top - 3), card, 2)) << "the card above the switch";
  double best = 1.0;
  for (int y = top - 1; y <= top + 1; ++y) {
    const Pixel px = shot.at(x, y);
    const Color seen{static_cast<std::uint8_t>(px.r), static_cast<std::uint8_t>(px.g), static_cast<std::uint8_t>(px.b), 255};
    best = std::max(best, contrast_ratio(seen, p.surface));
  }
  EXPECT_GE(best, 3.0) << "the off track's outline against the card";
  std::filesystem::remove(shot_path(std::string("switch-") + look.name));
}

INSTANTIATE_TEST_SUITE_P(Palettes, CodesWindowLook, test::both_palettes_at_both_sizes(), test::look_name);

TEST(CodesWindowKeys, TypeToSearchThenDownAndReturnCopiesTheCode) {
  CodesWindow window({"--entries", "6"});
  ASSERT_TRUE(window.ready());
  window.focus();
  window.type("goo");  // nothing focused: the letters become the search
  window.key("Down");
  window.key("Return");
  const auto google = test::seeded_entries(6)[1];
  ASSERT_EQ(google.issuer, "Google");
  std::string copied;
  EXPECT_TRUE(test::eventually([&] { return test::seeded_codes_around_now(google.index).contains(copied = window.clipboard()); }))
      << "clipboard holds '" << copied << "'";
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
    Shot shot(window.screenshot_when(shot_path(std::string("menu-key")), [&](const Shot& s) { return !test::near(s.at(3, 3), bg); }));
    ASSERT_TRUE(shot.ok());
    const Pixel corner = shot.at(3, 3);
    EXPECT_FALSE(test::near(corner, bg)) << "the window is dimmed behind a sheet";
    EXPECT_LT(corner.r + corner.g + corner.b, bg.r + bg.g + bg.b);
    window.key("Escape");  // the sheet
    window.key("Escape");  // the search
    Shot closed(window.screenshot_when(shot_path(std::string("menu-key")), [&](const Shot& s) { return test::near(s.at(3, 3), bg); }));
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(test::near(closed.at(3, 3), bg)) << "Escape closed the sheet";
  }
  std::filesystem::remove(shot_path("menu-key"));
}

TEST(CodesWindowKeys, KeysFasterThanFramesActInOrder) {
  CodesWindow window({"--entries", "6", "--theme", "dark"});
  ASSERT_TRUE(window.ready());
  window.focus();
  const Palette p = Palette::dark_palette();
  const Pixel bg{p.bg.r, p.bg.g, p.bg.b};
  window.type("goo");
  // The menu opens before the arrows that follow it reach the window: they move in the menu, not in the
  // list, and Return on "Editar…" opens the edit sheet over a dimmed window. (A busy X server can stamp
  // a key's release and its next press with one time, which SDL takes for the key's repeat: Shift goes
  // between the two Downs, as no hand is that fast.)
  window.keys_at_once("Down Menu Down shift Down Return");
  Shot shot(window.screenshot_when(shot_path("keys-at-once"), [&](const Shot& s) {
    const Pixel corner = s.at(3, 3);
    return corner.r + corner.g + corner.b < bg.r + bg.g + bg.b;
  }));
  ASSERT_TRUE(shot.ok());
  const Pixel corner = shot.at(3, 3);
  EXPECT_LT(corner.r + corner.g + corner.b, bg.r + bg.g + bg.b) << "the edit sheet is open over a dimmed window";
  if (!HasFailure()) std::filesystem::remove(shot_path("keys-at-once"));
}

// Waits until the window's empty background (below the rows) shows `bg`; screenshots until then.
::testing::AssertionResult background_becomes(const CodesWindow& window, Color bg, const std::string& name) {
  const Pixel want{bg.r, bg.g, bg.b};
  Pixel seen;
  const Shot shot(window.screenshot_when(shot_path(name), [&](const Shot& s) {
    return test::near(seen = s.at(s.width() / 2, s.height() - 60), want);
  }));
  if (shot.ok() && test::near(shot.at(shot.width() / 2, shot.height() - 60), want)) {
    std::filesystem::remove(shot_path(name));
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the background stayed (" << seen.r << ", " << seen.g << ", " << seen.b << ")";
}

TEST(CodesWindowTheme, AutomaticFollowsTheDesktopsXSettingsWhileRunning) {
  // No session bus: no desktop portal has a colour preference, so the window system's theme decides.
  CodesWindow window({"--entries", "3", "--theme", "system"}, "1024x800x24",
                     {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  ASSERT_TRUE(window.ready());
  const Color dark = Palette::dark_palette().bg;
  const Color light = Palette::light_palette().bg;
  EXPECT_TRUE(background_becomes(window, dark, "xsettings")) << "no theme reported: dark";

  test::XSettingsOwner desktop(window.display());
  ASSERT_TRUE(desktop.ok());
  using Type = test::XSetting::Type;
  const test::XSetting fonts{"Gtk/FontName", Type::String, 0, "Cantarell 11"};
  desktop.publish({fonts, {"Net/ThemeName", Type::String, 0, "Greybird"}});
  EXPECT_TRUE(background_becomes(window, light, "xsettings")) << "a settings manager appeared with a light theme";
  desktop.publish({fonts, {"Net/ThemeName", Type::String, 0, "Greybird-dark"}});
  EXPECT_TRUE(background_becomes(window, dark, "xsettings")) << "the theme changed to a dark one";
  desktop.publish({{"Net/ThemeName", Type::String, 0, "Adwaita"}});
  EXPECT_TRUE(background_becomes(window, light, "xsettings"));
  desktop.publish({{"Net/ThemeName", Type::String, 0, "Adwaita"}, {"Gtk/ApplicationPreferDarkTheme", Type::Integer, 1}});
  EXPECT_TRUE(background_becomes(window, dark, "xsettings")) << "dark preferred over a light theme";
}

}  // namespace
}  // namespace brenlow
