#pragma once

#include <SDL.h>

#include <vector>

#include "app/keyboard_layout.hpp"

// What the window asks of the X11 server itself, on SDL's own connection, where SDL has no call for it.
// Every function does nothing (or answers nothing) on another window system.
namespace brenlow {

// Tells the window manager to let the window go (ICCCM's withdrawal: the unmap it would not see for a
// window that is already unmapped, such as a minimised one), so that it leaves the task bar.
void withdraw_from_window_manager(SDL_Window* window);

// Every key of the keyboard with its symbols in the active layout and in its first Latin layout (see
// LayoutKey); empty where the window system does not say.
[[nodiscard]] std::vector<LayoutKey> keyboard_layout_keys(SDL_Window* window);

}  // namespace brenlow
