// Closing the window and ending the process as people meet them: a window manager's close (Alt+F4, a task
// bar's close of a minimised window) with and without a tray icon on the panel, a start where no display
// can be reached, and a signal right after the start.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program_run.hpp"
#include "core/temp_dir.hpp"
#include "platform/bus_fixture.hpp"
#include "support/test_time.hpp"
#include "ui/window_manager.hpp"
#include "ui/x11_window.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ProgramRun;
using test::read_text;

using test::eventually;

// The program on a private X server with a window manager and a session bus of its own (with a tray
// host on it or not), the light theme and closing to the tray switched on.
class WindowClose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty());
    ASSERT_TRUE(manager_.ready()) << "openbox did not start";
    ASSERT_FALSE(bus_.address().empty());
    fs::create_directories(data_);
    // The light theme does not start the desktop-state monitor before the first close.
    std::ofstream(data_ / "settings.json") << R"({"theme": "Light", "auto_lock_minutes": 5, "close_to_tray": true,)"
                                           << R"( "auto_update": false, "tray_hint_shown": true})";
  }

  std::unique_ptr<ProgramRun> start(const std::string& name = "err") {
    return std::make_unique<ProgramRun>(std::vector<std::string>{},
                                        std::vector<std::string>{"DISPLAY=" + xvfb_.display(),
                                                                 "BRENLOW_DATA_DIR=" + data_.string(),
                                                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
                                        dir_.path() / (name + ".txt"));
  }

  // The program's window once the window manager shows it (0 when it does not).
  unsigned long shown_window(const ProgramRun& run) {
    return x_.find_window({.pid = run.pid(), .wm_class = "app.brenlow.Brenlow", .shown = true}).value_or(0);
  }

  void xdotool(const std::string& args) { test::run_output("DISPLAY=" + xvfb_.display() + " xdotool " + args); }

  bool listed(unsigned long window) {
    const auto clients = manager_.client_list();
    return std::find(clients.begin(), clients.end(), window) != clients.end();
  }

  std::string err(const std::string& name = "err") { return read_text(dir_.path() / (name + ".txt")); }

  test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  test::Xvfb xvfb_{"800x800x24"};
  test::WindowManager manager_{xvfb_.display()};
  test::X11Client x_{xvfb_.display()};
  test::PrivateBus bus_;
};

// Alt+F4 on the sign-in screen while no tray host shows the program's icon: the program ends, since
// hiding the window would leave nothing on the screen to bring it back.
TEST_F(WindowClose, AltF4EndsTheProgramWhenNoTrayHostShowsItsIcon) {
  struct Row {
    const char* name;
    std::vector<std::string> watcher;  // none: no tray host on the bus
  };
  const Row rows[] = {
      {"no tray host", {}},
      {"a tray host that never takes the icon", {"refuse-all"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<test::FakeService> watcher;
    if (!row.watcher.empty()) {
      watcher.emplace(bus_, "fake_watcher.py", row.watcher);
      ASSERT_TRUE(watcher->ready());
    }
    auto run = start();
    const unsigned long window = shown_window(*run);
    ASSERT_NE(window, 0u) << err();
    // The tray thread has made its icon and offered it to the host, which said no.
    if (watcher) ASSERT_TRUE(watcher->read_line().value_or("").starts_with("refused ")) << err();
    ASSERT_TRUE(x_.focus(static_cast<xcb_window_t>(window)));
    xdotool("key alt+F4");
    EXPECT_EQ(run->wait_exit(10s), 0) << "the program went on without a window or an icon\n" << err();
  }
}

// A minimised window closed from the task bar while its icon is in the tray: the window is withdrawn (no
// longer minimised, gone from the window manager's list), as a shown window closed the same way is, and
// the next start brings it back.
TEST_F(WindowClose, ClosingAMinimisedWindowHiddenToTheTrayWithdrawsIt) {
  test::FakeService watcher(bus_, "fake_watcher.py");
  ASSERT_TRUE(watcher.ready());
  auto run = start();
  const unsigned long window = shown_window(*run);
  ASSERT_NE(window, 0u) << err();
  ASSERT_TRUE(watcher.read_line().value_or("").starts_with("registered ")) << "the icon is on the panel";
  ASSERT_TRUE(eventually([&] { return listed(window); }, 15s));

  xdotool("windowminimize --sync " + std::to_string(window));
  ASSERT_TRUE(eventually([&] { return manager_.wm_state(window) == "Iconic"; }, 15s));
  x_.request_close_through_manager(static_cast<xcb_window_t>(window));

  EXPECT_TRUE(eventually([&] { return !listed(window) && manager_.wm_state(window) != "Iconic"; }, 10s))
      << "still listed: " << listed(window) << ", state " << manager_.wm_state(window);
  EXPECT_TRUE(run->running()) << "hidden to the tray, not ended";

  auto second = start("second");
  EXPECT_EQ(second->wait_exit(10s), 0) << err("second");
  EXPECT_TRUE(eventually([&] { return listed(window) && manager_.wm_state(window) == "Normal"; }, 15s))
      << "the next start shows the window again";
}

// A start where no display can be reached fails at once with one line, and leaves nothing that answers
// later starts: each of them fails the same way instead of handing its start to an invisible program.
TEST(StartWithoutDisplay, SaysSoOnOneLineAndEndsWithFailure) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  struct Row {
    const char* name;
    std::vector<std::string> env;
  };
  const Row rows[] = {
      {"neither DISPLAY nor WAYLAND_DISPLAY", {}},
      {"a DISPLAY nobody serves", {"DISPLAY=:4711"}},
      {"a WAYLAND_DISPLAY nobody serves",
       {"WAYLAND_DISPLAY=brenlow-test-no-such-wayland", "XDG_RUNTIME_DIR=" + dir.path().string()}},
  };
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X4711"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* attempt : {"first", "second"}) {
      SCOPED_TRACE(attempt);
      std::vector<std::string> env = row.env;
      env.push_back("BRENLOW_DATA_DIR=" + data.string());
      ProgramRun run({}, env, dir.path() / "err.txt");
      EXPECT_EQ(run.wait_exit(15s), 1);
      const std::string err = read_text(dir.path() / "err.txt");
      EXPECT_TRUE(err.starts_with("Error: ")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

// SIGTERM while the program is still starting (it has just taken its data directory) ends it as SIGTERM
// ends it later: with success, not killed by the signal.
TEST(StartupSignal, SigtermWhileStartingEndsWithSuccess) {
  test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove(data / "primary.lock");
    ProgramRun run({}, {"DISPLAY=" + xvfb.display(), "BRENLOW_DATA_DIR=" + data.string()}, dir.path() / "err.txt");
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "primary.lock"); }, 10s, 1ms));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(10s), 0) << read_text(dir.path() / "err.txt");
  }
}

}  // namespace
}  // namespace brenlow
