#pragma once

#include "app/app.hpp"
#include "app/window.hpp"
#include "ui/theme.hpp"

// The App's per-frame drawing: closing or hiding, the palette, the shortcuts of the codes screen,
// screen changes, the main area, the code sheet and the toast.
namespace brenlow {

// Draws the frame; call between the toolkit's NewFrame and Render.
void app_draw(App& app, WindowFrame& frame, SteadyTime now);

// The frame's palette from the theme setting, the desktop and the window system; applies the
// toolkit style when the choice changed.
[[nodiscard]] Palette frame_palette(App& app, const WindowFrame& frame);

// The shortcuts of the codes screen, matched by the key's symbol in the current layout and consumed:
// Ctrl+L locks (locking the shared state itself), Ctrl+, toggles the settings, Ctrl+N opens the add
// sheet (not while a sheet or a settings confirmation is open), Ctrl+F closes the settings and focuses
// the search (not while a sheet is open). All are inert while the recovery-kit screen covers the codes
// screen. The caller has checked that the screen is Codes; call inside a ShortcutFrame.
void handle_codes_shortcuts(App& app, bool recovery_kit_shown);

}  // namespace brenlow
