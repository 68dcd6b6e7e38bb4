#include "platform/linux/desktop_state.hpp"

namespace brenlow {

DesktopState& desktop_state() {
  static DesktopState state;
  return state;
}

// The session-bus monitor arrives with the desktop services; until then no thread starts and every
// value keeps its starting value (unknown idle time, no screensaver, no colour preference, tray host
// not probed).
void start_dbus_thread_once() {}

}  // namespace brenlow
