#pragma once

#include <functional>
#include <string>

#include "ui/theme.hpp"
#include "ui/widgets.hpp"

// The modal container of the sheets: a dimmed backdrop over the window and a centred panel.
namespace brenlow {

// The accessible name of a sheet's dimmed backdrop, a button that closes the sheet.
inline constexpr const char* backdrop_name = "Fechar painel";

// How the modal looks beyond the palette's frame (fill `bg`, 1-pixel `hairline` border, radius 14,
// margins 20).
struct SheetLook {
  float content_width = 400.0f;
  Shadow shadow;  // none while its alpha is 0
};

// Shows `content` in the modal `id` (an id, never displayed text). `content` returns whether the sheet
// stays open. Returns true when the sheet is to close: its content said so, or it was dismissed (see
// `sheet_dismissed`). `escape_owned`: this frame's Escape belongs to this modal. The panel is a dialog
// for accessibility, named by `name` once the content is drawn (the content may change what it shows, and
// so its title). The backdrop is the sheet's last stop of the Tab key and a button for screen readers
// (`backdrop_name`): Space, Enter or a reader's press on it dismiss the sheet.
bool sheet_modal(const char* id, const std::function<std::string()>& name, const Palette& palette,
                 const SheetLook& look, bool escape_owned, const std::function<bool()>& content);

// Whether the modal just shown was dismissed: a primary click released over the backdrop, or Escape
// without modifiers while it is the top-most modal, no pop-up is open and the Escape is its own (that
// press is then consumed). Call inside the modal, after its content.
[[nodiscard]] bool sheet_dismissed(bool escape_owned);

}  // namespace brenlow
