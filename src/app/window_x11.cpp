/*
 * Reaches past SDL to the X11 server on SDL's own display connection: a shared helper takes the
 * display and window from SDL's window-manager info, and each public call returns early (doing
 * nothing or giving an empty list) when the window is not on X11.
 */
#include "app/window_x11.hpp"

#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

namespace brenlow {
namespace {

// The window's X11 display and window, when it runs on X11.
bool x11_handles(SDL_Window* window, Display*& display, Window& xwindow) {
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo needs the caller's SDL version filled in first.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
  display = info.info.x11.display;
  xwindow = info.info.x11.window;
  return display != nullptr;
}

}  // namespace

void withdraw_from_window_manager(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!x11_handles(window, display, xwindow)) return;
  // XFlush sends the buffered request now instead of on SDL's next use of the connection.
  XWithdrawWindow(display, xwindow, DefaultScreen(display));
  XFlush(display);
}

std::vector<LayoutKey> keyboard_layout_keys(SDL_Window* window) {
  std::vector<LayoutKey> keys;
  Display* display = nullptr;
  Window xwindow = 0;
  if (!x11_handles(window, display, xwindow)) return keys;
  XkbStateRec state;
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return keys;
  int first = 0, last = 0;
  XDisplayKeycodes(display, &first, &last);
  for (int code = first; code <= last; ++code) {
    const auto keycode = static_cast<KeyCode>(code);
    LayoutKey key;
    // The level-0 symbol in the group that XkbGetState reports as active, as UTF-32.
    key.active = xkb_keysym_to_utf32(XkbKeycodeToKeysym(display, keycode, state.group, 0));
    // The groups in their configured order; a key has at most four.
    for (int group = 0; group < XkbNumKbdGroups && key.latin == 0; ++group) {
      const KeySym symbol = XkbKeycodeToKeysym(display, keycode, group, 0);
      if (is_latin_symbol(static_cast<std::int64_t>(symbol))) key.latin = static_cast<char>(symbol);
    }
    // Keys with neither an active nor a Latin symbol are left out.
    if (key.active != 0 || key.latin != 0) keys.push_back(key);
  }
  return keys;
}

}  // namespace brenlow
