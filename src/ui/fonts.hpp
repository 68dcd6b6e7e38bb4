#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// The embedded fonts, baked into the toolkit's atlas at exactly the sizes the window draws.
namespace brenlow {

// Font families with their fallback order:
//   Proportional: Inter Regular, Phosphor
//   Semibold:     Inter SemiBold, Phosphor, Inter Regular
//   Mono:         JetBrains Mono, Phosphor
//   Phosphor:     Inter Regular, Phosphor (the proportional fonts)
//   PhosphorFill: Inter Regular, Phosphor Fill, Phosphor
// Every text face ends with the replacement character U+FFFD (taken from JetBrains Mono where Inter has
// none): a character that no face of the font holds is drawn as that mark, never as another letter.
enum class FontFamily { Proportional, Semibold, Mono, Phosphor, PhosphorFill };

// Icons of the Phosphor fonts used by the window (private-use code points, written as UTF-8 text).
namespace icon {
inline constexpr const char* arrow_left = "\xEE\x81\x98";     // U+E058
inline constexpr const char* check = "\xEE\x86\x82";          // U+E182
inline constexpr const char* check_circle = "\xEE\x86\x84";   // U+E184
inline constexpr const char* cloud_slash = "\xEE\x86\xB6";    // U+E1B6
inline constexpr const char* gear_six = "\xEE\x89\xB2";       // U+E272
inline constexpr const char* lock = "\xEE\x8B\xBA";           // U+E2FA
inline constexpr const char* lock_key = "\xEE\x8B\xBE";       // U+E2FE
inline constexpr const char* plus = "\xEE\x8F\x94";           // U+E3D4
inline constexpr const char* warning_circle = "\xEE\x93\xA2"; // U+E4E2
inline constexpr const char* x = "\xEE\x93\xB6";              // U+E4F6
inline constexpr const char* arrows_clockwise = "\xEE\x82\x94"; // U+E094
inline constexpr const char* cloud_check = "\xEE\x86\xB0";      // U+E1B0
inline constexpr const char* copy = "\xEE\x87\x8A";             // U+E1CA
inline constexpr const char* magnifying_glass = "\xEE\x8C\x8C"; // U+E30C
inline constexpr const char* pencil = "\xEE\x8E\xB4";           // U+E3B4
inline constexpr const char* qr_code = "\xEE\x8F\xA6";          // U+E3E6
inline constexpr const char* star = "\xEE\x91\xAA";             // U+E46A
inline constexpr const char* trash = "\xEE\x92\xA6";            // U+E4A6
}  // namespace icon

// Which characters a baked font holds besides its icons.
enum class FontGlyphs {
  Space,  // only the space: sizes at which nothing but icons is drawn
  Ascii,  // printable ASCII: codes, digits and the recovery key
  Ui,     // the program's own Portuguese texts: ASCII, Latin-1 and a few punctuation marks
  Typed,  // text a person typed or imported: Ui plus Latin Extended-A/B and Additional, Greek, Cyrillic
};

// One font of the atlas: a family at a size, with its characters and the icons drawn at that size.
struct FontBake {
  FontFamily family;
  float size;
  FontGlyphs glyphs;
  std::span<const ImWchar> icons;  // single code points of the icon font
  const ImWchar* icon_ranges;      // the same icons as the atlas's zero-terminated range pairs (or null)
};

// Every (family, size) the window draws, each with what it draws: the one list of the atlas.
[[nodiscard]] std::span<const FontBake> font_bakes();

// The code-point ranges (pairs, zero-terminated) baked for `glyphs`.
[[nodiscard]] const ImWchar* font_glyph_ranges(FontGlyphs glyphs);

// Bakes every entry of font_bakes() into `atlas` (FreeType rasteriser) and converts the texture to RGBA.
// The atlas refers to the embedded font bytes without copying them. May run on any thread while no GUI
// context uses the atlas (start-up builds it while the window opens); the atlas then serves the context.
// The fonts are baked in `parts` groups at once, on threads of their own (0: as many as the machine's cores
// allow), into one texture; the glyphs are the same whatever the number.
void build_font_atlas(ImFontAtlas& atlas, std::size_t parts = 0);

// Bakes the fonts into the context's own atlas and makes the 14-point proportional font the default.
// Call once per GUI context, before the first frame.
void install_fonts(ImGuiIO& io);

// The default font of the window: proportional at 14 points. Null before the atlas was built.
[[nodiscard]] ImFont* default_font();

// The baked font of a family at `size` points. A size that font_bakes() does not list gets the nearest
// baked size and is recorded (see unbaked_font_requests). Null before the atlas was built.
[[nodiscard]] ImFont* font(FontFamily family, float size);

// The (family, size) pairs asked of font() since the last bake that are not baked, in the order first
// asked; for tests.
struct FontRequest {
  FontFamily family;
  float size;
};
[[nodiscard]] std::vector<FontRequest> unbaked_font_requests();

// A family's name for messages ("proportional", "semibold", ...).
[[nodiscard]] std::string font_family_name(FontFamily family);

}  // namespace brenlow
