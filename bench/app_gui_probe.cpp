// Measures the program's window under an X server (run by bench/gui_bench.sh): time to the first
// mapped window and to the first presented frame, resident memory after start, and CPU while idle
// hidden, shown without focus and shown with focus.
//
// Usage: bench_app_gui_probe <path to brenlow> [idle seconds, default 30]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The environment handed to `posix_spawn`, so each child inherits the `BRENLOW_DATA_DIR` that
// `spawn` has just set in this process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns one spawned program: the destructor sends SIGTERM and reaps it, so every early return in
// `main` still ends the child. A pid of -1 means no child, which makes `stop` safe to call twice.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// `argv` points into `argv_s`, so both must live until `posix_spawn` returns; the program path is
// also argv[0].
void spawn(Child& child, const std::string& program, const std::vector<std::string>& args, const std::string& data_dir) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("BRENLOW_DATA_DIR", data_dir.c_str(), 1);
  // On failure the pid is reset to -1, so `Child::stop` then does nothing.
  if (::posix_spawn(&child.pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) child.pid = -1;
}

// Total CPU time of the process (all its threads), user plus system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
  // after the last ')'; +2 skips ") ".
  const auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14); threads count too.
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  // Ticks become seconds, e.g. 300 ticks at 100 ticks per second give 3.0 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  // -1 when no VmRSS line was read, as when the process is gone.
  return -1;
}

// One X connection that watches the root window; the whole probe exits when no display can be
// opened.
struct X {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  X() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      std::fprintf(stderr, "no X display\n");
      std::exit(1);
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Substructure notifications on the root deliver the map events of top-level windows.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }
  ~X() { xcb_disconnect(c); }

  // The first top-level window mapped after now, or 0 after the limit.
  xcb_window_t wait_map(Clock::time_point limit) {
    while (Clock::now() < limit) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c);
      // Polling rather than blocking lets the loop check `limit` between events.
      if (!ev) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      xcb_window_t w = 0;
      // Masking with 0x7f clears the flag of events sent by another client, so those count as map
      // events too.
      if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) w = reinterpret_cast<xcb_map_notify_event_t*>(ev)->window;
      std::free(ev);
      if (w) return w;
    }
    return 0;
  }

  // True once the badge's accent colour shows anywhere on the screen.
  bool accent_visible() {
    // Grabs the 640×800 area at the screen's origin, read as 32-bit pixels.
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 640, 800, ~0u), nullptr);
    if (!img) return false;
    const uint8_t* p = xcb_get_image_data(img);
    const int n = xcb_get_image_data_length(img);
    int hits = 0;
    for (int i = 0; i + 3 < n; i += 4) {  // B, G, R, pad
      if (std::abs(p[i + 2] - 245) < 30 && std::abs(p[i + 1] - 165) < 30 && std::abs(p[i] - 36) < 30) ++hits;
    }
    std::free(img);
    // More than 20 matching pixels are needed, so a few stray pixels near the colour do not count.
    return hits > 20;
  }

  void focus(xcb_window_t w) {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
};

// `v` must not be empty; with an even count the upper middle is taken, e.g. 4 values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fresh_dir(const char* name) {
  const auto d = std::filesystem::temp_directory_path() / ("brenlow-bench-" + std::to_string(::getpid()) + "-" + name);
  // Removing any leftover directory makes every start a cold one.
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

double idle_cpu_percent(pid_t pid, int seconds) {
  const double c0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // E.g. 0.03 CPU seconds over 30 wall seconds gives 0.1 % of a core.
  return 100.0 * (c1 - c0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <brenlow> [idle seconds]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int idle = argc > 2 ? std::atoi(argv[2]) : 30;
  // Connected before any spawn, so no map event of a child is missed.
  X x;

  // Start-up: five cold starts, each on a fresh data directory.
  std::vector<double> map_ms, frame_ms;
  long rss = -1;
  for (int run = 0; run < 5; ++run) {
    Child child;
    const auto t0 = Clock::now();
    spawn(child, program, {}, fresh_dir(("start" + std::to_string(run)).c_str()));
    const xcb_window_t w = x.wait_map(t0 + 20s);
    if (!w) {
      std::fprintf(stderr, "no window was mapped\n");
      return 1;
    }
    const auto mapped = Clock::now();
    while (!x.accent_visible() && Clock::now() < t0 + 20s) std::this_thread::sleep_for(1ms);
    const auto drawn = Clock::now();
    map_ms.push_back(std::chrono::duration<double, std::milli>(mapped - t0).count());
    frame_ms.push_back(std::chrono::duration<double, std::milli>(drawn - t0).count());
    std::this_thread::sleep_for(2s);
    // Memory is read only in the first run, 2 s after the first frame was seen.
    if (run == 0) rss = rss_kib(child.pid);
    child.stop();
  }
  std::printf("start to first mapped window: median %.0f ms (of %zu: min %.0f, max %.0f)\n", median(map_ms),
              map_ms.size(), *std::min_element(map_ms.begin(), map_ms.end()), *std::max_element(map_ms.begin(), map_ms.end()));
  std::printf("start to first presented frame: median %.0f ms (min %.0f, max %.0f)\n", median(frame_ms),
              *std::min_element(frame_ms.begin(), frame_ms.end()), *std::max_element(frame_ms.begin(), frame_ms.end()));
  std::printf("resident memory 2 s after start: %.1f MiB\n", static_cast<double>(rss) / 1024.0);

  {
    Child child;
    spawn(child, program, {"--hidden"}, fresh_dir("hidden"));
    // The hidden run maps no window, so the wait is a fixed time rather than `wait_map`.
    std::this_thread::sleep_for(5s);  // start-up has settled
    std::printf("CPU idle %d s, hidden: %.3f %% of a core\n", idle, idle_cpu_percent(child.pid, idle));
  }
  {
    Child child;
    const auto t0 = Clock::now();
    spawn(child, program, {}, fresh_dir("shown"));
    const xcb_window_t w = x.wait_map(t0 + 20s);
    std::this_thread::sleep_for(5s);
    // Taking the focus away, then waiting a second, lets the program see the change before CPU is
    // measured.
    x.focus(XCB_NONE);
    std::this_thread::sleep_for(1s);
    std::printf("CPU idle %d s, shown without focus: %.3f %% of a core\n", idle, idle_cpu_percent(child.pid, idle));
    x.focus(w);
    std::this_thread::sleep_for(1s);
    std::printf("CPU idle %d s, shown with focus: %.3f %% of a core\n", idle, idle_cpu_percent(child.pid, idle));
  }
  return 0;
}
