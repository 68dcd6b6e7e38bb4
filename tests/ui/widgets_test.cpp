#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "ui/headless_gui.hpp"
#include "ui/theme.hpp"

namespace brenlow {
namespace {

// Two widgets of one kind side by side in a window; which of them reported a click in a frame.
struct Pair {
  ImRect first;
  ImRect second;
  bool first_clicked = false;
  bool second_clicked = false;
};

using DrawOne = std::function<Response(const Palette&, int index)>;

Pair draw_pair(const DrawOne& draw) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("pair", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  const Palette palette = Palette::light_palette();
  Pair p;
  const Response a = draw(palette, 0);
  p.first = GImGui->LastItemData.Rect;
  p.first_clicked = a.clicked;
  ImGui::Dummy(ImVec2(1, 30));
  const Response b = draw(palette, 1);
  p.second = GImGui->LastItemData.Rect;
  p.second_clicked = b.clicked;
  ImGui::End();
  ImGui::Render();
  return p;
}

// Presses over `from`, holds the button for `held_frames` frames (moving 3 px on the way) and releases
// it over `to`; how many clicks each widget reported over the whole gesture.
std::array<int, 2> press_and_release(const DrawOne& draw, int from, int to, int held_frames) {
  ImGuiIO& io = ImGui::GetIO();
  Pair layout = draw_pair(draw);  // lays the widgets out and lets the pointer rest over nothing
  const auto centre = [&](int i) { return (i == 0 ? layout.first : layout.second).GetCenter(); };
  std::array<int, 2> clicks{0, 0};
  const auto count = [&](const Pair& p) {
    clicks[0] += p.first_clicked ? 1 : 0;
    clicks[1] += p.second_clicked ? 1 : 0;
  };
  io.MousePos = centre(from);
  count(draw_pair(draw));  // the hand comes to rest over the widget
  io.MouseDown[0] = true;
  for (int i = 0; i < held_frames; ++i) {
    if (i == held_frames / 2 && from == to) io.MousePos = ImVec2(centre(from).x + 3.0f, centre(from).y + 1.0f);
    if (i == held_frames / 2 && from != to) io.MousePos = centre(to);
    count(draw_pair(draw));
  }
  io.MouseDown[0] = false;
  for (int i = 0; i < 3; ++i) count(draw_pair(draw));
  return clicks;
}

struct Kind {
  const char* name;
  DrawOne draw;
};

const Kind kinds[] = {
    {"primary button",
     [](const Palette& p, int) { return primary_button(p.accent_fill, p.on_accent, "Enviar", 200.0f, true); }},
    {"secondary button", [](const Palette& p, int) { return secondary_button(p, "Cancelar", 200.0f); }},
    {"danger button", [](const Palette& p, int) { return danger_button(p, "Apagar", true, 200.0f); }},
    {"link", [](const Palette& p, int) { return link_button(p.accent, p.accent, "Usar chave de recuperação"); }},
    {"icon button", [](const Palette& p, int) { return icon_button(p, icon::gear_six, "Ajustes"); }},
    {"switch",
     [](const Palette& p, int i) {
       static bool values[2] = {false, false};
       return toggle_switch(p, values[i], "Guardei");
     }},
};

TEST(Widgets, APressHeldAnyTimeAndReleasedOverTheSameWidgetClicksItOnce) {
  test::HeadlessGui gui;
  for (const Kind& kind : kinds) {
    for (int frames : {1, 2, 3, 8, 30}) {  // at 30 frames a second: 33 ms to 1 s
      SCOPED_TRACE(std::string(kind.name) + ", held " + std::to_string(frames) + " frames");
      const auto clicks = press_and_release(kind.draw, 1, 1, frames);
      EXPECT_EQ(clicks[0], 0);
      EXPECT_EQ(clicks[1], 1);
    }
  }
}

TEST(Widgets, APressThatEndsOverAnotherWidgetClicksNeither) {
  test::HeadlessGui gui;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto clicks = press_and_release(kind.draw, 0, 1, 6);
    EXPECT_EQ(clicks[0], 0);
    EXPECT_EQ(clicks[1], 0);
  }
}

// The value `slide_towards` gives in each frame of 1/30 s until it holds `target`, starting at `start`.
std::vector<float> slide(float start, float target) {
  std::vector<float> values;
  const ImGuiID id = 42;
  for (float goal : {start, target}) {
    for (int frame = 0; frame < 30; ++frame) {
      ImGui::NewFrame();
      ImGui::Begin("slide");
      const float v = slide_towards(id, goal, 0.16f);
      ImGui::End();
      ImGui::Render();
      if (goal == target) values.push_back(v);
      if (v == goal) break;
    }
  }
  return values;
}

TEST(SegmentedControl, ThePlateReachesAnySegmentInTheSameTime) {
  test::HeadlessGui gui;
  ImGui::GetIO().DeltaTime = 0.04f;  // 0.16 s is four frames
  for (const auto& [from, to] : {std::pair{0.0f, 1.0f}, std::pair{0.0f, 2.0f}, std::pair{2.0f, 0.0f}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::vector<float> values = slide(from, to);
    ASSERT_EQ(values.size(), 4u) << "0.16 s";
    EXPECT_FLOAT_EQ(values[1], from + (to - from) * 0.5f) << "half way after half the time";
    EXPECT_FLOAT_EQ(values.back(), to);
  }
}

// One frame with an icon button at `at`; the toolkit's tooltip window when it showed in that frame.
ImGuiWindow* frame_with_icon_button(ImVec2 at, ImRect& button) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("tips", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  ImGui::SetCursorScreenPos(at);
  static_cast<void>(icon_button(Palette::dark_palette(), icon::lock, "Bloquear (Ctrl+L)"));
  button = GImGui->LastItemData.Rect;
  ImGui::End();
  ImGui::Render();
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  return tip != nullptr && tip->Active && !tip->Hidden ? tip : nullptr;
}

TEST(Tooltip, ShowsAfterTheHoverDelayBelowItsItemWithItsPaddingInsideTheWindow) {
  test::HeadlessGui gui;
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.05f;
  apply_palette_style(Palette::dark_palette(), ImGui::GetStyle());
  // At the window's right edge, as the top bar's lock button is.
  const ImVec2 at(io.DisplaySize.x - 40.0f, 12.0f);
  ImRect button;
  frame_with_icon_button(at, button);
  io.MousePos = button.GetCenter();
  float waited = 0.0f;
  ImGuiWindow* tip = nullptr;
  for (int frame = 0; frame < 40 && tip == nullptr; ++frame) {
    tip = frame_with_icon_button(at, button);
    if (tip == nullptr) waited += io.DeltaTime;
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_GE(waited, tooltip_delay - 0.06f) << "not before the hover delay";
  for (int frame = 0; frame < 2; ++frame) tip = frame_with_icon_button(at, button);  // measured, then placed
  ASSERT_NE(tip, nullptr);
  EXPECT_GE(tip->Pos.y, button.Max.y) << "below the button";
  EXPECT_GE(tip->Pos.x, 0.0f);
  EXPECT_LE(tip->Pos.x + tip->Size.x, io.DisplaySize.x) << "inside the window";
  EXPECT_EQ(tip->WindowPadding.x, 8.0f) << "the toolkit's own padding";
  EXPECT_GE(tip->DC.CursorStartPos.x - tip->Pos.x, 8.0f) << "the text keeps off the border";
}

}  // namespace
}  // namespace brenlow
