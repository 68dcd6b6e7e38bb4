#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The top bar of the codes screen: the search box and the add, settings and lock buttons. It also owns
// type-to-search and the Escape that clears the search.
namespace brenlow {

// The search field's fixed id.
inline constexpr const char* search_field_id = "codes-search";

// The text typed in this frame that starts a search: `typed` when no widget holds the keyboard (a text
// field being edited, or a widget other than the search field and the codes list's rows that shows the
// keyboard focus), Ctrl is not held, no sheet is open and it is not only white space; else empty.
[[nodiscard]] std::string type_to_search_text(std::string_view typed, bool keyboard_held, bool ctrl_held,
                                              bool sheet_open);

// A text field of the toolkit is active (the toolkit's meaning of "a widget has the keyboard focus").
[[nodiscard]] bool text_field_active();

// The toolkit's keyboard focus rests on the search field drawn last, whether it is being edited or not.
[[nodiscard]] bool search_field_has_keyboard_focus();

// Draws the row in the current layout, `width` wide (the row's available width).
void draw_top_bar(App& app, const Palette& palette, SharedState& state, float width);

}  // namespace brenlow
