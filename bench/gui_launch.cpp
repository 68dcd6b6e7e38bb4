// Starts a windowed program on the X server of $DISPLAY and measures it as a user sees it: the time from the
// fork to its first mapped window and to its first painted frame (noticed through the DAMAGE extension, so
// the X server is asked for pixels only when the window changed), its resident memory 3 s and 10 s after
// the fork (at 10 s the tray thread's toolkit has loaded, so it is counted), and its CPU time over an idle interval without and with the keyboard focus (or, for a hidden start, over
// one interval with no window). Run by bench/gui_bench.sh; the program keeps running until it is stopped
// by the pid printed.
//
// Usage: bench_gui_launch [--hidden] [--idle SECONDS] [--timeout SECONDS] [--log FILE] [--until-line TEXT]
//                         [--smaps FILE] -- command [args...]
// The command's standard output goes nowhere and its standard error to FILE (default: nowhere), so that a
// caller reading this program's output is not held open by the command. With --until-line the command's
// standard output is read instead until it prints the line TEXT (a test harness saying its screen is up):
// ready_ms is that moment, and the memory is read 3 s and 10 s after it rather than after the fork.
// With --smaps the process's /proc/PID/smaps is copied to FILE at 10 s (for a sum by mapping).
// Prints one line: pid=N map_ms=.. paint_ms=.. ready_ms=.. rss3_kib=.. rss_kib=.. (at 10 s)
//                  idle_unfocused_pct=.. idle_focused_pct=..
//                  idle_hidden_pct=.. window=0x..   (a figure that was not measured is "-")
// "Painted" means at least 20 pixels of the window are not black (the X server is expected to run with a
// black root window, -br, so an unpainted window shows black).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Clock ticks of user and system time of the whole process (all its threads).
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Per cent of one core used by the process over `seconds`.
std::string idle_cpu(pid_t pid, double seconds) {
  const long a = cpu_ticks(pid);
  const double t0 = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  const long b = cpu_ticks(pid);
  const double elapsed = (now_ms() - t0) / 1000.0;
  if (a < 0 || b < 0) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.3f", 100.0 * (b - a) / sysconf(_SC_CLK_TCK) / elapsed);
  return out;
}

// Whether at least 20 pixels of the window are not black.
bool painted(Display* d, Window w) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  long lit = 0;
  for (int y = 0; y < image->height && lit < 20; ++y)
    for (int x = 0; x < image->width && lit < 20; ++x) lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return lit >= 20;
}

}  // namespace

int main(int argc, char** argv) {
  bool hidden = false;
  double idle = 0, timeout = 30;
  const char* log = "/dev/null";
  const char* until_line = nullptr;
  const char* smaps = nullptr;  // where to copy /proc/PID/smaps at 10 s
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--hidden")) hidden = true;
    else if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) idle = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) timeout = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--log") && i + 1 < argc) log = argv[++i];
    else if (!std::strcmp(argv[i], "--until-line") && i + 1 < argc) until_line = argv[++i];
    else if (!std::strcmp(argv[i], "--smaps") && i + 1 < argc) smaps = argv[++i];
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: bench_gui_launch [--hidden] [--idle S] [--timeout S] -- command [args...]\n");
    return 2;
  }
  char** command = argv + i + 1;

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
    std::fprintf(stderr, "the X server has no DAMAGE extension\n");
    return 2;
  }
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  int output[2] = {-1, -1};
  if (until_line != nullptr && pipe(output) != 0) return 2;
  const double t0 = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    close(ConnectionNumber(d));
    const int quiet = open("/dev/null", O_RDWR);
    const int errors = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(quiet, 0);
    dup2(output[1] >= 0 ? output[1] : quiet, 1);
    dup2(errors >= 0 ? errors : quiet, 2);
    if (output[0] >= 0) close(output[0]);
    execvp(command[0], command);
    _exit(127);
  }
  if (pid < 0) return 2;

  Window window = 0;
  Damage damage = 0;
  double map_ms = -1, paint_ms = -1;
  bool check = false;
  while (!hidden && paint_ms < 0) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (window == 0 && e.type == MapNotify && !e.xmap.override_redirect) {
        window = e.xmap.window;
        map_ms = now_ms() - t0;
        damage = XDamageCreate(d, window, XDamageReportNonEmpty);
        check = true;
      } else if (window != 0 && (e.type == UnmapNotify || e.type == DestroyNotify) &&
                 (e.type == UnmapNotify ? e.xunmap.window : e.xdestroywindow.window) == window) {
        // A renderer fallback rebuilds the window: follow the next one.
        if (e.type == UnmapNotify && damage) XDamageDestroy(d, damage);
        damage = 0;
        window = 0;
      } else if (e.type == damage_event + XDamageNotify) {
        check = true;
      }
    }
    if (window != 0 && check) {
      XDamageSubtract(d, damage, None, None);
      check = false;
      if (painted(d, window)) paint_ms = now_ms() - t0;
    }
    if (paint_ms >= 0) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("pid=%d exited early, status %d (its errors: %s)\n", pid, status, log);
      return 1;
    }
    if (now_ms() - t0 > timeout * 1000) {
      std::printf("pid=%d timeout map_ms=%.1f\n", pid, map_ms);
      kill(pid, SIGTERM);
      return 1;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    timeval tv{0, 20000};
    select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
  }
  if (damage) XDamageDestroy(d, damage);
  XSync(d, False);

  double ready_ms = -1;
  if (output[0] >= 0) {
    close(output[1]);
    std::string line;
    char c;
    while (ready_ms < 0 && read(output[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else if (line == until_line) {
        ready_ms = now_ms() - t0;
      } else {
        line.clear();
      }
    }
    if (ready_ms < 0) {
      std::printf("pid=%d never printed %s\n", pid, until_line);
      kill(pid, SIGTERM);
      return 1;
    }
    // Whatever it prints later is read and dropped, so that it never blocks on a full pipe.
    std::thread([fd = output[0]] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    }).detach();
  }

  // 3 s and 10 s after the fork, or after the ready line.
  const auto wait_until = [&](double after_ms) {
    const double wait_ms = (ready_ms >= 0 ? ready_ms : 0) + after_ms - (now_ms() - t0);
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(wait_ms)));
  };
  wait_until(3000);
  const long rss3 = rss_kib(pid);
  wait_until(10000);
  const long rss = rss_kib(pid);
  if (smaps != nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream(smaps) << in.rdbuf();
  }

  std::string unfocused = "-", focused = "-", hidden_cpu = "-";
  if (idle > 0 && hidden) {
    hidden_cpu = idle_cpu(pid, idle);
  } else if (idle > 0 && window != 0) {
    // No window has the keyboard (without a window manager the server would otherwise give it to the
    // window under the pointer).
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unfocused = idle_cpu(pid, idle);
    XSetInputFocus(d, window, RevertToNone, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    focused = idle_cpu(pid, idle);
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XSync(d, False);
  }
  std::printf("pid=%d map_ms=%.1f paint_ms=%.1f ready_ms=%.1f rss3_kib=%ld rss_kib=%ld idle_unfocused_pct=%s "
              "idle_focused_pct=%s idle_hidden_pct=%s window=0x%lx\n",
              pid, map_ms, paint_ms, ready_ms, rss3, rss, unfocused.c_str(), focused.c_str(), hidden_cpu.c_str(), window);
  std::fflush(stdout);
  XCloseDisplay(d);
  return 0;
}
