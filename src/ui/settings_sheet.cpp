#include "ui/settings_sheet.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/linux/autostart.hpp"
#include "platform/linux/opener.hpp"
#include "ui/accessibility.hpp"
#include "ui/keyboard.hpp"
#include "ui/onboarding_layout.hpp"
#include "ui/settings_sheet_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// A row's label column leaves this much of the row to its control.
constexpr float control_reserve = 190.0f;
constexpr float button_height = 38.0f;
constexpr float auto_lock_width = 140.0f;

// The sheet places everything itself, on whole coordinates of the scrolling area's own space: the
// toolkit rounds the cursor after an item towards zero in screen space, so a text scrolled above the
// area's top would move all below it by a pixel, and with it the ids of the controls (known by their
// place), which would drop the keyboard focus as Tab scrolls the sheet.

// The cursor on whole coordinates; returns it.
ImVec2 snapped_cursor() {
  const ImVec2 at = ImGui::GetCursorPos();
  const ImVec2 whole(std::round(at.x), std::round(at.y));
  ImGui::SetCursorPos(whole);
  return whole;
}

// Moves the cursor `height` down, keeping its x.
void advance(float height) {
  const ImVec2 at = snapped_cursor();
  ImGui::SetCursorPos(ImVec2(at.x, at.y + height));
}

// A text wrapped to `wrap_width` at the cursor, recorded for screen readers under `record`; the
// cursor ends right below it.
void text_block(std::string_view text, FontFamily family, float size, Color colour, float wrap_width,
                AccessibleRole role, const char* record) {
  const ImVec2 top = snapped_cursor();
  {
    ImGui::PushTextWrapPos(top.x + wrap_width);
    ScopeExit pop_wrap([] { ImGui::PopTextWrapPos(); });
    text_label(text, family, size, colour);
  }
  accessible_record(ImGui::GetID(record), role, text, accessible_state::enabled, GImGui->LastItemData.Rect);
  float height = size;
  if (ImFont* f = font(family, size)) height = f->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size()).y;
  ImGui::SetCursorPos(ImVec2(top.x, top.y + std::ceil(height)));
}

// The label (regular 14, `text`) and, when not empty, the description (regular 12.5, `text_3`) of a
// row, wrapped to `width`, each an accessible label. Returns their height.
float row_texts(const Palette& palette, std::string_view label, std::string_view description, float width) {
  const float top = snapped_cursor().y;
  text_block(label, FontFamily::Proportional, 14.0f, palette.text, width, AccessibleRole::Label, "##label");
  if (!description.empty()) {
    text_block(description, FontFamily::Proportional, 12.5f, palette.text_3, width, AccessibleRole::Label,
               "##description");
  }
  return ImGui::GetCursorPos().y - top;
}

// One setting row `width` wide: the texts in a column at the left, and the control of `control` size
// right-aligned and centred on the row's height. `id` keeps the row's records apart from the others'.
template <class Control>
void setting_row(const Palette& palette, const char* id, float width, std::string_view label,
                 std::string_view description, ImVec2 control, Control&& draw_control) {
  ImGui::PushID(id);
  ScopeExit pop_id([] { ImGui::PopID(); });
  const ImVec2 top = snapped_cursor();
  const float texts = row_texts(palette, label, description, std::max(0.0f, width - control_reserve));
  const float height = std::max(texts, std::ceil(control.y));
  if (control.x > 0.0f) {
    ImGui::SetCursorPos(ImVec2(top.x + width - control.x, top.y + std::floor((height - control.y) * 0.5f)));
    draw_control();
  }
  ImGui::SetCursorPos(ImVec2(top.x, top.y + height));
}

// A row without a control.
void text_row(const Palette& palette, const char* id, float width, std::string_view label, std::string_view description) {
  setting_row(palette, id, width, label, description, ImVec2(0.0f, 0.0f), [] {});
}

// A 1-point `hairline` line across `width` at the cursor; it takes no space.
void separator(const Palette& palette, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float y = std::floor(at.y);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + width, y + 1.0f), to_imu32(palette.hairline));
}

// A card `width` wide: `surface`, a `hairline` border, rounded 10, margins 14 beside and 6 above and
// below its content, which gets the inner width and ends with the cursor below it. The content is drawn
// first, the plate behind it.
template <class Content>
void card(const Palette& palette, float width, Content&& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 min = snapped_cursor();
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::SetCursorPos(ImVec2(min.x + 14.0f, min.y + 6.0f));
  content(width - 28.0f);
  const float bottom = snapped_cursor().y + 6.0f;
  list->ChannelsSetCurrent(0);
  const ImVec2 origin(ImGui::GetWindowPos().x - ImGui::GetScrollX(), ImGui::GetWindowPos().y - ImGui::GetScrollY());
  const ImRect plate(ImVec2(origin.x + min.x, origin.y + min.y), ImVec2(origin.x + min.x + width, origin.y + bottom));
  list->AddRectFilled(plate.Min, plate.Max, to_imu32(palette.surface), 10.0f);
  inner_border(list, plate, palette.hairline, 10.0f);
  list->ChannelsMerge();
  ImGui::SetCursorPos(ImVec2(min.x, bottom));
}

