#include "app/window_x11.hpp"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace brenlow {
namespace {

// The window's X11 display and window, when it runs on X11.
bool x11_handles(SDL_Window* window, Display*& display, Window& xwindow) {
  SDL_SysWMinfo info;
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
  XWithdrawWindow(display, xwindow, DefaultScreen(display));
  XFlush(display);
}

}  // namespace brenlow
