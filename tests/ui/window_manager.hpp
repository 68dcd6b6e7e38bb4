#pragma once
// A window manager (openbox) on a test's X server, and what it says about the windows it manages, read
// as a person's tools read it: xprop on the root window's client list and on a window's WM_STATE.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus_fixture.hpp"
#include "support/test_time.hpp"
#include "ui/xvfb.hpp"

namespace brenlow::test {

class WindowManager {
 public:
  // Starts openbox on `display` and waits until it manages the screen (it names itself on the root window).
  explicit WindowManager(const std::string& display)
      : display_(display),
        process_({"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"},
                 environment_with({{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}})) {
    ready_ = eventually([&] { return root_property("_NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos; },
                        std::chrono::seconds(10), std::chrono::milliseconds(50));
  }

  [[nodiscard]] bool ready() const { return ready_; }

  // The windows the manager lists as its clients (_NET_CLIENT_LIST), as decimal ids.
  [[nodiscard]] std::vector<unsigned long> client_list() const {
    std::vector<unsigned long> ids;
    const std::string text = root_property("_NET_CLIENT_LIST");
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) return ids;
    std::istringstream rest(text.substr(hash + 1));
    std::string word;
    while (rest >> word) {
      if (!word.empty() && word.back() == ',') word.pop_back();
      ids.push_back(std::strtoul(word.c_str(), nullptr, 0));
    }
    return ids;
  }

  // The window's WM_STATE as the manager set it ("Normal", "Iconic", "Withdrawn"), empty when it has none.
  [[nodiscard]] std::string wm_state(unsigned long window) const {
    const std::string text = run_output("DISPLAY=" + display_ + " xprop -id " + std::to_string(window) + " WM_STATE 2>/dev/null");
    const std::string key = "window state: ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    std::string state = text.substr(at + key.size());
    return state.substr(0, state.find_first_of("\n \t"));
  }

 private:
  [[nodiscard]] std::string root_property(const std::string& name) const {
    return run_output("DISPLAY=" + display_ + " xprop -root " + name + " 2>/dev/null");
  }

  std::string display_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace brenlow::test
