#pragma once
// The desktop services as the application object starts them: the tray thread "brenlow-tray".
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/shared_state.hpp"
#include "platform/linux/tray.hpp"

namespace brenlow {

// Whether a tray icon can bring the window back: set by the tray thread while a tray host shows its icon
// (the icon registered with it), cleared when the host drops it or the tray ends. A tray thread that runs
// without any host to show its icon leaves it clear: hiding the window then would leave nothing to bring
// it back.
using TrayFlag = std::shared_ptr<std::atomic<bool>>;

// What start-up gives the tray: its image and the process's command line (for GTK).
struct TrayLaunch {
  std::span<const std::uint8_t> icon_png = tray_image();
  std::vector<std::string> args;
};

// Starts the detached tray thread, which probes for an indicator library and, when one opens, becomes
// "brenlow-tray" and runs the tray: its menu raises the request flags in `shared` (then `wake`), a left
// click on the icon raises the show request, and `available` follows whether a tray host shows the icon
// (waking the GUI at each change, and when the tray ends). Without an indicator library the thread ends at
// once, waking nothing.
// `available` is false on return.
void start_tray_thread(const SharedStateHandle& shared, const WakeUi& wake, const TrayFlag& available,
                       TrayLaunch launch);

}  // namespace brenlow
