// A small window for the accessibility tests: a few widgets drawn with the toolkit, each adding its
// record through the frame's accessibility collection and taking the requests meant for it, exported by
// the accessibility bridge exactly as the program does. Prints "ready" once the bridge runs (or
// "no-bridge") and then one line per request carried out.
//
//   Contar        push button: counts its clicks, announces "Contado N" and shows "Contagem: N"
//   Nome          entry (text field)
//   Senha         password field
//   Avisos        switch (check box)
//   Contas        list of "Conta 1" .. "Conta 3", a click selects a row
//   Remover conta push button: removes the last row of the list
//   Esconder      push button: hides the window until the process gets SIGUSR1
//   Notas         multi-line entry

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/window.hpp"
#include "platform/linux/accessibility_bridge.hpp"
#include "platform/linux/runtime.hpp"
#include "ui/accessibility.hpp"

namespace brenlow {
namespace {

namespace st = accessible_state;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class TestWindow final : public GuiApp {
 public:
  explicit TestWindow(AccessibilityBridge& bridge) : bridge_(bridge) {}

  void frame_logic(WindowFrame& frame) override {
    if (hidden_ && show_requested.exchange(false)) {
      hidden_ = false;
      frame.show = true;
      say("shown");
    }
    if (!frame.visible) bridge_.publish({}, AccessibleWindow{.shown = false});
    frame.request_repaint(std::chrono::milliseconds(50));
  }

  static inline std::atomic<bool> show_requested{false};

  void draw(WindowFrame& frame) override {
    a11y::begin_frame(bridge_.take_actions());
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("janela", nullptr, ImGuiWindowFlags_NoDecoration);

    if (button("Contar")) {
      ++count_;
      a11y::announce("Contado " + std::to_string(count_));
      say("clicked Contar");
    }
    label("Contagem: " + std::to_string(count_));
    field("Nome", name_, false);
    field("Senha", password_, true);
    toggle("Avisos", notices_);
    {
      const ImGuiID list_id = ImGui::GetID("Contas");
      a11y::Container list(list_id, AccessibleRole::List, "Contas");
      ImGui::PushID("Contas");
      for (int i = 0; i < rows_; ++i) {
        const std::string row = "Conta " + std::to_string(i + 1);
        const ImGuiID id = ImGui::GetID(row.c_str());
        bool clicked = ImGui::Selectable(row.c_str(), selected_ == i);
        if (a11y::take(id, AccessibleAction::Kind::Click)) clicked = true;
        if (clicked) {
          selected_ = i;
          say("selected " + row);
        }
        add_record(id, AccessibleRole::ListItem, row,
                   st::enabled | st::focusable | st::selectable | (selected_ == i ? st::selected : 0u));
      }
      ImGui::PopID();
    }
    if (button("Remover conta") && rows_ > 0) {
      --rows_;
      say("removed a row");
    }
    if (button("Esconder")) {
      hidden_ = true;
      show_requested = false;
      frame.hide = true;
      say("hidden");
    }
    field("Notas", notes_, false, true);
    ImGui::End();

    bridge_.publish(a11y::end_frame(), a11y::drawn_window(frame));
    if (!announced_ready_) {
      announced_ready_ = true;
      say(bridge_.active() ? "ready" : "no-bridge");
    }
  }

  void on_exit() override {}
  ImVec4 clear_color() const override { return ImVec4(0.1f, 0.1f, 0.1f, 1.0f); }

 private:
  // The record of the item just drawn, with its rectangle and the states the toolkit knows.
  void add_record(ImGuiID id, AccessibleRole role, std::string name, std::uint32_t states, std::string text = {}) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    if (ImGui::IsItemVisible()) states |= st::showing;
    if (ImGui::IsItemFocused() || ImGui::IsItemActive()) states |= st::focused;
    a11y::add(AccessibleNode{.id = id,
                             .role = role,
                             .name = std::move(name),
                             .text = std::move(text),
                             .states = states,
                             .x = min.x,
                             .y = min.y,
                             .width = max.x - min.x,
                             .height = max.y - min.y});
  }

  bool button(const char* text) {
    const ImGuiID id = ImGui::GetID(text);
    if (a11y::take(id, AccessibleAction::Kind::Focus)) ImGui::SetKeyboardFocusHere();
    bool clicked = ImGui::Button(text);
    if (a11y::take(id, AccessibleAction::Kind::Click)) clicked = true;
    add_record(id, AccessibleRole::PushButton, text, st::enabled | st::focusable);
    return clicked;
  }

  void label(const std::string& text) {
    ImGui::TextUnformatted(text.c_str());
    add_record(ImGui::GetID("Contagem"), AccessibleRole::Label, text, st::enabled);
  }

  void field(const char* hint, std::string& buffer, bool password, bool multi_line = false) {
    const ImGuiID id = ImGui::GetID(hint);
    if (std::optional<WipedString> text = a11y::take_text(id)) {
      buffer.assign(text->view());
      say(std::string("set ") + hint);
    }
    if (a11y::take(id, AccessibleAction::Kind::Focus)) ImGui::SetKeyboardFocusHere();
    char storage[256] = {};
    buffer.copy(storage, sizeof storage - 1);
    ImGui::PushID(hint);
    const bool changed = multi_line ? ImGui::InputTextMultiline("", storage, sizeof storage, ImVec2(200, 60))
                                    : ImGui::InputTextWithHint("", hint, storage, sizeof storage,
                                                               password ? ImGuiInputTextFlags_Password : 0);
    if (changed) buffer = storage;
    ImGui::PopID();
    add_record(id, password ? AccessibleRole::PasswordText : AccessibleRole::Entry, hint,
               st::enabled | st::focusable | st::editable | (multi_line ? st::multi_line : 0u),
               password ? std::string() : buffer);
  }

  void toggle(const char* text, bool& value) {
    const ImGuiID id = ImGui::GetID(text);
    bool clicked = ImGui::Checkbox(text, &value);
    if (a11y::take(id, AccessibleAction::Kind::Click)) {
      value = !value;
      clicked = true;
    }
    if (clicked) say(std::string("toggled ") + text);
    add_record(id, AccessibleRole::CheckBox, text,
               st::enabled | st::focusable | st::checkable | (value ? st::checked : 0u));
  }

  AccessibilityBridge& bridge_;
  int count_ = 0;
  std::string name_;
  std::string password_;
  std::string notes_;
  bool notices_ = false;
  int rows_ = 3;
  int selected_ = -1;
  bool hidden_ = false;
  bool announced_ready_ = false;
};

}  // namespace
}  // namespace brenlow

int main() {
  using namespace brenlow;
  silence_library_logs();
  std::signal(SIGUSR1, [](int) { TestWindow::show_requested = true; });
  // Announcements show long enough for a test on a busy machine to read them in the tree.
  AccessibilityBridge bridge = AccessibilityBridge::start({.announcement_shown = std::chrono::seconds(8)});
  bridge.wait_ready();
  WindowOptions options;
  options.title = "Brenlow";
  const AppCreator create = [&bridge](WakeFn wake) -> std::unique_ptr<GuiApp> {
    bridge.set_wake(std::move(wake));
    return std::make_unique<TestWindow>(bridge);
  };
  Result<void, GuiError> result = run_gui(options, RendererKind::OpenGL, create);
  return result ? 0 : 1;
}
