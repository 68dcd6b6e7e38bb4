#pragma once

#include "app/app.hpp"
#include "ui/theme.hpp"

// The settings view of the codes screen: its header row and its body. The confirmation drawn over it
// is in ui/settings_confirm.
namespace brenlow {

// The header row: the back button (arrow-left, "Voltar (Esc)") and the title "Ajustes". Clears
// `settings_open` when the back button is clicked, or when `escape` (this frame's Escape belongs to the
// header) is set while no confirmation is pending.
void draw_settings_header(const Palette& palette, const SettingsConfirm& confirm, bool& settings_open, bool escape);

// The body inside its margins (16 left and right, 24 below): appearance, autostart and tray, auto-lock,
// recovery kit, updates, session and the danger zone, then the shortcuts and the web address. Edits
// `state.settings` in place and sets `changed` in a frame that altered a stored setting; writes or
// removes the autostart entry at once (a failure is a toast); sends CheckUpdate (manual), InstallUpdate
// and ResendCode; sets `confirm` for a new kit, signing out or deleting the account.
void draw_settings_sheet(const Palette& palette, bool& changed, SharedState& state, App& app, SettingsConfirm& confirm);

}  // namespace brenlow
