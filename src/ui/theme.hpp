#pragma once

#include <cstdint>
#include <optional>

#include <imgui.h>

#include "core/settings.hpp"

// The look of the window: the two palettes, the colour arithmetic of the themed widgets, the theme
// decision and the toolkit style that matches the chosen palette.
namespace brenlow {

// Four 8-bit channels; red, green and blue are stored premultiplied by alpha.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// The thirteen colours of one theme and which theme it is.
struct Palette {
  Color bg, surface, surface_2, hairline, text, text_2, text_3, accent, accent_fill, accent_tint, on_accent, success,
      danger;
  bool dark = true;

  // The two constant palettes.
  [[nodiscard]] static Palette dark_palette();
  [[nodiscard]] static Palette light_palette();
};

inline constexpr Color white_color{255, 255, 255, 255};

// The colour `f` times as opaque: every stored channel times f, plus 0.5, clamped and truncated.
[[nodiscard]] Color scale_color(Color c, float f);

// The blend of the animated widgets: channel-wise interpolation of the stored values, rounded, then
// taken as an unpremultiplied colour and premultiplied once more. t is clamped to 0..1.
[[nodiscard]] Color lerp_color(Color a, Color b, float t);

// `over` (stored, premultiplied) painted on an opaque colour: the opaque result.
[[nodiscard]] Color composite(Color over, Color under);

// The contrast ratio of two opaque colours by their relative luminance (sRGB), from 1 to 21.
[[nodiscard]] double contrast_ratio(Color a, Color b);

// The border of a hovered widget of the toolkit's style: `hairline` twice as opaque.
[[nodiscard]] Color hovered_border(const Palette& palette);

// The outline of a switch that is off, which sets the track apart from the card it lies on.
[[nodiscard]] Color switch_off_outline(const Palette& palette);

// The toolkit draws with straight alpha: the stored colour divided by its alpha (transparent stays 0).
[[nodiscard]] ImVec4 to_imvec4(Color c);
[[nodiscard]] ImU32 to_imu32(Color c);

// The theme decision: Dark and Light are fixed; System follows the desktop's colour scheme
// (1 dark, 2 light), else the window system's theme, else dark.
[[nodiscard]] bool theme_is_dark(Theme theme, std::uint8_t desktop_color_scheme, std::optional<bool> window_system_dark);

// The least height of the toolkit's interactive widgets (a drop-down): a frame of small text and the
// style's padding is made this high, its text centred.
inline constexpr float min_widget_height = 30.0f;

// Replaces the toolkit's whole style with the one that matches the palette.
void apply_palette_style(const Palette& palette, ImGuiStyle& style);

// Chooses the frame's palette and re-applies the toolkit style only when the dark flag changed.
// `applied_dark` is the App's record of the style last applied.
[[nodiscard]] Palette choose_frame_palette(bool dark, std::optional<bool>& applied_dark, ImGuiStyle& style);

// The window's clear colour: the dark background unless the light style was applied last.
[[nodiscard]] ImVec4 clear_color(std::optional<bool> applied_dark);

}  // namespace brenlow
