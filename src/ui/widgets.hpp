#pragma once

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/theme.hpp"

// Themed widgets drawn on the toolkit's painter.
namespace brenlow {

// Pushes a font for the scope.
class ScopedFont {
 public:
  ScopedFont(FontFamily family, float size);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  bool pushed_ = false;
};

// The 48 x 48 logo tile: rounded 12, `surface`, a `hairline` border and the lock-key icon in `accent`.
void brand_badge(const Palette& palette);

// An indeterminate spinner `size` across in `color`: an arc turning once a second.
void spinner(float size, Color color);

// The toast's content: the check-circle icon at 15 in `accent_fill`, then the caption at 13 in
// (237, 237, 239). Returns the size it needs; draws at `pos` on `list` with `opacity` when given one.
ImVec2 icon_caption_size(const char* caption);
void icon_caption_label(ImDrawList* list, ImVec2 pos, const char* caption, const Palette& palette, float opacity);

// A secondary button: width x 38, rounded 8, `surface` fading to `surface_2` on hover, `hairline` border.
bool secondary_button(const Palette& palette, const char* label, float width);

// Moves the cursor so that an item `width` wide is centred in the available width.
void centre_next(float width);

}  // namespace brenlow
