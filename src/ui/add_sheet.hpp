#pragma once

#include "app/app.hpp"
#include "ui/theme.hpp"

// The add and import sheet drawn over the codes screen.
namespace brenlow {

// A fresh add sheet: empty texts, 6 digits, period 30, SHA-1.
[[nodiscard]] AddSheet new_add_sheet();

// The whole add and import sheet inside its modal (content 400 wide); true while it stays open.
[[nodiscard]] bool draw_add_sheet(App& app, SharedState& state, const Palette& palette, AddSheet& sheet);

}  // namespace brenlow
