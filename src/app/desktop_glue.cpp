#include "app/desktop_glue.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "platform/linux/tray.hpp"

namespace brenlow {

void start_tray_thread(const SharedStateHandle& shared, const WakeUi& wake, const TrayFlag& available,
                       TrayLaunch launch) {
  available->store(false);
  // The thread looks for the indicator library itself: opening it loads GTK, which the window's start
  // need not wait for.
  TrayStart start{.icon_png = launch.icon_png, .args = std::move(launch.args), .handlers = {}};
  start.handlers.menu_event = [shared, wake](std::string_view id) { on_tray_menu_event(shared, wake, id); };
  start.handlers.icon_left_click = [shared, wake] {
    on_tray_icon_event(shared, wake, TrayIconEvent{.button = TrayIconEvent::Button::Left, .released = true});
  };
  // The flag is kept through its own handle, so a tray that changes after the App is gone is harmless.
  start.handlers.registered = [available, wake](bool shown) {
    available->store(shown);
    if (wake) wake();
  };
  start.handlers.unavailable = [available, wake] {
    available->store(false);
    if (wake) wake();
  };
  try {
    std::thread([start = std::move(start)]() mutable { tray_thread(std::move(start)); }).detach();
  } catch (const std::system_error&) {
    // No tray: closing the window ends the program.
  }
}

}  // namespace brenlow
