#include "ui/keyboard.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace brenlow {

namespace {

std::vector<KeyPress>* frame_presses = nullptr;

}  // namespace

ShortcutFrame::ShortcutFrame(std::vector<KeyPress>& presses) { frame_presses = &presses; }

ShortcutFrame::~ShortcutFrame() { frame_presses = nullptr; }

bool take_shortcut(char symbol) {
  if (frame_presses == nullptr) return false;
  for (KeyPress& press : *frame_presses) {
    if (press.taken || !press.ctrl || press.alt || press.symbol != static_cast<unsigned char>(symbol)) continue;
    press.taken = true;
    ImGuiIO& io = ImGui::GetIO();
    // A key that is down but not fresh: widgets that ask whether it was pressed now hear no.
    if (press.scancode >= 0 && press.scancode < IM_ARRAYSIZE(io.KeysDownDuration) &&
        io.KeysDownDuration[press.scancode] == 0.0f)
      io.KeysDownDuration[press.scancode] = 1.0f;
    return true;
  }
  return false;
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

bool escape_for(const App& app, EscapeOwner owner) { return app.escape_owner == owner && escape_pressed(); }

void continue_tabbing_from_focus() {
  ImGuiContext& g = *GImGui;
  const bool tabbing = g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0;
  // Direction 0 is the toolkit's "nothing focused: go to the first widget"; with a visible keyboard focus
  // the request goes forward from it instead (wrapping to the first widget after the last).
  if (tabbing && g.NavTabbingDir == 0 && g.NavId != 0 && !g.NavDisableHighlight) g.NavTabbingDir = +1;
}

bool popup_menu_open() {
  const ImGuiContext& g = *GImGui;
  for (const ImGuiPopupData& popup : g.OpenPopupStack)
    if (popup.Window != nullptr && (popup.Window->Flags & ImGuiWindowFlags_Modal) == 0) return true;
  return false;
}

}  // namespace brenlow
