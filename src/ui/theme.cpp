/*
 * Holds the two fixed palettes, colour arithmetic on them, and the conversion of a palette into
 * the toolkit's style. Colours are handled premultiplied by alpha. lerp_color premultiplies its
 * result, composite adds the under colour scaled by what the over colour's alpha leaves, and
 * to_imvec4 divides by alpha to hand the toolkit straight colour. choose_frame_palette runs each
 * frame but rebuilds the style only when darkness changes. It records the applied choice in
 * applied_dark, which clear_color reads too.
 */
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

namespace brenlow {

// Each translucent entry keeps its channels at or below its alpha, for example text_2 at 176 with
// alpha 189, as premultiplied colours need.
Palette Palette::dark_palette() {
  return Palette{
      .bg = {15, 15, 17, 255},
      .surface = {25, 25, 28, 255},
      .surface_2 = {34, 34, 38, 255},
      .hairline = {19, 19, 19, 19},
      .text = {237, 237, 239, 255},
      .text_2 = {176, 176, 177, 189},
      .text_3 = {130, 130, 131, 140},
      .accent = {245, 165, 36, 255},
      .accent_fill = {245, 165, 36, 255},
      .accent_tint = {30, 20, 4, 31},
      .on_accent = {26, 18, 5, 255},
      .success = {82, 196, 140, 255},
      .danger = {240, 95, 99, 255},
      .dark = true,
  };
}

Palette Palette::light_palette() {
  return Palette{
      .bg = {251, 251, 252, 255},
      .surface = {242, 242, 244, 255},
      .surface_2 = {234, 234, 237, 255},
      .hairline = {2, 2, 2, 23},
      .text = {23, 23, 26, 255},
      .text_2 = {17, 17, 19, 191},
      .text_3 = {14, 14, 16, 153},
      .accent = {163, 94, 0, 255},
      .accent_fill = {238, 154, 26, 255},
      .accent_tint = {20, 12, 0, 26},
      .on_accent = {26, 18, 5, 255},
      .success = {30, 142, 90, 255},
      .danger = {207, 47, 54, 255},
      .dark = false,
  };
}

// All four channels are scaled, alpha included, and rounded by adding 0.5 before the clamped
// truncation. {19,19,19,19} times 2 gives 38.5, so {38,38,38,38}.
Color scale_color(Color c, float f) {
  const auto ch = [f](std::uint8_t v) {
    const float x = static_cast<float>(v) * f + 0.5f;
    return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

Color lerp_color(Color a, Color b, float t) {
  // NaN fails every comparison, so this test clamps it to 0 along with negatives.
  if (!(t >= 0.0f)) t = 0.0f;  // also NaN
  if (t > 1.0f) t = 1.0f;
  const auto mix = [t](std::uint8_t x, std::uint8_t y) {
    const float v = std::round(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t);
    return static_cast<unsigned>(std::clamp(v, 0.0f, 255.0f));
  };
  const unsigned r = mix(a.r, b.r), g = mix(a.g, b.g), bl = mix(a.b, b.b), al = mix(a.a, b.a);
  // A fully transparent result is all zeros, so no channel can exceed its alpha.
  if (al == 0) return {0, 0, 0, 0};
  if (al == 255) return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(bl), 255};
  const auto premultiply = [al](unsigned v) {
    const unsigned x = v * al;
    // Rounded division by 255 without a divide. For v=255 and al=128, x=32640, the inner term is
    // 128, and 32896/256 gives 128, which is exactly 255*128/255.
    return static_cast<std::uint8_t>((x + ((x + 128) / 256) + 128) / 256);
  };
  return {premultiply(r), premultiply(g), premultiply(bl), static_cast<std::uint8_t>(al)};
}

Color composite(Color over, Color under) {
  const auto ch = [&](std::uint8_t fg, std::uint8_t back) {
    // Over for premultiplied colours. The foreground is added as it is, and the under colour is
    // weighted by 255 minus over's alpha. Over {19,19,19,19} on {15,15,17} gives 19 + 13.88 + 0.5,
    // so 33. The result is always opaque.
    return static_cast<std::uint8_t>(std::min(255.0, fg + back * (255.0 - over.a) / 255.0 + 0.5));
  };
  return {ch(over.r, under.r), ch(over.g, under.g), ch(over.b, under.b), 255};
}

// Only r, g and b are read, so a translucent colour counts as opaque unless it is composited
// first. Channels are linearised from sRGB. The ratio runs from 1 (equal luminance) to 21 (black
// on white: 1.05/0.05).
double contrast_ratio(Color a, Color b) {
  const auto linear = [](std::uint8_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const auto luminance = [&](Color c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The tertiary text colour: over the off track it stands out from the card at more than 4:1 in both
// palettes, without a colour of its own.
Color switch_off_outline(const Palette& palette) { return palette.text_3; }

// Dark hairline {19,19,19,19} becomes {38,38,38,38}. Light {2,2,2,23} becomes {4,4,4,46}.
Color hovered_border(const Palette& palette) { return scale_color(palette.hairline, 2.0f); }

ImVec4 to_imvec4(Color c) {
  // Zero alpha returns early, both to avoid dividing by zero and because such a colour has no hue.
  if (c.a == 0) return {0, 0, 0, 0};
  const float a = static_cast<float>(c.a);
  // Un-premultiplies and caps at 1. Dark text_2 gives 176/189, about 0.93, with alpha 189/255,
  // about 0.74.
  const auto ch = [a](std::uint8_t v) { return std::min(1.0f, static_cast<float>(v) / a); };
  return {ch(c.r), ch(c.g), ch(c.b), a / 255.0f};
}

ImU32 to_imu32(Color c) { return ImGui::ColorConvertFloat4ToU32(to_imvec4(c)); }

bool theme_is_dark(Theme theme, std::uint8_t desktop_color_scheme, std::optional<bool> window_system_dark) {
  switch (theme) {
    case Theme::Dark:
      return true;
    case Theme::Light:
      return false;
    case Theme::System:
      break;
  }
  // 1 gives dark and 2 light. Any other value defers to the window system, and to dark when that
  // has no answer.
  if (desktop_color_scheme == 1) return true;
  if (desktop_color_scheme == 2) return false;
  return window_system_dark.value_or(true);
}

void apply_palette_style(const Palette& p, ImGuiStyle& style) {
  // The style is reset first so that nothing set for the previous palette survives a switch.
  style = ImGuiStyle();
  if (p.dark)
    ImGui::StyleColorsDark(&style);
  else
    ImGui::StyleColorsLight(&style);

  ImVec4* c = style.Colors;
  const ImVec4 text = to_imvec4(p.text);
  c[ImGuiCol_Text] = text;
  c[ImGuiCol_TextDisabled] = to_imvec4(p.text_3);
  c[ImGuiCol_WindowBg] = to_imvec4(p.bg);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_imvec4(p.bg);
  c[ImGuiCol_Border] = to_imvec4(p.hairline);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Interactive widgets: `surface` at rest, `surface_2` hovered and pressed.
  c[ImGuiCol_FrameBg] = to_imvec4(p.surface);
  c[ImGuiCol_FrameBgHovered] = to_imvec4(p.surface_2);
  c[ImGuiCol_FrameBgActive] = to_imvec4(p.surface_2);
  c[ImGuiCol_Button] = to_imvec4(p.surface);
  c[ImGuiCol_ButtonHovered] = to_imvec4(p.surface_2);
  c[ImGuiCol_ButtonActive] = to_imvec4(p.surface_2);
  c[ImGuiCol_Header] = to_imvec4(p.surface_2);  // open menus and combo boxes
  c[ImGuiCol_HeaderHovered] = to_imvec4(p.surface_2);
  c[ImGuiCol_HeaderActive] = to_imvec4(p.surface_2);
  c[ImGuiCol_TitleBg] = to_imvec4(p.bg);
  c[ImGuiCol_TitleBgActive] = to_imvec4(p.bg);
  c[ImGuiCol_TitleBgCollapsed] = to_imvec4(p.bg);
  c[ImGuiCol_MenuBarBg] = to_imvec4(p.bg);
  // The toolkit's faint and strongest background tones (striped rows, scroll-bar tracks).
  c[ImGuiCol_TableRowBgAlt] = to_imvec4(p.surface);
  // The toolkit's own scroll bars take no room and show nothing: each scrolling area draws a floating
  // one over its content (widgets' floating_scroll_bar).
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_CheckMark] = to_imvec4(p.accent);
  c[ImGuiCol_SliderGrab] = to_imvec4(p.accent);
  c[ImGuiCol_SliderGrabActive] = to_imvec4(p.accent);
  c[ImGuiCol_Separator] = to_imvec4(p.hairline);
  c[ImGuiCol_SeparatorHovered] = to_imvec4(hovered_border(p));
  c[ImGuiCol_SeparatorActive] = to_imvec4(p.accent);
  // Dark accent_tint {30,20,4,31} times 2.5 gives {75,50,10,77}, a selection tint stronger than
  // the tint itself.
  c[ImGuiCol_TextSelectedBg] = to_imvec4(scale_color(p.accent_tint, 2.5f));
  c[ImGuiCol_NavHighlight] = to_imvec4(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = p.dark ? ImVec4(0, 0, 0, 150.0f / 255.0f) : ImVec4(0, 0, 0, 70.0f / 255.0f);

  style.WindowRounding = 12.0f;
  style.WindowBorderSize = 1.0f;
  style.ChildRounding = 8.0f;
  style.FrameRounding = 8.0f;
  style.FrameBorderSize = 1.0f;
  style.PopupRounding = 10.0f;
  style.PopupBorderSize = 1.0f;
  style.GrabRounding = 8.0f;
  style.TabRounding = 8.0f;
  style.ItemSpacing = ImVec2(8.0f, 8.0f);
  // The toolkit has no least height of its own: its framed widgets are padded up to `min_widget_height`
  // where they are drawn (widgets' `widget_height`).
  style.FramePadding = ImVec2(12.0f, 6.0f);
  style.ScrollbarSize = 1.0f;  // the least the toolkit allows
  style.AntiAliasedLines = true;
  style.AntiAliasedFill = true;
}

Palette choose_frame_palette(bool dark, std::optional<bool>& applied_dark, ImGuiStyle& style) {
  const Palette palette = dark ? Palette::dark_palette() : Palette::light_palette();
  // An empty applied_dark is unequal to either bool, so the first call always applies the style.
  if (applied_dark != dark) {
    apply_palette_style(palette, style);
    applied_dark = dark;
  }
  return palette;
}

ImVec4 clear_color(std::optional<bool> applied_dark) {
  // Only a stored false picks the light background. Empty means no style yet, and that falls back
  // to dark.
  const Color bg = applied_dark == false ? Palette::light_palette().bg : Palette::dark_palette().bg;
  return {bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f};
}

}  // namespace brenlow
