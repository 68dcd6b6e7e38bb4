// The window's frame loop under a private X server.

#include "app/window.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/x11_window.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FramePacing, NextFrameTable) {
  const Clock::time_point start{};
  const auto interval = frame_interval_for_rate(60);
  struct Row {
    const char* name;
    std::chrono::milliseconds frame_took;
    std::chrono::milliseconds after;
    Clock::duration due;  // from the frame's start
  };
  const Row rows[] = {
      {"an immediate repaint waits for the display frame", 1ms, 0ms, interval},
      {"a slow frame is not held back further", 30ms, 0ms, 30ms},
      {"33 ms from the frame's end", 1ms, 33ms, 34ms},
      {"the heartbeat", 2ms, 1000ms, 1002ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_frame_due(start, start + row.frame_took, row.after, interval) - start, row.due);
  }
  EXPECT_EQ(frame_interval_for_rate(0), frame_interval_for_rate(60)) << "60 per second when the display says nothing";
  EXPECT_EQ(frame_interval_for_rate(144), std::chrono::nanoseconds(1'000'000'000 / 144));
}

// Asks for an immediate repaint on every frame, as a showing toast does, and counts its frames; closes
// the window after `length`. A static frame is not presented again, a changing one is.
class ImmediateRepaints final : public GuiApp {
 public:
  ImmediateRepaints(bool changing, std::chrono::milliseconds length, int& frames)
      : changing_(changing), end_(Clock::now() + length), frames_(frames) {}
  void frame_logic(WindowFrame& frame) override {
    ++frames_;
    if (Clock::now() >= end_) frame.close = true;
  }
  void draw(WindowFrame& frame) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("pacing", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted(changing_ ? std::to_string(frames_).c_str() : "Código copiado.");
    ImGui::End();
    frame.request_repaint(0ms);
  }
  void on_exit() override {}
  [[nodiscard]] ImVec4 clear_color() const override { return ImVec4(0, 0, 0, 1); }

 private:
  bool changing_;
  Clock::time_point end_;
  int& frames_;
};

TEST(FramePacing, ImmediateRepaintsRunAtTheDisplayRatePresentedOrNot) {
  test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  const auto length = 1500ms;
  for (const bool changing : {false, true}) {
    SCOPED_TRACE(changing ? "a changing frame, presented every time" : "a static frame, presented once");
    int frames = 0;
    const auto result = run_gui(WindowOptions{}, RendererKind::OpenGL, [&](WakeFn) -> std::unique_ptr<GuiApp> {
      return std::make_unique<ImmediateRepaints>(changing, length, frames);
    });
    ASSERT_TRUE(result) << result.error().text;
    // Xvfb reports no refresh rate of its own, so the pace is 60 frames a second; a margin for the
    // first frames and the loop's rounding. Unpaced, the loop turns thousands of times.
    EXPECT_LE(frames, 60 * 1.5 * 1.25) << frames << " frames in 1.5 s";
  }
}


constexpr float kPi = 3.14159265f;

// The window's pixels as the X server holds them (32-bit Z pixmap rows), or empty.
std::vector<std::uint8_t> window_pixels(const std::string& display, const char* wm_class) {
  test::X11Client client(display);
  if (!client.ok()) return {};
  const auto window = client.find_window({.wm_class = wm_class});
  if (!window) return {};
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::vector<std::uint8_t> out;
  if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr)) {
    if (xcb_get_image_reply_t* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, *window, 0, 0, g->width, g->height, ~0u), nullptr)) {
      const std::uint8_t* data = xcb_get_image_data(image);
      out.assign(data, data + xcb_get_image_data_length(image));
      std::free(image);
    }
    std::free(g);
  }
  xcb_disconnect(c);
  return out;
}

