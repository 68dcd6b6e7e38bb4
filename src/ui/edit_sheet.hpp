#pragma once

#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The edit sheet and the delete confirmation drawn over the codes screen.
namespace brenlow {

// An edit sheet for `account`: its issuer and label, its sites joined with ", ", no error.
[[nodiscard]] EditSheet edit_sheet_from_account(const Account& account);

// The title (`semibold` 17, `text`) and, at the right, the close button ("Fechar (Esc)"), in the
// caller's row; a click sets `close`.
void draw_sheet_header(std::string_view title, const Palette& palette, bool& close);

// The edit sheet's button row: "Apagar…" puts a Delete sheet in `app.next_sheet` and clears
// `stay_open`; "Salvar" validates and records the change.
void draw_edit_sheet(const Palette& palette, SharedState& state, App& app, const Uuid& account_id, EditSheet& sheet,
                     bool& stay_open);

// The delete confirmation's button row: "Cancelar" clears `stay_open`; "Apagar" deletes the entry.
void draw_delete_code_confirm(const Palette& palette, bool& stay_open, const Uuid& account_id, SharedState& state,
                              App& app);

// A field's label at 12.5 in `color`.
void field_label(Color color, std::string_view text);

}  // namespace brenlow
