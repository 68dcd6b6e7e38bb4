#include "ui/sheet_container.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "ui/accessibility.hpp"
#include "ui/keyboard.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// The dimmed backdrop as a control for the keyboard and for screen readers: the sheet's last stop of the
// Tab key, activated by Space or Enter, with an accent ring along the window's edge while it shows the
// keyboard focus, and a button that assistive technologies can press. It takes no pointer: the toolkit
// lets nothing behind a modal be hovered, and a press on the panel's empty room must not close the sheet
// (the pointer's click on the backdrop is read in `sheet_dismissed`). True when activated in this frame.
bool backdrop_control(ImGuiWindow* sheet, const Palette& palette) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = sheet->GetID("##backdrop");
  const ImRect whole(ImVec2(0.0f, 0.0f), g.IO.DisplaySize);
  // The arrow keys never move onto it: lying behind the whole panel, it would win every move.
  const bool arrow_move = g.NavMoveScoringItems && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) == 0;
  ImGui::KeepAliveID(id);
  static_cast<void>(ImGui::ItemAdd(whole, id, nullptr, arrow_move ? ImGuiItemFlags_NoNav : ImGuiItemFlags_Inputable));
  if (g.NavActivateInputId == id) {
    // Reached by Tab: show the focus.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
  bool activated = g.NavActivateId == id || enter_activates(id) || a11y::take(id, AccessibleAction::Kind::Click);
  if (a11y::take(id, AccessibleAction::Kind::Focus)) {
    ImGui::SetFocusID(id, sheet);
    g.NavDisableHighlight = false;
  }
  if (nav_focused(id)) {
    ImDrawList* list = sheet->DrawList;
    list->PushClipRectFullScreen();
    inner_border(list, ImRect(ImVec2(1.0f, 1.0f), ImVec2(whole.Max.x - 1.0f, whole.Max.y - 1.0f)), palette.accent, 0.0f, 2.0f);
    list->PopClipRect();
  }
  accessible_record(id, AccessibleRole::PushButton, backdrop_name, button_states(id, true), whole);
  return activated;
}

}  // namespace

bool sheet_dismissed(bool escape_owned) {
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  ImGuiWindow* self = ImGui::GetCurrentWindow();
  const bool top_most = !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window == self;
  const ImRect rect = self->Rect();
  // Only a press made while the sheet was shown can end on its backdrop: the press on a menu item that
  // opened it is released on the frame the sheet appears, outside its panel.
  ImGuiStorage* storage = self->DC.StateStorage;
  const ImGuiID pressed_key = self->GetID("##pressed-while-open");
  if (self->Appearing) storage->SetBool(pressed_key, false);
  if (!self->Appearing && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) storage->SetBool(pressed_key, true);
  const bool released = ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  const bool pressed_while_open = storage->GetBool(pressed_key, false);
  if (released) storage->SetBool(pressed_key, false);
  const bool backdrop_click = top_most && pressed_while_open && released && !rect.Contains(io.MouseClickedPos[0]) &&
                              !rect.Contains(io.MousePos);
  const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
  const bool escape_pressed = escape_owned && top_most && escape >= 0 && ImGui::IsKeyPressed(escape, false) &&
                              !io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
  if (escape_pressed) take_key_press(escape);  // consumed: later code sees no press
  return backdrop_click || escape_pressed;
}

bool sheet_modal(const char* id, const std::function<std::string()>& name, const Palette& palette,
                 const SheetLook& look, bool escape_owned, const std::function<bool()>& content) {
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  // A sheet opens at its top, whatever an earlier one left the panel (the toolkit's window of this id)
  // scrolled to.
  if (const ImGuiWindow* panel = ImGui::FindWindowByName(id); panel == nullptr || !panel->WasActive)
    ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // A window narrower or lower than the panel (the smallest window is 380 x 520) gets a narrower panel
  // and one that scrolls, instead of one cut off at both sides.
  const float margins = 2.0f * 20.0f + 2.0f * 8.0f;
  ImGui::SetNextWindowContentSize(ImVec2(std::clamp(io.DisplaySize.x - margins, 1.0f, look.content_width), 0.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(FLT_MAX, std::max(100.0f, io.DisplaySize.y - 16.0f)));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, to_imvec4(palette.bg));
  ImGui::PushStyleColor(ImGuiCol_Border, to_imvec4(palette.hairline));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, palette.dark ? ImVec4(0, 0, 0, 150 / 255.0f) : ImVec4(0, 0, 0, 70 / 255.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20.0f, 20.0f));
  bool close = false;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  const bool open = ImGui::BeginPopupModal(id, nullptr, flags);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
  if (open) {
    ImGuiWindow* self = ImGui::GetCurrentWindow();
    const bool keep_open = [&] {
      a11y::Container dialog(self->ID, AccessibleRole::Dialog, name(), accessible_state::modal);
      const bool stays = content();
      dialog.rename(name());
      return stays;
    }();
    floating_scroll_bar(palette);
    const bool backdrop = backdrop_control(self, palette);
    close = !keep_open || sheet_dismissed(escape_owned) || backdrop;
    if (close) ImGui::CloseCurrentPopup();
    if (look.shadow.alpha > 0.0f) paint_shadow_under_window(self, 14.0f, look.shadow);
    ImGui::EndPopup();
  }
  return close;
}

}  // namespace brenlow
