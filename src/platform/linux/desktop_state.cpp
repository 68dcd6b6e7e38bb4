#include "platform/linux/desktop_state.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/linux/dbus_monitor.hpp"

namespace brenlow {

DesktopState& desktop_state() {
  // Never destroyed: the detached monitor may still write while the process exits.
  static DesktopState* state = new DesktopState();
  return *state;
}

void start_dbus_thread_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread monitor([] {
        pthread_setname_np(pthread_self(), "brenlow-dbus");
        dbus_monitor_thread();
      });
      monitor.detach();
    } catch (const std::system_error&) {
      // No monitor: every value keeps its starting value, and no later call tries again.
    }
  });
}

}  // namespace brenlow
