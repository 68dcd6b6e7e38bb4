#pragma once

#include <optional>
#include <string>

#include "ui/theme.hpp"

namespace brenlow {

// The add sheet's link field: the toolkit's multi-line editor in the sheet's field colours, monospace 13,
// four rows, as wide as the sheet, with the hint "otpauth://totp/…" while empty. A long link wraps at the
// field's width onto the next rows (the rows scroll when there are more than four) and never reaches the
// field's border; the wrapping exists only in what the editor shows, so `text` holds the links exactly as
// typed or pasted (new lines between links included), and so do a copy from the field and its accessible
// text. The links hold secrets: no undo history, and every buffer that held them and is outgrown, and the
// toolkit's copies once the field is emptied or left, are wiped. A `paste` that has arrived goes in at the
// caret, in place of the selection (at the end while the field is not being edited), and is wiped. With
// `focus_now` the field takes the keyboard in this frame.
void link_field(const Palette& palette, std::string& text, std::optional<std::string>& paste, bool focus_now);

// The field keeps its wrapped text from frame to frame (wrapped again only when the text or the width
// changes); call once per frame after everything was drawn: a field not drawn in this frame (its sheet
// closed, locked away or showing another mode) has that copy wiped.
void forget_link_field_text_unless_drawn();

// Whether the link field (drawn next at the cursor's id scope) is being edited.
[[nodiscard]] bool link_field_active();

// Whether a paste into the link field was asked for in this frame: Ctrl+V (the press is taken) or
// Shift+Insert while the field is being edited. The field's editor pastes nothing by itself.
[[nodiscard]] bool link_field_paste_requested();

}  // namespace brenlow
