#pragma once

#include <functional>

#include "ui/theme.hpp"

// The modal container of the code sheets: a dimmed backdrop over the window and a centred panel.
namespace brenlow {

// Shows `content` in the modal `id` whose content is `content_width` wide, framed as the palette
// says (fill `bg`, 1-pixel `hairline` border, radius 14, margins 20). `content` returns whether the
// sheet stays open. Returns true when the sheet is to close: its content said so, or the user clicked
// the backdrop or pressed Escape (without modifiers, while no pop-up lies above it; the press is
// consumed).
bool sheet_modal(const char* id, const Palette& palette, float content_width, const std::function<bool()>& content);

}  // namespace brenlow
