// What handing frames to the accessibility bridge costs with a list of many code rows, on the GUI
// thread (publish) and on the bridge's own thread (applying the changes to the ATK tree), with no screen
// reader listening. Needs an accessibility bus: run it through bench/a11y_bridge_bench.sh.
// Usage: bench_app_a11y_bridge_bench [rows, default 1000]
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/accessibility_bridge.hpp"
#include "platform/linux/runtime.hpp"

namespace {

using namespace brenlow;
using Clock = std::chrono::steady_clock;

// CPU time of the bridge's thread so far, in nanoseconds (the scheduler's own account).
long long bridge_thread_ns() {
  long long ns = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm == "brenlow-a11y") std::ifstream(base + "/schedstat") >> ns;
  }
  ::closedir(dir);
  return ns;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A codes screen's records: the search field, the list and `rows` rows (every 20th when filtered), whose
// spoken text carries the current code of generation `code`.
AccessibleFrame codes_frame(int rows, bool filtered, int code) {
  namespace s = accessible_state;
  AccessibleFrame f;
  const auto node = [&f](std::uint32_t id, std::uint32_t parent, AccessibleRole role, std::string name,
                         std::uint32_t states, float y) {
    AccessibleNode n;
    n.id = id;
    n.parent = parent;
    n.role = role;
    n.name = std::move(name);
    n.states = states;
    n.x = 0;
    n.y = y;
    n.width = 460;
    n.height = 62;
    f.nodes.push_back(std::move(n));
  };
  node(1, 0, AccessibleRole::Entry, "Buscar", s::enabled | s::showing | s::editable | s::focusable, 10);
  node(2, 0, AccessibleRole::List, "Códigos", s::enabled | s::showing, 60);
  for (int i = 0; i < rows; ++i) {
    if (filtered && i % 20 != 0) continue;
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "%03d %03d", (i * 7 + code) % 1000, (i * 13 + code) % 1000);
    node(static_cast<std::uint32_t>(100 + i), 2, AccessibleRole::ListItem,
         "Banco " + std::to_string(i) + " (pessoa" + std::to_string(i) + "@example.com): " + code_text +
             ". Clique para copiar.",
         s::enabled | s::focusable | (i < 10 ? s::showing : 0u), 60.0f + 62.0f * static_cast<float>(i));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  silence_library_logs();
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000;
  const long base_rss = rss_kb();
  AccessibilityBridge bridge = AccessibilityBridge::start();
  if (!bridge.wait_ready()) {
    std::fprintf(stderr, "no accessibility bus: run through bench/a11y_bridge_bench.sh\n");
    return 1;
  }
  const long bridge_rss = rss_kb();
  const AccessibleWindow window{.x = 0, .y = 0, .width = 460, .height = 700, .shown = true, .active = false};

  const auto measure = [&](const char* what, int frames, auto make) {
    double publish_us = 0;
    const long long cpu_before = bridge_thread_ns();
    for (int i = 0; i < frames; ++i) {
      AccessibleFrame frame = make(i);
      const auto t0 = Clock::now();
      bridge.publish(std::move(frame), window);
      publish_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a frame's time: each one is applied
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double bridge_ms = static_cast<double>(bridge_thread_ns() - cpu_before) / 1e6 / frames;
    std::printf("%-40s publish %8.1f us/frame   bridge thread %6.2f ms/frame\n", what, publish_us / frames, bridge_ms);
  };

  std::printf("%d rows; bridge started: +%ld kB resident\n", rows, bridge_rss - base_rss);
  measure("first frame (every object created)", 1, [&](int) { return codes_frame(rows, false, 0); });
  std::printf("%-40s %ld kB resident with the tree (bridge included)\n", "", rss_kb() - base_rss);
  measure("unchanged frames", 200, [&](int) { return codes_frame(rows, false, 0); });
  measure("every code changes (a new period)", 20, [&](int i) { return codes_frame(rows, false, i + 1); });
  measure("search narrows to 1/20 and widens", 20, [&](int i) { return codes_frame(rows, i % 2 == 0, 0); });
  return 0;
}
