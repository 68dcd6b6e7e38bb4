#pragma once
// The tray icon with its menu ("Abrir o Brenlow", "Bloquear", "Sair do Brenlow") on the thread
// "brenlow-tray": GTK 3 and the indicator library, which is opened at run time.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// The indicator libraries, in the order they are tried.
inline constexpr std::array<const char*, 4> indicator_library_names = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so", "libappindicator3.so"};

// Whether one of the indicator libraries opens (with lazy binding); the first that opens is closed again.
[[nodiscard]] bool indicator_library_present();

// What the tray reports. Each runs on the tray thread.
struct TrayHandlers {
    std::function<void(std::string_view id)> menu_event;  // "open", "lock" or "quit"
    std::function<void()> icon_left_click;                // a left click released on the icon (the indicator
                                                          // library reports none; kept for toolkits that do)
    std::function<void()> unavailable;                    // the tray ended, or never showed its icon
};

// What the tray thread is given.
struct TrayStart {
    std::span<const std::uint8_t> icon_png;  // the program's icon; shown at 32 x 32 pixels
    std::vector<std::string> args;           // the process's command line, for GTK
    TrayHandlers handlers;
};

// The body of the thread "brenlow-tray": initialises GTK on this thread, builds the menu and the icon and
// runs GTK's main loop for the rest of the process. When the indicator library, GTK (no display), the
// image or the icon fail, it calls `unavailable` and returns; it does the same should the loop ever end.
void tray_thread(TrayStart start);

}  // namespace brenlow