// 14 of space, the section's title (semibold 12.5, `text_3`), 4, and its card.
template <class Content>
void section(const Palette& palette, const char* id, std::string_view title, float width, Content&& content) {
  ImGui::PushID(id);
  ScopeExit pop_id([] { ImGui::PopID(); });
  advance(14.0f);
  text_block(title, FontFamily::Semibold, 12.5f, palette.text_3, width, AccessibleRole::Heading, "##title");
  advance(4.0f);
  card(palette, width, content);
}

// The auto-lock drop-down: the toolkit's combo, at least 140 wide, listing the choices; choosing one
// other than the current value stores it.
void auto_lock_dropdown(const Palette& palette, SharedState& state, bool& changed) {
  const std::uint32_t current = state.settings.auto_lock_minutes;
  const std::string shown = auto_lock_label(current);
  const ImGuiID id = ImGui::GetID("##auto-lock");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect rect(at, ImVec2(at.x + auto_lock_width, at.y + widget_height()));
  // The toolkit's combo names its list this way; a screen reader's click, or Enter while it has the
  // keyboard focus, opens it as a pointer's click (or Space) would.
  if (a11y::take(id, AccessibleAction::Kind::Click) || enter_activates(id))
    ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, id));
  accessible_record(id, AccessibleRole::PushButton, "Bloquear após: " + shown, button_states(id, true), rect);
  ImGui::SetNextItemWidth(auto_lock_width);
  // A stop of the Tab key like the other controls; Space and Enter open the list.
  ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
  // The toolkit's frame is its text and the padding above and below: padded to the widgets' least height,
  // its text centred. Its border is painted below, in the colour of its state.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, (widget_height() - ImGui::GetFontSize()) * 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImDrawList* under = ImGui::GetWindowDrawList();
  const bool open = ImGui::BeginCombo("##auto-lock", shown.c_str(), ImGuiComboFlags_HeightLarge);
  ImGui::PopStyleVar(2);
  ImGui::PopItemFlag();
  toolkit_widget_border(palette, under, id, rect, ImGui::GetStyle().FrameRounding, true);
  if (!open) return;
  // The list casts the pop-ups' shadow, under all it draws: painted right before it ends.
  ScopeExit end_combo([&palette] {
    ImGuiWindow* list = ImGui::GetCurrentWindow();
    paint_shadow_under_window(list, list->WindowRounding, popup_shadow(palette));
    ImGui::EndCombo();
  });
  a11y::Container list(ImGui::GetCurrentWindow()->ID, AccessibleRole::Menu, "Bloquear após");
  for (const std::uint32_t minutes : auto_lock_choices) {
    ImGui::PushID(static_cast<int>(minutes));
    ScopeExit pop_id([] { ImGui::PopID(); });
    const std::string label = auto_lock_label(minutes);
    const bool selected = minutes == current;
    bool chosen = ImGui::Selectable((label + "###choice").c_str(), selected);
    const ImGuiID item = GImGui->LastItemData.ID;
    toolkit_widget_border(palette, ImGui::GetWindowDrawList(), item, GImGui->LastItemData.Rect, 0.0f, false);
    // Enter chooses the focused entry as Space does (the toolkit's list answers Space only).
    if ((ImGui::IsItemFocused() && enter_pressed()) || a11y::take(item, AccessibleAction::Kind::Click)) {
      chosen = true;
      ImGui::CloseCurrentPopup();
    }
    if (selected) ImGui::SetItemDefaultFocus();
    std::uint32_t item_states = button_states(item, true) | accessible_state::selectable;
    if (selected) item_states |= accessible_state::selected;
    accessible_record(item, AccessibleRole::MenuItem, label, item_states, GImGui->LastItemData.Rect);
    if (chosen && minutes != state.settings.auto_lock_minutes) {
      state.settings.auto_lock_minutes = minutes;
      changed = true;
    }
  }
}

void appearance_card(const Palette& palette, SharedState& state, bool& changed, float width) {
  advance(6.0f);
  ImGui::PushID("theme");
  ScopeExit pop_id([] { ImGui::PopID(); });
  row_texts(palette, "Tema", "Automático segue o tema do sistema.", width);
  advance(8.0f);
  const ImVec2 control = snapped_cursor();
  std::uint32_t theme = static_cast<std::uint32_t>(state.settings.theme);
  if (segmented_control(palette, theme, theme_options(), width, "theme").changed) {
    state.settings.theme = static_cast<Theme>(theme);
    changed = true;
  }
  ImGui::SetCursorPos(ImVec2(control.x, control.y + 32.0f));
  advance(6.0f);
}

