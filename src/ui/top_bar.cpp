#include "ui/top_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/lock_copy.hpp"
#include "core/text.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet.hpp"
#include "ui/codes_list.hpp"
#include "ui/keyboard.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// The search field's toolkit id, as drawn last.
ImGuiID drawn_search_id = 0;

// The text of this frame's text-input events, in order.
std::string typed_text() {
  const ImGuiIO& io = ImGui::GetIO();
  std::string out;
  for (ImWchar c : io.InputQueueCharacters) {
    char utf8[5] = {};
    ImTextCharToUtf8(utf8, c);
    out += utf8;
  }
  return out;
}

// The content of the search box: the magnifying glass, the field, and the clear control or the hint.
void draw_search_field(const Palette& palette, App& app, bool focus_now, float content_width) {
  const float top = ImGui::GetCursorScreenPos().y;
  const float left = ImGui::GetCursorScreenPos().x;
  const float row_height = 18.0f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float x = left;
  if (ImFont* f = font(FontFamily::Proportional, 15.0f)) {
    const ImVec2 s = f->CalcTextSizeA(15.0f, 1e9f, 0.0f, icon::magnifying_glass);
    list->AddText(f, 15.0f, ImVec2(x, std::floor(top + (row_height - s.y) * 0.5f)), to_imu32(palette.text_3),
                  icon::magnifying_glass);
    x += s.x + ImGui::GetStyle().ItemSpacing.x;
  }
  const float field_width = std::max(20.0f, left + content_width - x - 60.0f);
  ImFont* field_font = font(FontFamily::Proportional, 14.0f);
  const float field_height = field_font != nullptr ? field_font->FontSize : 14.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, std::floor(top + (row_height - field_height) * 0.5f)));
  const Response r = text_editor(palette, search_field_id, app.search_query, "Buscar códigos…", field_width,
                                 EditorOptions{.font_size = 14.0f,
                                               .claim_up_down = true,
                                               .focus_now = focus_now,
                                               .caret_to_end = &app.search_caret_to_end,
                                               .accessible_name = "Buscar códigos"});
  if (r.changed) app.selected.reset();
  const float right = left + content_width;
  if (!app.search_query.empty()) {
    ImFont* f = font(FontFamily::Proportional, 13.0f);
    const ImVec2 s = f != nullptr ? f->CalcTextSizeA(13.0f, 1e9f, 0.0f, icon::x) : ImVec2(13, 13);
    ImGui::SetCursorScreenPos(ImVec2(std::floor(right - s.x), std::floor(top + (row_height - s.y) * 0.5f)));
    // A stop of the Tab key after the field, which Space or Enter clicks.
    const ImGuiID id = ImGui::GetID("##clear-search");
    const Interaction in = interact(id, s, true);
    if (f != nullptr) list->AddText(f, 13.0f, in.rect.Min, to_imu32(palette.text_3), icon::x);
    if (in.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    accessible_record(id, AccessibleRole::PushButton, "Limpar busca", button_states(id, true), in.rect);
    if (in.clicked) {
      // The field being edited keeps its own copy of the text, which it would write back: it lets go,
      // and takes the keyboard again on the next frame with the emptied text. Cleared from the keyboard,
      // the control goes with the text, and the field takes the keyboard too.
      if (r.has_focus) ImGui::ClearActiveID();
      if (r.has_focus || nav_focused(id)) app.focus_search = true;
      app.search_query.clear();
    }
  } else if (ImFont* f = font(FontFamily::Proportional, 11.5f)) {
    const ImVec2 s = f->CalcTextSizeA(11.5f, 1e9f, 0.0f, "Ctrl F");
    list->AddText(f, 11.5f, ImVec2(std::floor(right - s.x), std::floor(top + (row_height - s.y) * 0.5f)),
                  to_imu32(palette.text_3), "Ctrl F");
  }
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::Dummy(ImVec2(content_width, row_height));
}

}  // namespace

std::string type_to_search_text(std::string_view typed, bool keyboard_held, bool ctrl_held, bool sheet_open) {
  if (keyboard_held || ctrl_held || sheet_open || trim_white_space(typed).empty()) return {};
  return std::string(typed);
}

bool text_field_active() {
  const ImGuiContext& g = *GImGui;
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
}

bool search_field_has_keyboard_focus() { return drawn_search_id != 0 && GImGui->NavId == drawn_search_id; }

void draw_top_bar(App& app, const Palette& palette, SharedState& state, float width) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImGuiID search_id = ImGui::GetID((std::string("##") + search_field_id).c_str());
  const bool focused = ImGui::GetActiveID() == search_id;
  drawn_search_id = search_id;

  // Text typed while no widget holds the keyboard becomes the search, and the field takes the focus with
  // its caret after the text. The characters go into the search here, before the field is drawn, so that
  // none of them replaces the text the field would select on activation.
  bool focus_now = false;
  if (!app.sheet) {
    ImGuiIO& io = ImGui::GetIO();
    const unsigned int shown_focus = shown_keyboard_focus();
    // A row of the list takes no text: typed while the keyboard is in the list, it is a search.
    const bool keyboard_held =
        text_field_active() || (shown_focus != 0 && shown_focus != search_id && !keyboard_in_codes_list());
    const std::string typed = type_to_search_text(typed_text(), keyboard_held, io.KeyCtrl, false);
    if (!typed.empty()) {
      app.search_query += typed;
      io.InputQueueCharacters.resize(0);
      app.selected.reset();
      focus_now = true;
    }
  }
  if (app.focus_search) {
    app.focus_search = false;
    focus_now = true;
  }
  if (focus_now) app.search_caret_to_end = true;

  // The search box: its content W - 134 wide inside margins of 10 and 7.
  const float content_width = std::max(40.0f, width - 134.0f);
  const ImRect box(origin, ImVec2(origin.x + content_width + 20.0f, origin.y + 32.0f));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(box.Min, box.Max, to_imu32(palette.surface), 8.0f);
  inner_border(list, box, focused ? palette.accent : palette.hairline, 8.0f);
  ImGui::SetCursorScreenPos(ImVec2(box.Min.x + 10.0f, box.Min.y + 7.0f));
  draw_search_field(palette, app, focus_now, content_width);

  // Escape empties the search, clears the selection and leaves the field, also when it closes a row's
  // menu.
  if (!app.sheet && (escape_for(app, EscapeOwner::TopBar) || escape_for(app, EscapeOwner::Popup))) {
    app.search_query.clear();
    app.selected.reset();
    if (ImGui::GetActiveID() == search_id) ImGui::ClearActiveID();
  }

  // The three buttons, flush with the row's right edge, 2 px after the box.
  float x = box.Max.x + 2.0f;
  const auto place = [&] {
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    x += 32.0f + ImGui::GetStyle().ItemSpacing.x;
  };
  place();
  if (icon_button(palette, icon::plus, "Adicionar código (Ctrl+N)").clicked) app.sheet = Sheet(new_add_sheet());
  place();
  if (icon_button(palette, icon::gear_six, "Ajustes (Ctrl+,)").clicked) app.settings_open = true;
  place();
  if (icon_button(palette, icon::lock, "Bloquear (Ctrl+L)").clicked) lock_vault(app, state);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, 32.0f));
}

}  // namespace brenlow
