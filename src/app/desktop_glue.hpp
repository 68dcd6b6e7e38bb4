#pragma once
// The desktop services as the application object starts them: the tray thread "brenlow-tray".
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/shared_state.hpp"

namespace brenlow {

// Whether a tray icon can bring the window back: set by the GUI thread when the tray thread starts,
// cleared by the tray thread when there is no indicator library or its icon cannot be shown or goes away.
using TrayFlag = std::shared_ptr<std::atomic<bool>>;

// What start-up gives the tray: the program's icon and the process's command line (for GTK).
struct TrayLaunch {
  std::span<const std::uint8_t> icon_png;
  std::vector<std::string> args;
};

// Starts the detached tray thread, which probes for an indicator library and, when one opens, becomes
// "brenlow-tray" and runs the tray: its menu raises the request flags in `shared` (then `wake`), a left
// click on the icon raises the show request, and a tray that ends or never shows clears `available` and
// wakes the GUI. Without an indicator library the thread clears `available` and ends at once, waking
// nothing. `available` is true on return exactly when the thread was started.
void start_tray_thread(const SharedStateHandle& shared, const WakeUi& wake, const TrayFlag& available,
                       TrayLaunch launch);

}  // namespace brenlow
