#pragma once

#include "app/app.hpp"
#include "ui/theme.hpp"

// The settings view of the codes screen: its header row, its body and the confirmation over it.
namespace brenlow {

// The header row: the back button (arrow-left, "Voltar (Esc)") and the title "Ajustes". Clears
// `settings_open` when the back button is clicked, or when `escape` (this frame's Escape belongs to the
// header) is set while no confirmation is pending.
void draw_settings_header(const Palette& palette, const SettingsConfirm& confirm, bool& settings_open, bool escape);

// The body: the settings, edited in place in `state.settings`; sets `changed` in a frame that altered a
// stored setting; sets `confirm` when the user asks for a new kit, to sign out or to delete the account.
void draw_settings_sheet(const Palette& palette, bool& changed, SharedState& state, App& app, SettingsConfirm& confirm);

// The confirmation's content, `content_width` wide; sets `close` when it is to close.
void draw_confirm_sheet(float content_width, SettingsConfirm& confirm, const Palette& palette, bool& close,
                        SharedState& state, App& app);

}  // namespace brenlow
