#include "ui/keyboard.hpp"

#include <SDL_keycode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <functional>

namespace brenlow {

namespace {

std::vector<KeyPress>* frame_presses = nullptr;

// The field being edited as the frame began; the widget with the keyboard focus was drawn in the last
// frame.
ImGuiID frame_start_active_id = 0;
bool focus_drawn_last_frame = false;

// Takes the first press of this frame that `matches` and nothing took yet: the toolkit no longer sees
// that key as pressed in this frame, so no widget acts on it.
bool take_press(const std::function<bool(const KeyPress&)>& matches) {
  if (frame_presses == nullptr) return false;
  for (KeyPress& press : *frame_presses) {
    if (press.taken || !matches(press)) continue;
    press.taken = true;
    take_key_press(press.scancode);
    return true;
  }
  return false;
}

}  // namespace

void take_key_press(int key) {
  ImGuiIO& io = ImGui::GetIO();
  if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDownDuration) || io.KeysDownDuration[key] != 0.0f) return;
  // Down for the shortest time there is: not fresh, and short of the repeat delay. (A time past the delay
  // is read as a repeat whenever this frame came a repeat interval or more after the last one.)
  io.KeysDownDuration[key] = FLT_MIN;
}

ShortcutFrame::ShortcutFrame(std::vector<KeyPress>& presses) { frame_presses = &presses; }

ShortcutFrame::~ShortcutFrame() { frame_presses = nullptr; }

bool take_shortcut(char symbol) {
  return take_press([symbol](const KeyPress& press) {
    const std::int32_t wanted = static_cast<unsigned char>(symbol);
    return press.ctrl && !press.alt && (press.symbol == wanted || press.latin == wanted);
  });
}

bool take_context_menu_key() {
  return take_press([](const KeyPress& press) {
    if (press.ctrl || press.alt || press.super) return false;
    if (press.symbol == SDLK_APPLICATION || press.symbol == SDLK_MENU) return true;
    return press.symbol == SDLK_F10 && press.shift;
  });
}

EscapeOwner decide_escape_owner(bool code_sheet_shown, bool confirmation_shown, bool popup_open, bool settings_shown,
                                bool codes_shown) {
  if (code_sheet_shown) return EscapeOwner::CodeSheet;
  if (confirmation_shown) return EscapeOwner::Confirmation;
  if (popup_open) return EscapeOwner::Popup;
  if (settings_shown) return EscapeOwner::SettingsHeader;
  if (codes_shown) return EscapeOwner::TopBar;
  return EscapeOwner::None;
}

bool escape_pressed() {
  const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
  return key >= 0 && ImGui::IsKeyPressed(key, false);
}

bool enter_pressed() {
  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    const int index = ImGui::GetKeyIndex(key);
    if (index >= 0 && ImGui::IsKeyPressed(index, false)) return true;
  }
  return false;
}

namespace {

// The widget that this frame's Enter press goes to, 0 when there is none. The toolkit hands a press of
// Enter on the focused widget over as a request to edit it, which is also how Tab hands over the widget
// it reaches (that one keeps its state) and how a field asks for the keyboard itself; it hands over no
// press of the keypad's Enter, which goes to the widget that shows the keyboard focus.
ImGuiID enter_target() {
  const ImGuiContext& g = *GImGui;
  if (!enter_pressed()) return 0;
  if (g.NavActivateInputId != 0)
    return (g.NavActivateFlags & ImGuiActivateFlags_TryToPreserveState) != 0 ? 0 : g.NavActivateInputId;
  if (g.NavId != 0 && !g.NavDisableHighlight && g.NavWindow != nullptr && g.ActiveId == 0) return g.NavId;
  return 0;
}

}  // namespace

bool enter_activates(unsigned int id) { return id != 0 && enter_target() == id; }

bool enter_goes_to_focused_widget() {
  const ImGuiID target = enter_target();
  // The field lets go of the keyboard on the Enter that ends its editing, before the list asks.
  return target != 0 && target != GImGui->ActiveId && target != frame_start_active_id;
}

unsigned int shown_keyboard_focus() {
  const ImGuiContext& g = *GImGui;
  return g.NavId != 0 && !g.NavDisableHighlight && g.NavWindow != nullptr && focus_drawn_last_frame ? g.NavId : 0;
}

bool escape_for(const App& app, EscapeOwner owner) { return app.escape_owner == owner && escape_pressed(); }

void reset_keyboard_focus(const char* main_window) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* main = ImGui::FindWindowByName(main_window);
  if (main == nullptr || g.NavId == 0) return;
  ImGui::FocusWindow(main);
  ImGui::SetNavID(0, ImGuiNavLayer_Main, 0, ImRect());
}

bool take_escape(const App& app, EscapeOwner owner) {
  ImGuiIO& io = ImGui::GetIO();
  if (!escape_for(app, owner) || io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return false;
  take_key_press(ImGui::GetKeyIndex(ImGuiKey_Escape));
  return true;
}

void begin_keyboard_frame() {
  ImGuiContext& g = *GImGui;
  frame_start_active_id = g.ActiveId;
  const bool tabbing = g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0;
  // Direction 0 is the toolkit's "nothing focused: go to the first widget"; with a visible keyboard focus
  // the request goes forward from it instead (wrapping to the first widget after the last).
  if (tabbing && g.NavTabbingDir == 0 && shown_keyboard_focus() != 0) g.NavTabbingDir = +1;
}

void end_keyboard_frame() { focus_drawn_last_frame = GImGui->NavIdIsAlive; }

bool popup_menu_open() {
  const ImGuiContext& g = *GImGui;
  for (const ImGuiPopupData& popup : g.OpenPopupStack)
    if (popup.Window != nullptr && (popup.Window->Flags & ImGuiWindowFlags_Modal) == 0) return true;
  return false;
}

}  // namespace brenlow
