#pragma once

#include <imgui.h>

// The embedded fonts, baked into the toolkit's atlas at every size the window uses.
namespace brenlow {

// Font families with their fallback order:
//   Proportional: Inter Regular, Phosphor
//   Semibold:     Inter SemiBold, Phosphor, Inter Regular
//   Mono:         JetBrains Mono, Phosphor
//   Phosphor:     Inter Regular, Phosphor (the proportional fonts)
//   PhosphorFill: Inter Regular, Phosphor Fill, Phosphor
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
}  // namespace icon

// Bakes every family at its sizes into `atlas` (FreeType rasteriser). May run on any thread while no
// GUI context exists (start-up builds it while the window opens); the atlas then serves the context.
void build_font_atlas(ImFontAtlas& atlas);

// Bakes the fonts into the context's own atlas and makes the 14-point proportional font the default.
// Call once per GUI context, before the first frame.
void install_fonts(ImGuiIO& io);

// The default font of the window: proportional at 14 points. Null before the atlas was built.
[[nodiscard]] ImFont* default_font();

// The baked font of a family nearest to `size` (points). Null before install_fonts.
[[nodiscard]] ImFont* font(FontFamily family, float size);

}  // namespace brenlow
