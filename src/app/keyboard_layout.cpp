#include "app/keyboard_layout.hpp"

#include <algorithm>
#include <array>

#include "app/window_x11.hpp"

namespace brenlow {
namespace {

// The keyboard's keys as the window system gives them, read again only when the layouts changed: SDL
// says so, and the symbols of the letter and punctuation keys in the active layout tell it too.
class LayoutCache {
 public:
  std::span<const LayoutKey> keys(SDL_Window* window) {
    std::array<SDL_Keycode, SDL_SCANCODE_SLASH + 1> now{};
    for (int scancode = SDL_SCANCODE_A; scancode <= SDL_SCANCODE_SLASH; ++scancode)
      now[scancode] = SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode));
    if (stale_ || now != fingerprint_) {
      keys_ = keyboard_layout_keys(window);
      fingerprint_ = now;
      stale_ = false;
    }
    return keys_;
  }
  void forget() { stale_ = true; }

 private:
  bool stale_ = true;
  std::array<SDL_Keycode, SDL_SCANCODE_SLASH + 1> fingerprint_{};
  std::vector<LayoutKey> keys_;
};

LayoutCache& layout_cache() {
  static LayoutCache cache;  // GUI thread only
  return cache;
}

}  // namespace

char us_symbol(int scancode) {
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return static_cast<char>('a' + (scancode - SDL_SCANCODE_A));
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return static_cast<char>('1' + (scancode - SDL_SCANCODE_1));
  switch (scancode) {
    case SDL_SCANCODE_0: return '0';
    case SDL_SCANCODE_MINUS: return '-';
    case SDL_SCANCODE_EQUALS: return '=';
    case SDL_SCANCODE_LEFTBRACKET: return '[';
    case SDL_SCANCODE_RIGHTBRACKET: return ']';
    case SDL_SCANCODE_BACKSLASH: return '\\';
    case SDL_SCANCODE_SEMICOLON: return ';';
    case SDL_SCANCODE_APOSTROPHE: return '\'';
    case SDL_SCANCODE_GRAVE: return '`';
    case SDL_SCANCODE_COMMA: return ',';
    case SDL_SCANCODE_PERIOD: return '.';
    case SDL_SCANCODE_SLASH: return '/';
    default: return 0;
  }
}

std::int32_t latin_symbol_of(std::int32_t symbol, std::span<const LayoutKey> keys, char us_position) {
  if (is_latin_symbol(symbol)) return 0;
  if (symbol > 0) {
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const LayoutKey& k) {
      return k.active == static_cast<char32_t>(symbol) && k.latin != 0;
    });
    if (key != keys.end()) return key->latin;
  }
  return is_latin_symbol(us_position) ? us_position : 0;
}

std::optional<char32_t> active_symbol_of_latin(char latin, std::span<const LayoutKey> keys) {
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const LayoutKey& k) { return k.latin == latin && k.active != 0; });
  if (key == keys.end()) return std::nullopt;
  return key->active;
}

void keyboard_layout_changed() { layout_cache().forget(); }

std::int32_t latin_symbol(SDL_Window* window, const SDL_Keysym& key) {
  // A special key (its code carries the scancode flag) is no character of any layout; a control
  // character (Return, Tab, Escape) is what it is in every layout.
  if (is_latin_symbol(key.sym) || key.sym < 0x20 || key.sym == 0x7f || (key.sym & SDLK_SCANCODE_MASK) != 0) return 0;
  return latin_symbol_of(key.sym, layout_cache().keys(window), us_symbol(key.scancode));
}

void map_text_editing_keys(SDL_Window* window, ImGuiIO& io) {
  static constexpr std::array<std::pair<ImGuiKey, char>, 6> editing_keys = {
      {{ImGuiKey_A, 'a'}, {ImGuiKey_C, 'c'}, {ImGuiKey_V, 'v'}, {ImGuiKey_X, 'x'}, {ImGuiKey_Y, 'y'}, {ImGuiKey_Z, 'z'}}};
  for (const auto& [key, letter] : editing_keys) {
    SDL_Scancode scancode = SDL_GetScancodeFromKey(letter);
    if (scancode == SDL_SCANCODE_UNKNOWN) {
      // No key types the letter in the active layout: the key that types it in its Latin layout.
      if (auto active = active_symbol_of_latin(letter, layout_cache().keys(window)))
        scancode = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(*active));
    }
    if (scancode == SDL_SCANCODE_UNKNOWN) scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (letter - 'a'));
    io.KeyMap[key] = scancode;
  }
}

}  // namespace brenlow
