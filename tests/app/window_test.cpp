// The window's frame loop under a private X server.

#include "app/window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <imgui.h>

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

}  // namespace
}  // namespace brenlow
