#pragma once

#include <imgui.h>

#include <span>

// Font atlases baked apart (on threads of their own) joined into one texture.
namespace brenlow {

// Moves the fonts of `parts` (each built, all of one texture width) into `into`, in the order of the parts
// and of their fonts, with one texture: the parts' alpha textures stacked top to bottom, one empty row
// between two, and every glyph's coordinates moved to its rows. The first part gives the white pixel and
// the line textures. `into` must hold no fonts; the parts are left empty. Returns false, changing nothing,
// when a part is unbuilt or of another width.
bool stack_atlases(ImFontAtlas& into, std::span<ImFontAtlas* const> parts);

}  // namespace brenlow
