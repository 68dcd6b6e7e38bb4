#pragma once

#include <string>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The confirmations of the settings sheet, drawn in the modal the router shows over it: a new recovery
// kit, signing out, deleting the account with its typed word.
namespace brenlow {

// The confirmation's content, `content_width` wide: its title, its text and a row of "Cancelar" and the
// confirming control. "Gerar novo kit" sends NewRecoveryKit and closes; "Sair" (disabled while the worker
// is busy) sends SignOut and closes; "Excluir conta" (enabled only by the exact word) sends DeleteAccount
// and stays open, showing the worker's message line under the field. While busy the renewal and the
// deletion show a spinner instead. Sets `close` when the confirmation is to close. Nothing for none.
void draw_confirm_sheet(float content_width, SettingsConfirm& confirm, const Palette& palette, bool& close,
                        SharedState& state, App& app);

// The title of the pending confirmation (the modal's accessible name); empty for none.
[[nodiscard]] std::string confirm_title(const SettingsConfirm& confirm, const SharedState& state);

}  // namespace brenlow
