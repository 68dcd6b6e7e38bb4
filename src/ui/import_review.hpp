#pragma once

#include <span>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The import review of the add sheet: every code read so far with its switch, the progress of a
// multi-part export, the unsupported entries, and the import of the chosen codes in one write.
namespace brenlow {

// The review (shown while `review_rows` is present); false after the close button or a successful
// import.
[[nodiscard]] bool draw_import_review(App& app, SharedState& state, const Palette& palette, AddSheet& sheet);

// The rows in view (and the first and last, for the keyboard), 4 apart, inside a list named "Códigos lidos"
// that tells screen readers how many rows it holds; every row keeps its place, so the list scrolls as
// though all were drawn. A frame's cost does not grow with the number of rows.
void draw_import_preview_list(std::span<ImportRow> rows, const Palette& palette);

// One row: its switch (disabled for a code already in the vault or refused) and its title and subtitle.
void draw_import_row(const Palette& palette, ImportRow& row);

}  // namespace brenlow
