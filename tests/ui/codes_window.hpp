#pragma once
// The codes-window harness (brenlow_codes_window) under a private X server, for tests that use the real
// window as a person does: real key events (xdotool), the clipboard (xclip) and screen pixels.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_time.hpp"
#include "ui/theme.hpp"
#include "ui/x11_window.hpp"
#include "ui/xvfb.hpp"

namespace brenlow::test {

// One pixel of a screenshot.
struct Pixel {
  int r = 0, g = 0, b = 0;
};

// A stored (premultiplied) colour drawn over an opaque background.
inline Pixel over(Color c, Color bg) {
  const auto mix = [&](int fg, int back) { return static_cast<int>(fg + back * (255 - c.a) / 255.0 + 0.5); };
  return {mix(c.r, bg.r), mix(c.g, bg.g), mix(c.b, bg.b)};
}

inline bool near(Pixel a, Pixel b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// One way a person sees the window: a palette at a window size.
struct Look {
  const char* name;
  const char* theme;
  const char* size;
  Palette palette;
  friend void PrintTo(const Look& look, std::ostream* out) { *out << look.name; }
};

// Both palettes at the window's default size and at its minimum size.
inline auto both_palettes_at_both_sizes() {
  return ::testing::Values(Look{"dark_460x700", "dark", "460x700", Palette::dark_palette()},
                           Look{"light_460x700", "light", "460x700", Palette::light_palette()},
                           Look{"dark_380x520", "dark", "380x520", Palette::dark_palette()},
                           Look{"light_380x520", "light", "380x520", Palette::light_palette()});
}

inline std::string look_name(const ::testing::TestParamInfo<Look>& info) { return info.param.name; }

// A screenshot of one window.
class Shot {
 public:
  explicit Shot(const std::string& path) {
    int channels = 0;
    data_ = stbi_load(path.c_str(), &width_, &height_, &channels, 3);
  }
  ~Shot() {
    if (data_) stbi_image_free(data_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  [[nodiscard]] bool ok() const { return data_ != nullptr; }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  // (Outside the shot: a pixel no colour is near.)
  [[nodiscard]] Pixel at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1000, -1000, -1000};
    const unsigned char* p = data_ + (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {p[0], p[1], p[2]};
  }

 private:
  unsigned char* data_ = nullptr;
  int width_ = 0, height_ = 0;
};

// The harness running on its own X server: started with `args`, ready once the seeded codes show.
class CodesWindow {
 public:
  // `env` adds or replaces variables of the harness's environment ("NAME=value").
  explicit CodesWindow(std::vector<std::string> args, const std::string& screen = "1024x800x24",
                       const std::vector<std::string>& env = {})
      : xvfb_(screen) {
    if (xvfb_.display().empty()) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), BRENLOW_CODES_WINDOW);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    const auto replaced = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      if (name == "DISPLAY=") return true;
      for (const std::string& e : env)
        if (e.starts_with(name)) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) env_text.emplace_back(*e);
    env_text.push_back("DISPLAY=" + xvfb_.display());
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, BRENLOW_CODES_WINDOW, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[256];
    while (pid_ > 0 && out_ && std::fgets(line, sizeof line, out_)) {
      if (std::string_view(line).starts_with("ready")) {
        ready_ = true;
        break;
      }
    }
    if (ready_) {
      if (auto id = x_.find_window({.pid = pid_, .wm_class = "app.brenlow.Brenlow", .shown = true}))
        window_ = std::to_string(*id);
    }
  }
  ~CodesWindow() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (out_) std::fclose(out_);
  }
  CodesWindow(const CodesWindow&) = delete;
  CodesWindow& operator=(const CodesWindow&) = delete;

  [[nodiscard]] bool ready() const { return ready_ && !window_.empty(); }
  [[nodiscard]] const std::string& window() const { return window_; }
  [[nodiscard]] const std::string& display() const { return xvfb_.display(); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // A shell command line run with this display; its standard output.
  std::string run(const std::string& command) const { return run_output("DISPLAY=" + xvfb_.display() + " " + command); }
  // Gives the window the keyboard focus.
  void focus() { ASSERT_TRUE(x_.focus(static_cast<xcb_window_t>(std::stoul(window_)))) << "the window took no keyboard"; }
  // Real key events: `xdotool key` names ("Down", "Return", "ctrl+l") or typed text.
  void key(const std::string& keys) const { run("xdotool key --delay 40 " + keys); }
  // Keys that reach the window all at once, as after a stall of a slow machine: sent while the window's
  // process is stopped, 3 ms apart (SDL takes a release and a press of one key less than 2 ms apart for
  // the keyboard's repeat).
  void keys_at_once(const std::string& keys) const {
    ::kill(pid_, SIGSTOP);
    run("xdotool key --delay 3 " + keys);
    ::kill(pid_, SIGCONT);
  }
  void type(const std::string& text) const { run("xdotool type --delay 40 '" + text + "'"); }
  // The regular clipboard's text.
  [[nodiscard]] std::string clipboard() const { return run("xclip -selection clipboard -o 2>/dev/null"); }
  // A screenshot of the window at `path` once it shows what `shows` (a function of a Shot) looks for:
  // shots are taken until it does, up to the scaled limit; the last one is left at `path` either way.
  template <class Shows>
  [[nodiscard]] std::string screenshot_when(const std::string& path, Shows shows) const {
    eventually([&] {
      run("import -window " + window_ + " " + path);
      const Shot shot(path);
      return shot.ok() && shows(shot);
    }, std::chrono::seconds(10), std::chrono::milliseconds(100));
    return path;
  }

 private:
  Xvfb xvfb_;
  X11Client x_{xvfb_.display()};
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::string window_;
};

}  // namespace brenlow::test
