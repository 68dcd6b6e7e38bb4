#pragma once

#include <string_view>

#include "app/app.hpp"
#include "ui/edit_sheet_rules.hpp"
#include "ui/theme.hpp"

// The edit sheet and the delete confirmation drawn over the codes screen.
namespace brenlow {

// The title (`semibold` 17, `text`) and, at the right, the close button ("Fechar (Esc)"), in the
// caller's row; a click sets `close`.
void draw_sheet_header(std::string_view title, const Palette& palette, bool& close);

// The edit sheet: header, the service, account and sites fields with the caption and the error, and the
// button row; when the entry is gone, "Este código não existe mais." and "Fechar". True while it stays.
[[nodiscard]] bool draw_edit_sheet_body(App& app, SharedState& state, const Palette& palette, EditSheet& sheet);

// The edit sheet's button row: "Apagar…" puts a Delete sheet in `app.next_sheet` and clears
// `stay_open`; "Salvar" (or Enter in the sites field, `enter_in_sites`) checks the texts (a failure
// becomes the sheet's error) and records the rename; a success, or an entry that vanished meanwhile,
// clears `stay_open`.
void draw_edit_sheet(const Palette& palette, SharedState& state, App& app, const Uuid& account_id, EditSheet& sheet,
                     bool& stay_open, bool enter_in_sites = false);

// The delete confirmation: its title, the warning naming the entry and the button row. True while it
// stays.
[[nodiscard]] bool draw_delete_sheet(App& app, SharedState& state, const Palette& palette, const DeleteSheet& sheet);

// The delete confirmation's button row: "Cancelar" clears `stay_open`; "Apagar" deletes the entry
// (reporting a vanished one as "Este código não existe mais.") and clears `stay_open` in every case.
void draw_delete_code_confirm(const Palette& palette, bool& stay_open, const Uuid& account_id, SharedState& state,
                              App& app);

// The width of a sheet's content: 400, or less where the window is narrower than the container.
[[nodiscard]] float sheet_width();
// Half of it less 4, for two buttons or controls side by side (196 at full width).
[[nodiscard]] float sheet_half_width();

// A field's label at 12.5 in `color`.
void field_label(Color color, std::string_view text);

}  // namespace brenlow
