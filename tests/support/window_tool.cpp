// A program's window on an X server, for the scripts under bench/: found by what it carries and given the
// keyboard, as the window tests do it (tests/ui/x11_window.hpp).
//
//   brenlow_test_window find [--pid PID] [--title TITLE] [--class CLASS] [--shown] [--wait SECONDS]
//       prints the window's id once there is one (exit 1 when none came within the wait, default 30 s)
//   brenlow_test_window focus ID [--wait SECONDS]
//       gives the window the keyboard and returns once it has it (exit 1 when it is gone or never took it)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/x11_window.hpp"

int main(int argc, char** argv) {
  using namespace brenlow::test;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s find|focus ...\n", argv[0]);
    return 2;
  }
  const std::string_view command = argv[1];
  WindowWanted wanted;
  std::chrono::milliseconds wait = std::chrono::seconds(30);
  xcb_window_t id = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--shown") {
      wanted.shown = true;
    } else if (arg == "--pid" && has_value) {
      wanted.pid = static_cast<pid_t>(std::atoi(argv[++i]));
    } else if (arg == "--title" && has_value) {
      wanted.title = argv[++i];
    } else if (arg == "--class" && has_value) {
      wanted.wm_class = argv[++i];
    } else if (arg == "--wait" && has_value) {
      wait = std::chrono::milliseconds(static_cast<long long>(std::strtod(argv[++i], nullptr) * 1000));
    } else if (command == "focus" && id == 0) {
      id = static_cast<xcb_window_t>(std::strtoul(argv[i], nullptr, 0));
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  X11Client x(std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "");
  if (!x.ok()) {
    std::fprintf(stderr, "%s: no X server\n", argv[0]);
    return 2;
  }
  if (command == "find") {
    const auto found = x.find_window(wanted, wait);
    if (!found) return 1;
    std::printf("%u\n", *found);
    return 0;
  }
  if (command == "focus" && id != 0) return give_keyboard_focus(x.connection(), id, wait) ? 0 : 1;
  std::fprintf(stderr, "usage: %s find|focus ...\n", argv[0]);
  return 2;
}
