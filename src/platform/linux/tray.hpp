#pragma once
// The tray icon with its menu ("Abrir o Brenlow", "Bloquear", "Sair do Brenlow") on the thread
// "brenlow-tray": GTK 3 and the indicator library, both opened at run time on that thread.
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
// Opening it loads GTK's whole library tree into the process.
[[nodiscard]] bool indicator_library_present();

// What the tray reports. Each runs on the tray thread.
struct TrayHandlers {
    std::function<void(std::string_view id)> menu_event;  // "open", "lock" or "quit"
    std::function<void()> icon_left_click;                // a left click released on the icon (the indicator
                                                          // library reports none; kept for toolkits that do)
    std::function<void()> absent;                         // no indicator library: the thread ends at once
    std::function<void()> shown;                          // the icon is in place and its menu attached
    std::function<void(bool)> registered;                 // the icon entered (true) or left (false) a tray
                                                          // host; only a registered icon is seen on the panel
    std::function<void()> unavailable;                    // the tray ended, or never showed its icon
};

// The tray image embedded in the program: a PNG of 32 x 32 RGBA pixels, drawn for that size (the 256-pixel
// application icon scaled down would blur its lock).
[[nodiscard]] std::span<const std::uint8_t> tray_image();

// What the tray thread is given.
struct TrayStart {
    std::span<const std::uint8_t> icon_png = tray_image();  // shown as it is
    std::vector<std::string> args;           // the process's command line, for GTK
    TrayHandlers handlers;
    std::span<const char* const> indicator_libraries = indicator_library_names;  // tried in order
};

// The body of the tray's thread: opens the indicator library and, when there is none, calls `absent` and
// returns at once. Otherwise it names the thread "brenlow-tray", opens GTK, initialises it on
// this thread, builds the menu and the icon, calls `shown` and runs GTK's main loop for the rest of the
// process, calling `registered` whenever a tray host takes or drops the icon. When GTK (or no display), the image or the icon fail, it calls `unavailable` and returns; it does
// the same should the loop ever end.
void tray_thread(TrayStart start);

}  // namespace brenlow