// A scene whose parts move by fractions of a pixel from step to step, as the countdown rings do, beside
// text, a clipped panel and a fractional clip rectangle: drawn step by step up to `last`, or at `last` at
// once, over a gradient. Reads the window's pixels a few frames after the last step was drawn, then closes.
class MovingScene final : public GuiApp {
 public:
  MovingScene(int first, int last, std::string display, std::vector<std::uint8_t>& pixels)
      : step_(first), last_(last), display_(std::move(display)), pixels_(pixels) {}
  void frame_logic(WindowFrame& frame) override {
    if (step_ > last_ + 8) {
      pixels_ = window_pixels(display_, "frame-damage-test");
      frame.close = true;
    }
  }
  void draw(WindowFrame& frame) override {
    const int s = std::min(step_, last_);
    ImDrawList& l = *ImGui::GetBackgroundDrawList();
    // Every pixel drawn: a pixel cleared and not drawn again shows.
    l.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(240, 260), IM_COL32(20, 30, 40, 255), IM_COL32(60, 30, 40, 255),
                              IM_COL32(60, 70, 40, 255), IM_COL32(20, 70, 90, 255));
    l.AddRectFilled(ImVec2(10, 10), ImVec2(200, 60), IM_COL32(40, 40, 48, 255), 6.0f);
    l.AddText(ImVec2(20, 24), IM_COL32(230, 230, 230, 255), "Banco Azul 988 593");
    for (int row = 0; row < 3; ++row) {
      const ImVec2 centre(170.0f, 100.0f + 40.0f * static_cast<float>(row));
      l.AddCircle(centre, 8.5f, IM_COL32(80, 80, 80, 255), 32, 2.0f);
      const float sweep = 2.0f * kPi * (1.0f - 0.013f * static_cast<float>(s + row));
      ImVec2 points[41];
      for (int i = 0; i <= 40; ++i) {
        const float a = -kPi * 0.5f + sweep * static_cast<float>(i) / 40.0f;
        points[i] = ImVec2(centre.x + 8.5f * std::cos(a), centre.y + 8.5f * std::sin(a));
      }
      l.AddPolyline(points, 41, IM_COL32(220, 220, 220, 255), 0, 2.0f);
    }
    l.PushClipRect(ImVec2(20.5f, 180.25f), ImVec2(120.75f, 230.5f));
    const float x = 10.0f + 1.37f * static_cast<float>(s);
    l.AddRectFilled(ImVec2(x, 170.3f), ImVec2(x + 33.3f, 240), IM_COL32(200, 120, 40, 200), 4.0f);
    l.AddText(ImVec2(30.0f + 0.3f * static_cast<float>(s), 200), IM_COL32_WHITE, std::to_string(s).c_str());
    l.PopClipRect();
    ++step_;
    frame.request_repaint(0ms);
  }
  void on_exit() override {}
  [[nodiscard]] ImVec4 clear_color() const override { return ImVec4(0.07f, 0.07f, 0.08f, 1); }

 private:
  int step_;
  int last_;
  std::string display_;
  std::vector<std::uint8_t>& pixels_;
};

TEST(FrameDamage, ARedrawOfWhatChangedShowsWhatAWholeRedrawShows) {
  test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("SDL_VIDEO_X11_WMCLASS", "frame-damage-test", 1);
  WindowOptions options;
  options.width = 240;
  options.height = 260;
  options.min_width = 100;
  options.min_height = 100;
  const int last = 40;
  for (const RendererKind kind : {RendererKind::Vulkan, RendererKind::OpenGL}) {
    SCOPED_TRACE(kind == RendererKind::Vulkan ? "Vulkan" : "OpenGL");
    std::vector<std::uint8_t> stepped;
    std::vector<std::uint8_t> whole;
    std::vector<std::uint8_t> first;
    for (auto [from, to, pixels] :
         {std::tuple{0, last, &stepped}, std::tuple{last, last, &whole}, std::tuple{0, 0, &first}}) {
      const auto result = run_gui(options, kind, [&](WakeFn) -> std::unique_ptr<GuiApp> {
        return std::make_unique<MovingScene>(from, to, xvfb.display(), *pixels);
      });
      ASSERT_TRUE(result) << result.error().text;
    }
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(stepped.size(), whole.size());
    ASSERT_NE(first, whole) << "the scene moves between its first and last steps";
    std::size_t differing = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) differing += stepped[i] != whole[i];
    EXPECT_EQ(differing, 0u) << "bytes that differ after " << last << " partial redraws";
  }
  ::unsetenv("SDL_VIDEO_X11_WMCLASS");
}

}  // namespace
}  // namespace brenlow
