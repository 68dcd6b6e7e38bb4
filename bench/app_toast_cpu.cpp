// CPU of the window loop while a toast shows (run by bench/gui_bench.sh under an X server): a toast
// asks for an immediate repaint on every frame for its 2.8 s.
//   1. a static screen: the frame's draw data does not change, so nothing is presented again;
//   2. the application's own window (the start screen with its toast), drawn by app_draw.
// Each prints the CPU time of this process (renderer threads included) per second of wall time and
// the frames per second.
//
// Usage: bench_app_toast_cpu [vulkan|opengl, default vulkan]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <imgui.h>

#include "app/app.hpp"
#include "app/window.hpp"
#include "ui/fonts.hpp"
#include "ui/root_draw.hpp"
#include "ui/theme.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto toast_life = 2800ms;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Measures from the first frame for the toast's life, then closes the window.
struct Measure {
  Clock::time_point t0{};
  double cpu0 = 0.0;
  int frames = 0;
  double cpu_percent = 0.0;
  double fps = 0.0;

  // Counts one frame; true once the toast's life is over (the figures are then set).
  bool frame() {
    if (frames++ == 0) {
      t0 = Clock::now();
      cpu0 = cpu_seconds();
    }
    const auto elapsed = Clock::now() - t0;
    if (elapsed < toast_life) return false;
    const double wall = std::chrono::duration<double>(elapsed).count();
    cpu_percent = 100.0 * (cpu_seconds() - cpu0) / wall;
    fps = static_cast<double>(frames) / wall;
    return true;
  }
};

// A static frame that asks for an immediate repaint, as a toast does, over an unchanging screen.
class StaticToastScreen final : public brenlow::GuiApp {
 public:
  explicit StaticToastScreen(Measure& m) : measure_(m) {}
  void frame_logic(brenlow::WindowFrame& frame) override {
    if (measure_.frame()) frame.close = true;
  }
  void draw(brenlow::WindowFrame& frame) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("static", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Brenlow");
    ImGui::End();
    ImGui::GetForegroundDrawList()->AddText(ImVec2(180, 640), IM_COL32(237, 237, 239, 255), "Código copiado.");
    frame.request_repaint(0ms);
  }
  void on_exit() override {}
  [[nodiscard]] ImVec4 clear_color() const override { return ImVec4(15 / 255.f, 15 / 255.f, 17 / 255.f, 1); }

 private:
  Measure& measure_;
};

// The application's window with a toast posted when it opens.
class AppWithToast final : public brenlow::GuiApp {
 public:
  AppWithToast(brenlow::App app, Measure& m) : app_(std::move(app)), measure_(m) {
    brenlow::post_toast(*app_.shared->lock(), "Código copiado. Ele sai da área de transferência em 30 s.");
  }
  void frame_logic(brenlow::WindowFrame& frame) override {
    brenlow::app_frame_logic(app_, frame, Clock::now());
    if (measure_.frame()) frame.close = true;
  }
  void draw(brenlow::WindowFrame& frame) override { brenlow::app_draw(app_, frame, Clock::now()); }
  void on_exit() override { brenlow::app_on_exit(app_); }
  [[nodiscard]] ImVec4 clear_color() const override { return brenlow::clear_color(app_.applied_dark); }

 private:
  brenlow::App app_;
  Measure& measure_;
};

void report(const char* name, const Measure& m) {
  std::printf("%s: CPU %.1f %% of a core, %.0f frames/s over %.1f s\n", name, m.cpu_percent, m.fps,
              std::chrono::duration<double>(toast_life).count());
}

}  // namespace

int main(int argc, char** argv) {
  const bool opengl = argc > 1 && std::strcmp(argv[1], "opengl") == 0;
  const auto renderer = opengl ? brenlow::RendererKind::OpenGL : brenlow::RendererKind::Vulkan;
  const auto data = std::filesystem::temp_directory_path() / ("brenlow-bench-toast-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("BRENLOW_DATA_DIR", data.c_str(), 1);
  std::printf("renderer: %s\n", opengl ? "OpenGL" : "Vulkan");

  Measure bare;
  auto result = brenlow::run_gui(brenlow::WindowOptions{}, renderer, [&](brenlow::WakeFn) {
    return std::unique_ptr<brenlow::GuiApp>(std::make_unique<StaticToastScreen>(bare));
  });
  if (!result) {
    std::fprintf(stderr, "the window did not run: %s\n", result.error().text.c_str());
    return 1;
  }
  report("toast over a static screen", bare);

  Measure with_app;
  ImFontAtlas atlas;
  brenlow::build_font_atlas(atlas);
  brenlow::WindowOptions options;
  options.font_atlas = [&atlas] { return &atlas; };
  result = brenlow::run_gui(options, renderer, [&](brenlow::WakeFn wake) {
    ImGui::GetIO().FontDefault = brenlow::default_font();
    return std::unique_ptr<brenlow::GuiApp>(
        std::make_unique<AppWithToast>(brenlow::build_app(brenlow::AppStart{}, std::move(wake)), with_app));
  });
  if (!result) {
    std::fprintf(stderr, "the window did not run: %s\n", result.error().text.c_str());
    return 1;
  }
  report("toast over the application's start screen", with_app);
  std::filesystem::remove_all(data);
  return 0;
}
