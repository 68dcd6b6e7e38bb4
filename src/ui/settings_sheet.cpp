#include "ui/settings_sheet.hpp"

#include <imgui.h>

#include "ui/widgets.hpp"

namespace brenlow {

// Until the sheet's content lands: the back button and the title.
void draw_settings_header(const Palette& palette, const SettingsConfirm& confirm, bool& settings_open, bool escape) {
  if (icon_button(palette, icon::arrow_left, "Voltar (Esc)").clicked) settings_open = false;
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6.0f);
  text_label("Ajustes", FontFamily::Semibold, 17.0f, palette.text);
  if (escape && !confirm.pending()) settings_open = false;
}

// Until the sheet's content lands: nothing to edit.
void draw_settings_sheet(const Palette& palette, bool& changed, SharedState& state, App& app, SettingsConfirm& confirm) {
  static_cast<void>(palette);
  static_cast<void>(changed);
  static_cast<void>(state);
  static_cast<void>(app);
  static_cast<void>(confirm);
}

// Until the confirmation's content lands: a button that closes it.
void draw_confirm_sheet(float content_width, SettingsConfirm& confirm, const Palette& palette, bool& close,
                        SharedState& state, App& app) {
  static_cast<void>(confirm);
  static_cast<void>(state);
  static_cast<void>(app);
  if (secondary_button(palette, "Cancelar", content_width).clicked) close = true;
}

}  // namespace brenlow
