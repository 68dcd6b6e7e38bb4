#pragma once
// The cases of the tests that a key moving the current row of a long codes list brings that row into
// view: how the keyboard stands before the key, the key, and where the list starts so that the row the
// key reaches lies out of view.
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

namespace brenlow::test {

// How the keyboard stands when a key moves the current row.
struct KeyboardBefore {
  const char* name;
  bool click;   // a click on a row made it current, and the pointer then left the list
  bool search;  // Ctrl+F gave the search field the keyboard
  bool escape;  // then Escape
  friend void PrintTo(const KeyboardBefore& b, std::ostream* out) { *out << b.name; }
};

// A key that moves the current row.
struct MovingKey {
  const char* name;
  SDL_Scancode scancode;
  const char* keys;       // xdotool's name of the key
  bool past_view;         // pressed until the current row is one that was out of view
  bool from_end_current;  // the list starts scrolled to its end when a row is current, else at its top
  bool from_end_none;     // the same when no row is current
  friend void PrintTo(const MovingKey& k, std::ostream* out) { *out << k.name; }
};

inline constexpr KeyboardBefore keyboard_before[] = {
    {"fresh", false, false, false},
    {"after_a_click", true, false, false},
    {"after_a_click_and_Escape", true, false, true},
    {"after_Escape", false, false, true},
    {"the_search_field_after_Escape", false, true, true},
};

inline constexpr MovingKey moving_keys[] = {
    {"End", SDL_SCANCODE_END, "End", false, false, false},
    {"Home", SDL_SCANCODE_HOME, "Home", false, true, true},
    {"PageDown", SDL_SCANCODE_PAGEDOWN, "Page_Down", false, false, true},
    {"PageUp", SDL_SCANCODE_PAGEUP, "Page_Up", false, true, true},
    {"Down_past_the_view", SDL_SCANCODE_DOWN, "Down", true, false, false},
};

using RowMoveCase = std::tuple<KeyboardBefore, MovingKey>;

// Every way the keyboard may stand with every key.
inline auto every_row_move() {
  return ::testing::Combine(::testing::ValuesIn(keyboard_before), ::testing::ValuesIn(moving_keys));
}

inline std::string row_move_name(const ::testing::TestParamInfo<RowMoveCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// The list starts scrolled to its end (else at its top) for this case: a click leaves a row current,
// Escape clears it.
inline bool starts_at_the_end(const KeyboardBefore& before, const MovingKey& key) {
  return before.click && !before.escape ? key.from_end_current : key.from_end_none;
}

}  // namespace brenlow::test
