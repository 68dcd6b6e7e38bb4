#pragma once
// The codes-window harness (brenlow_codes_window) on a private desktop with a window manager, used as a
// person uses it: the pointer moved and pressed by a PointerHand, keys typed with xdotool, widgets found
// through the accessibility tree, and what the window shows read from the X server's pixels.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/atspi_session.hpp"
#include "ui/codes_window.hpp"
#include "ui/pointer_hand.hpp"
#include "ui/theme.hpp"
#include "ui/x11_window.hpp"

namespace brenlow::test {

// A rectangle of whole pixels: [left, right) x [top, bottom).
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
  [[nodiscard]] bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  [[nodiscard]] bool overlaps(const PixelRect& o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
  // Grows the rectangle to take in the pixel (x, y).
  void take(int x, int y) {
    if (empty()) {
      *this = {x, y, x + 1, y + 1};
      return;
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + 1);
    bottom = std::max(bottom, y + 1);
  }
};

inline std::ostream& operator<<(std::ostream& out, const PixelRect& r) {
  return out << "[" << r.left << "," << r.top << " .. " << r.right << "," << r.bottom << ")";
}

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

// An opaque palette colour as a pixel; a translucent one as it shows over `under`.
inline Pixel pixel_of(Color c, Color under) { return c.a == 255 ? Pixel{c.r, c.g, c.b} : over(c, under); }

// The largest difference of one channel.
inline int distance(Pixel a, Pixel b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The window's pixels at one moment, read from the X server (24-bit depth).
class WindowPixels {
 public:
  WindowPixels() = default;
  WindowPixels(xcb_connection_t* connection, xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (geometry == nullptr) return;
    width_ = geometry->width;
    height_ = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* image =
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width_),
                                          static_cast<std::uint16_t>(height_), ~0u),
                            nullptr);
    if (image == nullptr) return;
    const std::uint8_t* data = xcb_get_image_data(image);
    const int length = xcb_get_image_data_length(image);
    if (length >= width_ * height_ * 4) data_.assign(data, data + static_cast<std::size_t>(width_) * height_ * 4);
    std::free(image);
  }
  [[nodiscard]] bool ok() const { return !data_.empty(); }
  [[nodiscard]] bool same_as(const WindowPixels& other) const { return data_ == other.data_; }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  // Pixels are stored blue, green, red, unused.
  [[nodiscard]] Pixel at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1000, -1000, -1000};
    const std::uint8_t* p = data_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
    return {p[2], p[1], p[0]};
  }
  // The smallest rectangle within `area` holding every pixel for which `is_ink` holds (empty when none).
  [[nodiscard]] PixelRect ink(const PixelRect& area, const std::function<bool(Pixel)>& is_ink) const {
    PixelRect found;
    for (int y = std::max(0, area.top); y < std::min(height_, area.bottom); ++y)
      for (int x = std::max(0, area.left); x < std::min(width_, area.right); ++x)
        if (is_ink(at(x, y))) found.take(x, y);
    return found;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> data_;
};

class CodesDesktop {
 public:
  // The harness started with `args` (see codes_window_main.cpp) on a desktop of `screen`, under openbox.
  explicit CodesDesktop(std::vector<std::string> args, const std::string& screen = "900x900x24")
      : session_(screen), x_(xcb_connect(session_.display().c_str(), nullptr)) {
    if (!session_.ready()) return;
    window_manager_.emplace(session_);
    if (!window_manager_->ready()) return;
    args.insert(args.begin(), BRENLOW_CODES_WINDOW);
    harness_ = ChildProcess(args, session_.env());
    while (std::optional<std::string> line = harness_.read_line(std::chrono::seconds(60))) {
      if (*line == "ready") {
        ready_ = true;
        break;
      }
    }
    if (!ready_) return;
    window_ = wait_for_window(x_, {.pid = harness_.pid(), .wm_class = "app.brenlow.Brenlow", .shown = true}).value_or(0);
    ready_ = window_ != 0 && xcb_connection_has_error(x_) == 0;
  }
  ~CodesDesktop() {
    harness_.stop();
    xcb_disconnect(x_);
  }
  CodesDesktop(const CodesDesktop&) = delete;
  CodesDesktop& operator=(const CodesDesktop&) = delete;

  // The desktop, its window manager and the harness run, and its window is on the screen.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] PointerHand& hand() { return hand_; }
  [[nodiscard]] const AtspiSession& session() const { return session_; }

  // The window's pixels now.
  [[nodiscard]] WindowPixels pixels() const { return WindowPixels(x_, window_); }