void system_card(const Palette& palette, SharedState& state, App& app, bool& changed, float width) {
  advance(6.0f);
  // The entry file is the setting: read afresh every frame, so a failed change shows the real state.
  bool autostart = autostart_enabled();
  setting_row(palette, "autostart", width, "Abrir ao entrar na sessão",
              "Abre o Brenlow em segundo plano quando você entra no computador.", ImVec2(36.0f, 20.0f), [&] {
                if (toggle_switch(palette, autostart, "Abrir ao entrar na sessão").changed && !set_autostart(autostart))
                  post_toast(state, std::string(autostart_failed_toast));
              });
  advance(6.0f);
  if (!window_can_hide_to_tray(app)) return;
  separator(palette, width);
  advance(6.0f);
  setting_row(palette, "tray", width, "Manter na bandeja ao fechar",
              "Fechar a janela deixa o Brenlow pronto no ícone perto do relógio.", ImVec2(36.0f, 20.0f), [&] {
                if (toggle_switch(palette, state.settings.close_to_tray, "Fechar para a bandeja").changed) changed = true;
              });
  advance(6.0f);
}

void lock_card(const Palette& palette, SharedState& state, bool& changed, float width) {
  advance(6.0f);
  setting_row(palette, "auto-lock", width, "Bloquear após", "Sem uso do computador por esse tempo.",
              ImVec2(auto_lock_width, widget_height()), [&] { auto_lock_dropdown(palette, state, changed); });
  advance(6.0f);
}

void recovery_card(const Palette& palette, SettingsConfirm& confirm, float width) {
  advance(6.0f);
  setting_row(palette, "kit", width, "Kit de recuperação", "Gera uma chave nova. A antiga deixa de funcionar.",
              ImVec2(150.0f, button_height), [&] {
                if (secondary_button(palette, "Gerar novo kit…", 150.0f).clicked) confirm = SettingsConfirm::NewRecoveryKit;
              });
  advance(6.0f);
}

void updates_card(const Palette& palette, SharedState& state, App& app, bool& changed, float width) {
  advance(6.0f);
  const VersionRow version = version_row(state.update_status);
  const bool spinning = version.control == VersionRow::Control::Spinner;
  setting_row(palette, "version", width, "Versão", version.description,
              spinning ? ImVec2(16.0f, 16.0f) : ImVec2(170.0f, button_height), [&] {
                switch (version.control) {
                  case VersionRow::Control::Spinner:
                    spinner(16.0f, palette.text_3);
                    break;
                  case VersionRow::Control::Check:
                    if (secondary_button(palette, "Procurar atualizações", 170.0f).clicked)
                      app.commands.send(Command::CheckUpdate{true});
                    break;
                  case VersionRow::Control::Install:
                    if (primary_button(palette.accent_fill, palette.on_accent, "Atualizar e reiniciar", 170.0f, true).clicked)
                      app.commands.send(Command::InstallUpdate{});
                    break;
                }
              });
  advance(6.0f);
  separator(palette, width);
  advance(6.0f);
  setting_row(palette, "auto-update", width, "Atualizações automáticas", "Baixa versões novas assinadas e avisa aqui.",
              ImVec2(36.0f, 20.0f), [&] {
                if (toggle_switch(palette, state.settings.auto_update, "Atualizações automáticas").changed) changed = true;
              });
  advance(6.0f);
}

void session_card(const Palette& palette, SharedState& state, App& app, SettingsConfirm& confirm, float width) {
  advance(6.0f);
  text_row(palette, "email", width, "E-mail", state.account_email.value_or(std::string()));
  advance(6.0f);
  if (state.sync_status == SyncStatus::SessionExpired) {
    separator(palette, width);
    advance(6.0f);
    setting_row(palette, "expired", width, "Sessão expirada", "Entre de novo para voltar a sincronizar.",
                ImVec2(150.0f, button_height), [&] {
                  if (secondary_button(palette, "Entrar novamente…", 150.0f).clicked) app.commands.send(Command::ResendCode{});
                });
    advance(6.0f);
  }
  separator(palette, width);
  advance(6.0f);
  setting_row(palette, "sign-out", width, "Sair desta conta",
              "Apaga o cofre deste computador. Os outros dispositivos continuam conectados.",
              ImVec2(100.0f, button_height), [&] {
                if (secondary_button(palette, "Sair…", 100.0f).clicked) confirm = SettingsConfirm::SignOut;
              });
  advance(6.0f);
}

