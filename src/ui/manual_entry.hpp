#pragma once

#include <cstdint>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The two ways the add sheet adds one entry: the manual form (the "Digitar" mode) and the confirm step
// of a code read from a QR or a link. Both end in the vault's add and the edit result.
namespace brenlow {

// The manual form; false after a successful add (the sheet closes).
[[nodiscard]] bool draw_manual_form(App& app, SharedState& state, const Palette& palette, AddSheet& sheet);

// The confirm step of `pending_single`, after the header; false after a successful add.
[[nodiscard]] bool draw_confirm_step(App& app, SharedState& state, const Palette& palette, AddSheet& sheet);

// The preview row: the key glyph, the code in two halves (monospace 22) and, at the right end,
// "{} dígitos · {} s".
void draw_code_preview(const Palette& palette, std::string_view code, std::uint32_t digits, std::uint32_t period);

// Starts adding an entry to the vault (start_vault_edit, reported with "Código adicionado."): the sheet
// waits for it in `saving`; nothing without a vault.
void add_entry_to_vault(App& app, SharedState& state, AddSheet& sheet, const NewAccount& account);

}  // namespace brenlow
