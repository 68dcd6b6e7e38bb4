/*
 * Checks how the theme chooses between its dark and light palettes, the colour arithmetic the
 * widgets use, the conversion to toolkit colours, when the toolkit style is rewritten, the
 * window's clear colour, and the contrast of an off switch. Each table test runs every row under
 * SCOPED_TRACE, so a failure names its row. The two palettes are built once and read by every
 * test.
 */
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace brenlow {

// Lets gtest print a Color as its four channels when an EXPECT_EQ fails; the int casts make each
// channel print as a number.
std::ostream& operator<<(std::ostream& out, const Color& c) {
  return out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

namespace {

const Palette dark = Palette::dark_palette();
const Palette light = Palette::light_palette();

// The rows show the order of choice: Light and Dark ignore the rest; under System a scheme of 1
// means dark and 2 means light, any other value falls back to the window system, and with nothing
// reported the choice is dark.
TEST(Theme, ChoiceTable) {
  struct Row {
    const char* name;
    Theme theme;
    std::uint8_t scheme;
    std::optional<bool> window_dark;
    bool dark;
  };
  const Row rows[] = {
      {"system, nothing reported", Theme::System, 0, std::nullopt, true},
      {"system follows the window system when the desktop is silent", Theme::System, 0, false, false},
      {"system, desktop prefers light over a dark window system", Theme::System, 2, true, false},
      {"system, desktop prefers dark over a light window system", Theme::System, 1, false, true},
      {"system, unknown preference value", Theme::System, 3, false, false},
      {"light ignores the desktop", Theme::Light, 1, true, false},
      {"dark ignores the desktop", Theme::Dark, 2, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(theme_is_dark(row.theme, row.scheme, row.window_dark), row.dark);
  }
}

// Expected values come from each palette's own numbers, so changing a palette colour means
// changing these rows. Rounding is half away from zero: at t = 0.5 from 0 to 1 gives 0.5, then 1,
// and from 0 to 255 gives 127.5, then 128. A translucent input does not come back unchanged at t =
// 0, while an opaque one does.
TEST(Theme, ColourArithmeticWithThePalettesOwnNumbers) {
  struct Row {
    const char* name;
    Color got;
    Color want;
  };
  const Row rows[] = {
      {"hovered border, dark", hovered_border(dark), {38, 38, 38, 38}},
      {"hovered border, light", hovered_border(light), {4, 4, 4, 46}},
      {"text selection, dark", scale_color(dark.accent_tint, 2.5f), {75, 50, 10, 78}},
      {"text selection, light", scale_color(light.accent_tint, 2.5f), {50, 30, 0, 65}},
      {"disabled primary button, dark", scale_color(dark.accent_fill, 0.45f), {110, 74, 16, 115}},
      {"busy plate, dark", scale_color(dark.accent_fill, 0.55f), {135, 91, 20, 140}},
      {"disabled danger, dark", lerp_color(scale_color(dark.danger, 0.4f), white_color, 0.0f), {38, 15, 16, 102}},
      {"disabled danger, light", lerp_color(scale_color(light.danger, 0.4f), white_color, 0.0f), {33, 8, 9, 102}},
      {"translucent input at t = 0", lerp_color(dark.text_2, dark.text, 0.0f), {130, 130, 131, 189}},
      {"translucent input at t = 1", lerp_color(dark.text_2, dark.text, 1.0f), dark.text},
      {"opaque at t = 0", lerp_color(dark.surface, dark.surface_2, 0.0f), dark.surface},
      {"opaque at t = 1", lerp_color(dark.surface, dark.surface_2, 1.0f), dark.surface_2},
      {"t below 0", lerp_color(dark.surface, dark.surface_2, -3.0f), dark.surface},
      {"t above 1", lerp_color(dark.surface, dark.surface_2, 7.0f), dark.surface_2},
      {"opaque halfway rounds halves away from zero", lerp_color({0, 0, 0, 255}, {1, 3, 255, 255}, 0.5f), {1, 2, 128, 255}},
      {"alpha rounding to 0", lerp_color({9, 9, 9, 0}, {200, 200, 200, 1}, 0.4f), {0, 0, 0, 0}},
      {"8 % towards white", lerp_color(dark.accent_fill, white_color, 0.08f), {246, 172, 54, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// The expected x divides by the alpha 189 rather than by 255, and w is the alpha over 255; a
// colour with no alpha must still give w = 0.
TEST(Theme, ToolkitColoursAreStraightAlpha) {
  const ImVec4 text2 = to_imvec4(dark.text_2);
  EXPECT_NEAR(text2.x, 176.0f / 189.0f, 1e-6);
  EXPECT_NEAR(text2.w, 189.0f / 255.0f, 1e-6);
  const ImVec4 none = to_imvec4({0, 0, 0, 0});
  EXPECT_EQ(none.w, 0.0f);
}

// `applied` records the last darkness written into the style; a call with the same darkness leaves
// the style alone, and a different one rewrites the whole style and updates `applied`.
TEST(Theme, StyleIsAppliedOnlyWhenTheChoiceChanges) {
  ImGuiStyle style;
  std::optional<bool> applied;
  (void)choose_frame_palette(true, applied, style);
  EXPECT_EQ(applied, true);
  style.WindowRounding = 99.0f;  // a marker that a re-application would overwrite
  const Palette again = choose_frame_palette(true, applied, style);
  EXPECT_TRUE(again.dark);
  EXPECT_EQ(style.WindowRounding, 99.0f);
  // Switching to light overwrites the 99 marker with the style's own rounding of 12.
  const Palette switched = choose_frame_palette(false, applied, style);
  EXPECT_FALSE(switched.dark);
  EXPECT_EQ(applied, false);
  EXPECT_EQ(style.WindowRounding, 12.0f);
  EXPECT_EQ(style.ItemSpacing.x, 8.0f);
  EXPECT_EQ(style.FramePadding.x, 12.0f);
  EXPECT_EQ(style.FramePadding.y, 6.0f) << "the least height of a widget is kept where it is drawn";
  const ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
  EXPECT_NEAR(bg.x, 251.0f / 255.0f, 1e-6);
}

// Before any style was applied, `applied` is empty and the clear colour is the dark one; only
// false gives the light background.
TEST(Theme, ClearColourIsDarkUntilTheLightStyleWasApplied) {
  const ImVec4 before = clear_color(std::nullopt);
  EXPECT_NEAR(before.x, 15.0f / 255.0f, 1e-6);
  EXPECT_NEAR(before.z, 17.0f / 255.0f, 1e-6);
  EXPECT_EQ(before.w, 1.0f);
  EXPECT_NEAR(clear_color(true).x, 15.0f / 255.0f, 1e-6);
  EXPECT_NEAR(clear_color(false).x, 251.0f / 255.0f, 1e-6);
}

TEST(Theme, AnOffSwitchStandsOutFromItsCardAtThreeToOne) {
  for (const Palette& p : {dark, light}) {
    SCOPED_TRACE(p.dark ? "dark" : "light");
    // The outline lies on the off track (`surface_2`), the track on a card (`surface`).
    const Color outline = composite(switch_off_outline(p), p.surface_2);
    EXPECT_GE(contrast_ratio(outline, p.surface), 3.0) << "outline against the card";
    EXPECT_LT(contrast_ratio(p.surface_2, p.surface), 1.2) << "the track alone is barely visible";
  }
  // The ratio runs from 1 for equal colours to 21 for black on white.
  EXPECT_NEAR(contrast_ratio(Color{0, 0, 0, 255}, Color{255, 255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(Color{118, 118, 118, 255}, Color{255, 255, 255, 255}), 4.54, 0.01);  // WCAG's #767676
}

}  // namespace
}  // namespace brenlow