  // The window's pixels once `seen` holds for them (within 10 s, scaled; the frames are drawn by then);
  // the last pixels read when it never does.
  WindowPixels pixels_once(const std::function<bool(const WindowPixels&)>& seen,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    WindowPixels now;
    eventually([&] { return (now = pixels()).ok() && seen(now); }, limit);
    return now;
  }

  // Where a widget is, in the window's own pixels, once it is shown (within 30 s).
  [[nodiscard]] std::optional<PixelRect> widget(const std::string& role, const std::string& name) const {
    const DriverResult found = run_atspi_driver(session_, {"extents", "--role", role, "--name", name, "--wait", "30"});
    if (found.status != 0 || !found.value.contains("window")) return std::nullopt;
    const auto& e = found.value["window"];
    const int x = e[0].get<int>(), y = e[1].get<int>(), w = e[2].get<int>(), h = e[3].get<int>();
    return PixelRect{x, y, x + w, y + h};
  }

  // Waits until the window shows a widget of this role and name (and states).
  [[nodiscard]] ::testing::AssertionResult shown(const std::string& role, const std::string& name,
                                                 const std::string& states = "") const {
    std::vector<std::string> args = {"find", "--role", role, "--name", name, "--wait", "30"};
    if (!states.empty()) args.insert(args.end(), {"--states", states});
    if (run_atspi_driver(session_, args).status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << " is not shown";
  }

  // Waits until the window shows no widget of this role and name.
  [[nodiscard]] ::testing::AssertionResult gone(const std::string& role, const std::string& name) const {
    const DriverResult done = run_atspi_driver(session_, {"gone", "--role", role, "--name", name, "--wait", "30"});
    if (done.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << " is still shown: " << done.value.dump();
  }

  // The window's top left corner on the screen.
  [[nodiscard]] ScreenPoint origin() const {
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        x_, xcb_translate_coordinates(x_, window_, xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root, 0, 0), nullptr);
    if (at == nullptr) return {};
    const ScreenPoint p{at->dst_x, at->dst_y};
    std::free(at);
    return p;
  }

  // Moves the pointer, as a hand does, to a point of the window.
  void move_to(int x, int y) {
    const ScreenPoint o = origin();
    hand_.move_to({o.x + x, o.y + y});
  }
  // Puts the pointer on a point of the window in one motion, and returns once it is there.
  void point_at(int x, int y) {
    const ScreenPoint o = origin();
    run({"xdotool", "mousemove", "--sync", std::to_string(o.x + x), std::to_string(o.y + y)});
  }
  // Moves the pointer off the window, to the desktop's bottom right corner.
  void move_away() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_)).data;
    run({"xdotool", "mousemove", "--sync", std::to_string(screen->width_in_pixels - 1),
         std::to_string(screen->height_in_pixels - 1)});
  }

  // Another window, in the desktop's top left corner clear of the harness's, takes the keyboard, as when
  // a person clicks another program; `focus_back` gives it back.
  void focus_elsewhere() {
    if (other_ == 0) {
      other_ = xcb_generate_id(x_);
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_)).data;
      xcb_create_window(x_, XCB_COPY_FROM_PARENT, other_, screen->root, 0, 0, 120, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        screen->root_visual, 0, nullptr);
      xcb_map_window(x_, other_);
      xcb_flush(x_);
      // The window manager maps it once it has framed it.
      eventually([&] { return x11::viewable(x_, other_); });
      run({"xdotool", "windowmove", "--sync", std::to_string(other_), "0", "0"});
    }
    run({"xdotool", "windowactivate", "--sync", std::to_string(other_)});
  }
  void focus_back() { run({"xdotool", "windowactivate", "--sync", std::to_string(window_)}); }

  // Real key events: xdotool key names ("ctrl+comma", "Escape") and typed text.
  void key(const std::string& keys) const { run({"xdotool", "key", "--delay", "40", keys}); }
  void type(const std::string& text) const { run({"xdotool", "type", "--delay", "30", text}); }

  // A command on this desktop; its standard output.
  std::string run(const std::vector<std::string>& args) const {
    ChildProcess tool(args, session_.env());
    return tool.finish().first;
  }

 private:
  AtspiSession session_;
  xcb_connection_t* x_;
  std::optional<WindowManager> window_manager_;
  ChildProcess harness_;
  bool ready_ = false;
  xcb_window_t window_ = 0;
  xcb_window_t other_ = 0;
  PointerHand hand_{session_};
};

}  // namespace brenlow::test
