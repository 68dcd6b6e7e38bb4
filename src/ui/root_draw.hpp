#pragma once

#include "app/app.hpp"
#include "app/window.hpp"
#include "ui/theme.hpp"

// The App's per-frame drawing: closing or hiding, the palette, the shortcuts of the codes screen,
// screen changes, the main area, the code sheet and the toast.
namespace brenlow {

// Keys of the shortcuts, as the SDL backend indexes the toolkit's key array (USB HID usage ids).
inline constexpr int key_index_f = 9;
inline constexpr int key_index_l = 15;
inline constexpr int key_index_n = 17;
inline constexpr int key_index_comma = 54;

// Draws the frame; call between the toolkit's NewFrame and Render.
void app_draw(App& app, WindowFrame& frame, SteadyTime now);

// The frame's palette from the theme setting, the desktop and the window system; applies the
// toolkit style when the choice changed.
[[nodiscard]] Palette frame_palette(App& app, const WindowFrame& frame);

// The shortcuts of the codes screen (Ctrl+L, Ctrl+comma, Ctrl+N, Ctrl+F); the caller has checked
// that the screen is Codes. Locks the shared state itself for Ctrl+L.
void handle_codes_shortcuts(App& app);

}  // namespace brenlow
