#pragma once
// The GUI toolkit without a window, for the tests of screens and sheets: a context set up as the window
// sets up its own (size, frame rate, key map and navigation flags, the program's fonts), and frames of
// the whole window drawn by the root drawing, with the accessibility records each frame drew.
#include <imgui.h>

#include <chrono>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"
#include "ui/accessibility.hpp"
#include "ui/fonts.hpp"
#include "ui/root_draw.hpp"

namespace brenlow::test {

// A toolkit context for one test: 460 x 700, 30 frames a second, the window's key map and navigation
// flags and the program's fonts in a built atlas; destroyed with the object. Declare it before the App
// a test builds, so that the App goes first.
class HeadlessGui {
 public:
  HeadlessGui() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = configure();
    install_fonts(io);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  // The same over an atlas built once with build_font_atlas and shared by many contexts (a test that
  // needs a fresh context for each of many cases builds the fonts only once); the atlas outlives them.
  explicit HeadlessGui(ImFontAtlas& fonts) : context_(ImGui::CreateContext(&fonts)) {
    configure().FontDefault = default_font();
  }
  ~HeadlessGui() { ImGui::DestroyContext(context_); }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

 private:
  static ImGuiIO& configure() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(460, 700);
    io.DeltaTime = 1.0f / 30.0f;
    configure_keyboard(io);
    return io;
  }

  ImGuiContext* context_;
};

// What one frame of the window gets besides the toolkit's input state.
struct FrameInput {
  std::vector<AccessibleAction> actions;  // an assistive technology's requests
  std::vector<KeyPress> presses;          // key presses with their symbols, for the shortcuts
  bool focused = true;                    // the window has the keyboard focus
};

// Draws one frame of the window with `app_draw`; the accessibility records it drew.
inline std::vector<AccessibleNode> draw_window_frame(App& app, FrameInput input = {}) {
  WindowFrame frame;
  frame.focused = input.focused;
  frame.key_presses = std::move(input.presses);
  a11y::begin_frame(std::move(input.actions));
  ImGui::NewFrame();
  app_draw(app, frame, std::chrono::steady_clock::now());
  ImGui::Render();
  return a11y::end_frame().nodes;
}

}  // namespace brenlow::test
