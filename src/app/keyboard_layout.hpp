#pragma once

#include <SDL.h>
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Shortcuts by the keys' symbols in the keyboard layout, as desktop programs match them: Ctrl+L is the key
// that types l. When the active layout types no Latin letter on the key (Russian, Greek), the key's
// symbol in the Latin layout configured beside it stands in, so that the shortcuts still work.
namespace brenlow {

// One physical key of the keyboard: its symbol in the active layout (a Unicode character; 0 for none) and
// in the first of the keyboard's layouts that gives it a Latin character (0 for none).
struct LayoutKey {
  char32_t active = 0;
  char latin = 0;
};

// A Latin symbol: a printable ASCII character.
[[nodiscard]] constexpr bool is_latin_symbol(std::int64_t symbol) { return symbol >= 0x20 && symbol < 0x7f; }

// The character the key at SDL scancode `scancode` types on a US keyboard (letters, digits and the
// punctuation keys), 0 for other keys.
[[nodiscard]] char us_symbol(int scancode);

// What a shortcut sees instead of `symbol`, a key's symbol in the active layout that is no Latin
// character: the key's symbol in its Latin layout, found in `keys` by its active symbol; else the
// character of the key's place on a US keyboard (`us_position`, 0 for none). 0 for a Latin `symbol`.
[[nodiscard]] std::int32_t latin_symbol_of(std::int32_t symbol, std::span<const LayoutKey> keys, char us_position);

// The active layout's symbol of the key that types `latin` in its Latin layout (found in `keys`).
[[nodiscard]] std::optional<char32_t> active_symbol_of_latin(char latin, std::span<const LayoutKey> keys);

// What shortcuts match for a key press in `window` whose symbol is no Latin character (see
// latin_symbol_of); 0 for a Latin symbol and for keys that type no character (arrows, F keys). The
// keyboard's layouts are read from the window system only for such a key.
[[nodiscard]] std::int32_t latin_symbol(SDL_Window* window, const SDL_Keysym& key);

// The keyboard's layouts changed (SDL's keymap-changed event): they are read again when next needed.
void keyboard_layout_changed();

// Points the toolkit's own editing shortcuts (Ctrl+A, C, V, X, Y, Z in its text fields) at the keys that
// type those letters in the keyboard layout, instead of the keys at their US places: on AZERTY Ctrl+A is
// the key that types a, on Dvorak Ctrl+V the key that types v; with a non-Latin layout active, the key
// that types the letter in its Latin layout. Call before each frame (the layout can change at any time).
void map_text_editing_keys(SDL_Window* window, ImGuiIO& io);

}  // namespace brenlow