void danger_card(const Palette& palette, SettingsConfirm& confirm, float width) {
  advance(6.0f);
  setting_row(palette, "delete", width, "Excluir conta", "Apaga sua conta e o cofre em todos os dispositivos.",
              ImVec2(140.0f, button_height), [&] {
                if (danger_button(palette, "Excluir conta…", true, 140.0f).clicked) confirm = SettingsConfirm::DeleteAccount;
              });
  advance(6.0f);
}

// The shortcuts and the web address, centred. The shortcuts' lines break only between two of them, never
// inside one ("Ctrl+," at the end of a line and "ajustes" on the next).
void footer(const Palette& palette, float width) {
  advance(16.0f);
  const ImVec2 top = snapped_cursor();
  const OnboardingColumn column{.left = top.x, .width = width};
  ImFont* small = font(FontFamily::Proportional, 12.5f);
  const auto text_width = [small](std::string_view t) {
    return small != nullptr ? small->CalcTextSizeA(12.5f, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x : 0.0f;
  };
  const std::vector<std::string> lines = lines_between_items(footer_shortcuts, footer_separator, width, text_width);
  std::string shown, said;
  for (const std::string& line : lines) shown.append(shown.empty() ? "" : "\n").append(line);
  for (const std::string_view item : footer_shortcuts) said.append(said.empty() ? "" : footer_separator).append(item);
  centred_text(column, shown, FontFamily::Proportional, 12.5f, palette.text_3);
  const float shortcuts_height = static_cast<float>(lines.size()) * 12.5f;
  const ImVec2 origin(ImGui::GetWindowPos().x - ImGui::GetScrollX(), ImGui::GetWindowPos().y - ImGui::GetScrollY());
  accessible_record(ImGui::GetID("##shortcuts"), AccessibleRole::Label, said, accessible_state::enabled,
                    ImRect(ImVec2(origin.x + top.x, origin.y + top.y),
                           ImVec2(origin.x + top.x + width, origin.y + top.y + shortcuts_height)));
  float link_width = 0.0f;
  if (ImFont* f = font(FontFamily::Proportional, 13.0f)) {
    link_width = f->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, product_web_address.data(),
                                  product_web_address.data() + product_web_address.size())
                     .x;
  }
  const float link_top = top.y + std::ceil(shortcuts_height) + 4.0f;
  ImGui::SetCursorPos(ImVec2(top.x, link_top));
  centre_in_column(column, link_width);
  if (link_button(palette.text_2, palette.text_3, product_web_address).clicked) {
    // Nothing is shown when no browser opens.
    static_cast<void>(open_url_with_desktop(product_web_address));
  }
  ImGui::SetCursorPos(ImVec2(top.x, link_top + std::ceil(ImGui::GetItemRectSize().y)));
}

}  // namespace

void draw_settings_header(const Palette& palette, const SettingsConfirm& confirm, bool& settings_open, bool escape) {
  if (icon_button(palette, icon::arrow_left, "Voltar (Esc)").clicked) settings_open = false;
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6.0f);
  text_label("Ajustes", FontFamily::Semibold, 17.0f, palette.text);
  accessible_record(ImGui::GetID("##title"), AccessibleRole::Heading, "Ajustes", accessible_state::enabled,
                    GImGui->LastItemData.Rect);
  // While a confirmation is open, Escape is its own: the first press closes it, a second the sheet.
  if (escape && !confirm.pending()) settings_open = false;
}

void draw_settings_sheet(const Palette& palette, bool& changed, SharedState& state, App& app, SettingsConfirm& confirm) {
  // The scroll bar floats in the right margin: the cards keep their width whatever the window's height.
  const float width = std::floor(std::max(0.0f, floating_scroll_width() - 32.0f));
  const ImVec2 top = snapped_cursor();
  ImGui::SetCursorPos(ImVec2(top.x + 16.0f, top.y));
  section(palette, "appearance", "Aparência", width, [&](float w) { appearance_card(palette, state, changed, w); });
  section(palette, "system", "Sistema", width, [&](float w) { system_card(palette, state, app, changed, w); });
  section(palette, "lock", "Bloqueio", width, [&](float w) { lock_card(palette, state, changed, w); });
  section(palette, "recovery", "Recuperação", width, [&](float w) { recovery_card(palette, confirm, w); });
  section(palette, "updates", "Atualizações", width, [&](float w) { updates_card(palette, state, app, changed, w); });
  section(palette, "session", "Sessão", width, [&](float w) { session_card(palette, state, app, confirm, w); });
  section(palette, "danger", "Zona de perigo", width, [&](float w) { danger_card(palette, confirm, w); });
  footer(palette, width);
  advance(24.0f);
}

}  // namespace brenlow
