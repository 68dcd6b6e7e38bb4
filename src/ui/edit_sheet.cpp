#include "ui/edit_sheet.hpp"

#include <imgui.h>

#include <string>

#include "ui/widgets.hpp"

namespace brenlow {

EditSheet edit_sheet_from_account(const Account& account) {
  EditSheet sheet;
  sheet.issuer = account.issuer;
  sheet.label = account.label;
  for (const std::string& domain : account.domains) {
    if (!sheet.sites.empty()) sheet.sites += ", ";
    sheet.sites += domain;
  }
  sheet.account_id = account.account_id;
  return sheet;
}

void draw_sheet_header(std::string_view title, const Palette& palette, bool& close) {
  const float left = ImGui::GetCursorPosX();
  const float right = left + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 6.0f);
  text_label(title, FontFamily::Semibold, 17.0f, palette.text);
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(right - 32.0f, top));
  if (icon_button(palette, icon::x, "Fechar (Esc)").clicked) close = true;
}

// Until the edit sheet lands: a button that closes it.
void draw_edit_sheet(const Palette& palette, SharedState& state, App& app, const Uuid& account_id, EditSheet& sheet,
                     bool& stay_open) {
  static_cast<void>(state);
  static_cast<void>(app);
  static_cast<void>(account_id);
  static_cast<void>(sheet);
  if (secondary_button(palette, "Fechar", 400.0f).clicked) stay_open = false;
}

// Until the delete confirmation lands: a button that closes it.
void draw_delete_code_confirm(const Palette& palette, bool& stay_open, const Uuid& account_id, SharedState& state,
                              App& app) {
  static_cast<void>(account_id);
  static_cast<void>(state);
  static_cast<void>(app);
  if (secondary_button(palette, "Cancelar", 400.0f).clicked) stay_open = false;
}

void field_label(Color color, std::string_view text) { text_label(text, FontFamily::Proportional, 12.5f, color); }

}  // namespace brenlow
