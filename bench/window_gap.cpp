// Watches a window's pixels as a person's eye would, for the benchmarks that time how long a window stays
// frozen: every 40 ms it reads the window's image from the X server of $DISPLAY and prints one line
// "change MS" (MS: the wall clock in milliseconds since the epoch) each time the image differs from the
// previous one. A script then takes the longest time between two changes over the span it measured. It runs
// until it is stopped (SIGTERM) or the window goes.
//
// Usage: bench_window_gap WINDOW_ID   (decimal or 0x hexadecimal)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

volatile sig_atomic_t stopping = 0;
void on_stop(int) { stopping = 1; }

bool window_gone = false;
int note_x_error(Display*, XErrorEvent*) {
  window_gone = true;
  return 0;
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// FNV-1a over the image's rows (the padding at the end of each row left out).
std::uint64_t image_hash(const XImage* image) {
  std::uint64_t h = 1469598103934665603ull;
  const int row_bytes = image->width * image->bits_per_pixel / 8;
  for (int y = 0; y < image->height; ++y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image->data) + static_cast<long>(y) * image->bytes_per_line;
    for (int i = 0; i < row_bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(note_x_error);
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  std::uint64_t last = 0;
  bool first = true;
  auto next = std::chrono::steady_clock::now();
  while (stopping == 0 && !window_gone) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) break;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      const std::uint64_t h = image_hash(image);
      XDestroyImage(image);
      if (first || h != last) {
        std::printf("change %lld\n", wall_ms());
        std::fflush(stdout);
      }
      first = false;
      last = h;
    }
    next += std::chrono::milliseconds(40);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a late sample does not make the next ones come in a burst
    std::this_thread::sleep_until(next);
  }
  XCloseDisplay(display);
  return 0;
}
