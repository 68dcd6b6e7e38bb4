#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

// Facts of the desktop session, published by the session-bus monitor thread and read by the GUI
// thread without waiting.
namespace brenlow {

// `idle_ms` when the desktop reports no idle time.
inline constexpr std::uint64_t idle_unknown = std::numeric_limits<std::uint64_t>::max();

// The process-wide desktop values, each an atomic of its own.
struct DesktopState {
  std::atomic<std::uint8_t> screensaver_active{0};   // 1 while a screensaver reports itself active
  std::atomic<std::uint64_t> idle_ms{idle_unknown};  // desktop idle time, or idle_unknown
  std::atomic<std::uint8_t> color_scheme{0};         // 0 none or unknown, 1 prefer dark, 2 prefer light
  std::atomic<std::uint8_t> tray_watcher{0};         // 0 not probed, 1 a tray host is present, 2 absent
};

// The one DesktopState of the process, holding its starting values until the monitor writes them.
[[nodiscard]] DesktopState& desktop_state();

// Starts the session-bus monitor (the detached thread "brenlow-dbus") once per process; later calls,
// also after a failed start, return at once. Concurrent first calls wait until one of them has started
// it. Call it right before reading a value.
void start_dbus_thread_once();

}  // namespace brenlow
