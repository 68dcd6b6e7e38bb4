#pragma once
// The session-bus monitor: idle time, screensaver, colour-scheme preference and tray host, asked of the
// desktop's services in endless cycles and published in DesktopState.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/desktop_state.hpp"
#include "platform/linux/runtime.hpp"

namespace brenlow {

// How the monitor runs. The defaults are the program's.
struct MonitorOptions {
    std::optional<std::string> bus_address;      // empty: the session bus
    std::chrono::milliseconds call_limit{2000};  // per method call, from the moment it is sent
    std::chrono::milliseconds pause{3000};       // between the end of one cycle and the next
    std::function<bool()> keep_going;            // asked after each cycle; empty: for ever
};

// One cycle on a connection: asks each service in turn and stores each value as soon as it is known
// (idle time or idle_unknown; the first screensaver that answers, else 0; the colour scheme 0/1/2; the
// tray host 1 present or 2 absent). A call without a reply within the limit counts as failed.
void run_monitor_cycle(GDBusConnection* connection, DesktopState& state, std::chrono::milliseconds call_limit);

// Connects and runs cycles with a pause between them until `keep_going` says stop; returns at once,
// leaving the state as it is, when the bus cannot be reached.
void monitor_desktop_state(GlibRuntime& runtime, DesktopState& state, const MonitorOptions& options = {});

// The body of the thread "brenlow-dbus": monitor_desktop_state for the process's DesktopState on a
// fresh runtime.
void dbus_monitor_thread();

}  // namespace brenlow
