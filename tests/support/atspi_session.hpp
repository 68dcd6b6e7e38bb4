#pragma once
// A private desktop for tests that drive a window through its accessibility tree: Xvfb, a session bus
// and the accessibility bus launcher (which starts the accessibility bus), all stopped by their pids;
// ready() once the accessibility registry runs on that bus. The AT-SPI client is
// tests/support/atspi_driver.py, run with /usr/bin/python3.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/bus_fixture.hpp"
#include "support/test_time.hpp"
#include "ui/xvfb.hpp"

namespace brenlow::test {

class AtspiSession {
 public:
  explicit AtspiSession(const std::string& screen = "640x800x24") : xvfb_(screen) {
    if (xvfb_.display().empty() || bus_.address().empty()) return;
    // Through a shell that becomes the launcher, to keep the buses' notices off the test's output.
    launcher_ = ChildProcess({"/bin/sh", "-c", "exec /usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null"},
                             env());
    // The launcher owns org.a11y.Bus once the accessibility bus runs.
    std::string a11y_bus;
    eventually([&] { return !(a11y_bus = accessibility_bus()).empty(); }, std::chrono::seconds(10),
               std::chrono::milliseconds(50));
    ready_ = !a11y_bus.empty() && registry_started(a11y_bus);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& display() const { return xvfb_.display(); }
  [[nodiscard]] const PrivateBus& bus() const { return bus_; }

  // The environment of a process on this desktop: its display and session bus, the accessibility
  // bridge allowed, and more variables replaced.
  [[nodiscard]] std::vector<std::string> env(std::map<std::string, std::optional<std::string>> more = {}) const {
    more.emplace("DISPLAY", xvfb_.display());
    more.emplace("WAYLAND_DISPLAY", std::nullopt);
    more.emplace("NO_AT_BRIDGE", std::nullopt);
    more.emplace("AT_SPI_BUS_ADDRESS", std::nullopt);
    return bus_.env(std::move(more));
  }

 private:
  // The registry is activated on demand on the accessibility bus: started here and waited for, so that
  // neither the window's bridge nor a driver's first query comes before it.
  static bool registry_started(const std::string& a11y_bus) {
    if (GVariant* started = call_on_bus(a11y_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "StartServiceByName", g_variant_new("(su)", "org.a11y.atspi.Registry", 0u),
                                        G_VARIANT_TYPE("(u)"))) {
      g_variant_unref(started);
    }
    return eventually([&] { return registry_running(a11y_bus); }, std::chrono::seconds(20), std::chrono::milliseconds(50));
  }

 public:
  // The accessibility registry owns its name on the accessibility bus at `a11y_bus`.
  static bool registry_running(const std::string& a11y_bus) {
    GVariant* reply = call_on_bus(a11y_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"), G_VARIANT_TYPE("(b)"));
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has != FALSE;
  }

  // The address of the accessibility bus (empty before it runs).
  [[nodiscard]] std::string accessibility_bus() const {
    GVariant* reply = call_on_bus(bus_.address(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"));
    if (reply == nullptr) return {};
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string address = text != nullptr ? text : "";
    g_variant_unref(reply);
    return address;
  }

 private:
  Xvfb xvfb_;
  PrivateBus bus_;
  ChildProcess launcher_;
  bool ready_ = false;
};

// What one run of the driver printed: its exit status (0 done, 1 not found in time, 2 failed) and its
// JSON output (null when it printed none).
struct DriverResult {
  int status = -1;
  nlohmann::json value;
};

inline std::string atspi_driver_path() { return std::string(BRENLOW_SOURCE_DIR) + "/tests/support/atspi_driver.py"; }

// Runs the driver with these arguments on the session (it has time limits of its own on every call).
inline DriverResult run_atspi_driver(const AtspiSession& session, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", atspi_driver_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess driver(argv, session.env());
  auto [out, status] = driver.finish();
  DriverResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The command's answer is its last line.
  std::string last;
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t to = std::min(out.find('\n', from), out.size());
    if (to > from) last = out.substr(from, to - from);
    from = to + 1;
  }
  result.value = nlohmann::json::parse(last, nullptr, false);
  if (result.value.is_discarded()) result.value = nullptr;
  return result;
}

// A pattern of the driver (see atspi_driver.py) for names that start with `text`.
inline std::string starting_with(const std::string& text) {
  return "re:^" + std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Presses a key (through `press`) until the widget of `role` and `name` ("re:" and a pattern, or the
// whole name) has the keyboard focus, at most `presses` times. After each press it waits until the focus
// has moved before it looks: keys faster than the window's frames would walk past the widget.
template <class Press>
::testing::AssertionResult press_until_focused(const AtspiSession& session, Press press, const std::string& role,
                                               const std::string& name, int presses = 20) {
  const auto focused = [&] { return run_atspi_driver(session, {"focused", "--wait", "5"}).value; };
  const auto matches = [&](const nlohmann::json& node) {
    if (!node.is_object() || node.value("role", "") != role) return false;
    const std::string seen = node.value("name", "");
    return name.starts_with("re:") ? std::regex_search(seen, std::regex(name.substr(3))) : seen == name;
  };
  const auto path = [](const nlohmann::json& node) { return node.is_object() ? node.value("path", "") : ""; };
  nlohmann::json now = focused();
  for (int i = 0; i < presses && !matches(now); ++i) {
    const std::string before = path(now);
    press();
    eventually([&] { return path(now = focused()) != before; }, std::chrono::seconds(10), std::chrono::milliseconds(50));
  }
  if (matches(now)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << role << " " << name << " never took the focus; it is on " << now.dump();
}

// A driver that listens for events: ready() once it registered; then one JSON event per line.
class AtspiListener {
 public:
  AtspiListener(const AtspiSession& session, const std::string& events, std::chrono::seconds timeout,
                const std::string& app = "Brenlow")
      : process_({"/usr/bin/python3", atspi_driver_path(), "listen", "--app", app, "--events", events, "--timeout",
                  std::to_string(timeout.count())},
                 session.env()) {
    if (auto line = process_.read_line(std::chrono::seconds(20))) {
      const auto value = nlohmann::json::parse(*line, nullptr, false);
      ready_ = !value.is_discarded() && value.value("ready", false);
    }
  }
  [[nodiscard]] bool ready() const { return ready_; }

  // The next event, or null when none came within `limit`.
  nlohmann::json next(std::chrono::milliseconds limit) {
    const auto line = process_.read_line(limit);
    if (!line) return nullptr;
    const auto value = nlohmann::json::parse(*line, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
  }

  // Events until one satisfies `match` (returned) or `limit` passes (null); the others are kept in `seen`.
  template <class Match>
  nlohmann::json wait_for(Match match, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      nlohmann::json event = next(left);
      if (event.is_null()) return nullptr;
      if (match(event)) return event;
      seen.push_back(std::move(event));
    }
  }

  std::vector<nlohmann::json> seen;

 private:
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace brenlow::test
