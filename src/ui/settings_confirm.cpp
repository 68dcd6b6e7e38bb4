#include "ui/settings_confirm.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>

#include "ui/accessibility.hpp"
#include "ui/settings_sheet_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// Local changes not yet on the server: rows of the opened store without a sequence number.
std::uint64_t pending_rows(const SharedState& state) { return state.store ? state.store->pending_count() : 0; }

// The title (semibold 17, `text`) and the text (13.5, `text_2`), wrapped to the content width.
void confirm_header(const Palette& palette, const ConfirmTexts& texts, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width);
  ScopeExit pop_wrap([] { ImGui::PopTextWrapPos(); });
  text_label(texts.title, FontFamily::Semibold, 17.0f, palette.text);
  accessible_record(ImGui::GetID("##confirm-title"), AccessibleRole::Heading, texts.title, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
  vertical_space(6.0f);
  text_label(texts.body, FontFamily::Proportional, 13.5f, palette.text_2);
  accessible_record(ImGui::GetID("##confirm-body"), AccessibleRole::Label, texts.body, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
}

// "Cancelar" at the left of the button row: always there, also while the worker is busy.
bool cancel_button(const Palette& palette, float button_width) {
  const bool clicked = secondary_button(palette, "Cancelar", button_width).clicked;
  ImGui::SameLine(0.0f, 8.0f);
  return clicked;
}

// The spinner that stands for a confirming button while the worker is busy, centred in its place.
void busy_in_place(const Palette& palette, float button_width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x + (button_width - 16.0f) * 0.5f, at.y + 11.0f));
  spinner(16.0f, palette.text_3);
}

void delete_body(const Palette& palette, SettingsConfirm& confirm, const SharedState& state, float width) {
  vertical_space(10.0f);
  const std::string ask = "Digite " + std::string(delete_word) + " para confirmar.";
  text_label(ask, FontFamily::Proportional, 13.0f, palette.text_2);
  accessible_record(ImGui::GetID("##confirm-ask"), AccessibleRole::Label, ask, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
  // The field takes the keyboard when the confirmation appears: the word is what comes next. Asked until
  // it holds it, since the modal's first frame only measures its content and activates nothing.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID wants_focus = ImGui::GetID("##word-wants-focus");
  if (ImGui::IsWindowAppearing()) storage->SetBool(wants_focus, true);
  const Response field =
      text_field(palette, "delete-word", confirm.typed, delete_word.data(), width, false, storage->GetBool(wants_focus));
  if (field.has_focus) storage->SetBool(wants_focus, false);
  if (state.message) {
    vertical_space(4.0f);
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width);
    ScopeExit pop_wrap([] { ImGui::PopTextWrapPos(); });
    text_label(*state.message, FontFamily::Proportional, 13.0f, palette.danger);
    accessible_record(ImGui::GetID("##confirm-message"), AccessibleRole::Label, *state.message,
                      accessible_state::enabled, GImGui->LastItemData.Rect);
  }
}

}  // namespace

std::string confirm_title(const SettingsConfirm& confirm, const SharedState& state) {
  return confirm_texts(confirm.kind, confirm.kind == SettingsConfirm::SignOut ? pending_rows(state) : 0).title;
}

void draw_confirm_sheet(float content_width, SettingsConfirm& confirm, const Palette& palette, bool& close,
                        SharedState& state, App& app) {
  if (!confirm.pending()) return;
  const float button_width = (content_width - 8.0f) * 0.5f;
  const std::uint64_t pending = confirm.kind == SettingsConfirm::SignOut ? pending_rows(state) : 0;
  confirm_header(palette, confirm_texts(confirm.kind, pending), content_width);
  switch (confirm.kind) {
    case SettingsConfirm::None:
      break;
    case SettingsConfirm::NewRecoveryKit: {
      vertical_space(16.0f);
      if (cancel_button(palette, button_width)) close = true;
      if (state.busy) {
        busy_in_place(palette, button_width);
      } else if (primary_button(palette.accent_fill, palette.on_accent, "Gerar novo kit", button_width, true).clicked) {
        app.commands.send(Command::NewRecoveryKit{});
        close = true;
      }
      break;
    }
    case SettingsConfirm::SignOut: {
      vertical_space(16.0f);
      if (cancel_button(palette, button_width)) close = true;
      if (danger_button(palette, "Sair", !state.busy, button_width).clicked) {
        app.commands.send(Command::SignOut{});
        close = true;
      }
      break;
    }
    case SettingsConfirm::DeleteAccount: {
      delete_body(palette, confirm, state, content_width);
      vertical_space(14.0f);
      if (cancel_button(palette, button_width)) close = true;
      if (state.busy) {
        busy_in_place(palette, button_width);
      } else if (danger_button(palette, "Excluir conta", delete_word_typed(confirm.typed), button_width).clicked) {
        // The confirmation stays: the spinner, then the worker's message (or the sign-in screen) follow.
        app.commands.send(Command::DeleteAccount{});
      }
      break;
    }
  }
}

}  // namespace brenlow
