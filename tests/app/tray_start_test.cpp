// The application object's tray: started from build_app, and given up when its icon cannot be shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "core/temp_dir.hpp"
#include "platform/linux/tray.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Without a display GTK cannot start on the tray thread: no icon is ever shown, so the flag stays clear
// and closing the window quits instead of hiding it with nothing to bring it back; the thread's end
// wakes the window.
TEST(TrayStart, ATrayWithoutADisplayClearsTheFlagAndWakesTheWindow) {
  test::TempDir dir;
  ::setenv("BRENLOW_DATA_DIR", dir.path().c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const bool library = indicator_library_present();
  static const std::uint8_t not_an_image[] = {0x89, 'P', 'N', 'G'};
  auto wakes = std::make_shared<std::atomic<int>>(0);
  AppStart start;
  start.tray = TrayLaunch{.icon_png = not_an_image, .args = {"brenlow"}};
  App app = build_app(std::move(start), [wakes] { ++*wakes; });
  ASSERT_TRUE(app.tray_available);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (library && wakes->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(app.tray_available->load());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(app.tray_available->load());
  // No indicator library: no tray thread, so nothing wakes the window either.
  EXPECT_EQ(wakes->load() >= 1, library);
}

}  // namespace
}  // namespace brenlow
