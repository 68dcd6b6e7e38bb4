// The toolkit's own paste into a text field: the clipboard is read on a thread of its own and the text
// goes into the field that asked, once, if it is still being edited.
#include "app/text_paste.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace brenlow {
namespace {

// A toolkit context with two text fields in a window; the keyboard's V at index 'V'.
class TwoFields {
 public:
  TwoFields() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(300, 200);
    io.DeltaTime = 1.0f / 30.0f;
    io.KeyMap[ImGuiKey_V] = 'V';
    io.Fonts->Build();
  }
  ~TwoFields() { ImGui::DestroyContext(context_); }
  TwoFields(const TwoFields&) = delete;
  TwoFields& operator=(const TwoFields&) = delete;

  // One frame; `focus` (0 or 1) takes the keyboard in it.
  void frame(int focus = -1) {
    ImGui::NewFrame();
    ImGui::Begin("fields");
    for (int i = 0; i < 2; ++i) {
      if (focus == i) ImGui::SetKeyboardFocusHere();
      ImGui::InputText(i == 0 ? "##first" : "##second", texts[static_cast<std::size_t>(i)].data(), 64);
    }
    ImGui::End();
    ImGui::Render();
  }
  // Ctrl+V goes down in one frame; it is let go before the next.
  void press_ctrl_v() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown['V'] = true;
    frame();
  }
  static void let_go() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown['V'] = false;
    io.KeyCtrl = false;
  }
  [[nodiscard]] std::string text(int i) const { return texts[static_cast<std::size_t>(i)].data(); }

  std::array<std::array<char, 64>, 2> texts{};

 private:
  ImGuiContext* context_;
};

TEST(TextPaste, TheClipboardIsReadOffTheWindowAndGoesOnceIntoTheFieldThatAskedWhileItIsEdited) {
  struct Row {
    const char* name;
    bool leave_field;  // the keyboard moves to the other field before the text has come
    std::string first, second;
  };
  const Row rows[] = {{"the field is still edited", false, "otpauth", ""}, {"the field was left", true, "", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoFields fields;
    std::vector<std::function<void()>> threads;  // started, run when the test says
    int reads = 0, wakes = 0;
    TextPaste paste([&](auto) { ++reads; return std::optional<std::string>("otpauth"); }, [&] { ++wakes; },
                    [&](std::function<void()> body) {
                      threads.push_back(std::move(body));
                      return true;
                    });
    ImGuiIO& io = ImGui::GetIO();
    paste.install(io);
    fields.frame(0);
    fields.frame();
    fields.press_ctrl_v();
    EXPECT_EQ(fields.text(0), "") << "nothing is read on the window's thread";
    ASSERT_EQ(threads.size(), 1u);
    if (row.leave_field) {
      TwoFields::let_go();
      fields.frame(1);
      fields.frame();
    }
    // The text comes while the keys are still down; they are let go in the next frame.
    threads[0]();
    TwoFields::let_go();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(wakes, 1) << "the window is woken for the text";
    for (int i = 0; i < 3; ++i) {
      const bool pasting = paste.begin_frame(io, false);
      fields.frame();
      if (pasting) paste.end_frame(io);
    }
    EXPECT_EQ(fields.text(0), row.first);
    EXPECT_EQ(fields.text(1), row.second);
    EXPECT_FALSE(io.KeyCtrl || io.KeysDown['V']) << "the keys are as they were";
  }
}

}  // namespace
}  // namespace brenlow
