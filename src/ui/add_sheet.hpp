#pragma once

#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

// The add and import sheet drawn over the codes screen: its header, the mode selector, the QR sources
// and the link field; the manual form, the confirm step and the import review are drawn by their own
// files on the same AddSheet.
namespace brenlow {

// A fresh add sheet: the QR mode, empty texts, 6 digits, period 30, SHA-1, no message.
[[nodiscard]] AddSheet new_add_sheet();

// The whole add and import sheet inside its modal (content 400 wide); true while it stays open.
[[nodiscard]] bool draw_add_sheet(App& app, SharedState& state, const Palette& palette, AddSheet& sheet);

// A clickable card of the QR mode, 400 x 60: an icon tile, the title and the description; a button named
// by its title for accessibility.
Response option_card(const Palette& palette, const char* glyph, std::string_view title, std::string_view description);

// The sheet's message line: 8 of space and the warning glyph, two spaces and the message at 13 in
// `danger`, wrapped; nothing without a message.
void draw_status_line(const Palette& palette, const AddSheet& sheet);

// Whether the view `view` (a name unique in the sheet) is drawn in this frame for the first time since it
// was last hidden; call once per frame it is drawn. Its first field then takes the keyboard focus once:
// asking on every frame would steal clicks from other widgets and trap the Tab key.
[[nodiscard]] bool view_appears(const char* view);

// The image card's dialog: the filter "Imagens" for png, jpg, jpeg, bmp, webp and gif.
[[nodiscard]] FileDialogRequest image_dialog_request();

}  // namespace brenlow
