/*
 * Turns a vault edit's outcome and the shared sync state into what the bottom strip of the codes
 * screen shows and does. apply_edit_result is where an edit ends: it posts a toast for an error,
 * or recounts unpushed rows, moves the sync status through status_after_edit and asks for a sync
 * soon. draw_status_strip reads the same state on each frame. status_line picks the left side's
 * icon, text and tone. status_action picks the right side: a link that sends a sync or sign-in
 * command, or a plain count of the vault's codes.
 */
#include "ui/status_strip.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/widgets.hpp"

namespace brenlow {

// Storage breaks out of the switch, so it shares the generic retry toast with any value the switch
// does not name.
const char* edit_error_text(EditError error) {
  switch (error) {
    case EditError::Invalid:
      return "Verifique os campos informados.";
    case EditError::NotFound:
      return "Este código não existe mais.";
    case EditError::Locked:
      return "O Brenlow foi bloqueado.";
    case EditError::TooLarge:
      return "Este código tem dados demais para salvar.";
    case EditError::Storage:
      break;
  }
  return "Não foi possível salvar. Tente de novo.";
}

// Only Synced and Offline react to the count. A synced store with unpushed rows shows as Syncing,
// and an offline one whose count reached zero goes back to Synced: (Offline, 0) gives Synced and
// (Offline, 2) stays Offline. Syncing, SessionExpired and Error pass through unchanged.
SyncStatus status_after_edit(SyncStatus status, std::uint64_t pending) {
  if (status == SyncStatus::Synced) return pending > 0 ? SyncStatus::Syncing : SyncStatus::Synced;
  if (status == SyncStatus::Offline) return pending > 0 ? SyncStatus::Offline : SyncStatus::Synced;
  return status;
}

void apply_edit_result(App& app, SharedState& state, const EditOutcome& outcome) {
  if (const auto* error = std::get_if<EditError>(&outcome)) {
    post_toast(state, edit_error_text(*error));
    return;
  }
  const auto* success = std::get_if<EditSucceeded>(&outcome);
  // NothingToReport lands here and leaves the state untouched.
  if (success == nullptr) return;
  // With no open store the count is taken as zero, so an Offline status becomes Synced.
  const std::uint64_t pending = state.store ? state.store->pending_count() : 0;
  state.sync_status = status_after_edit(state.sync_status, pending);
  state.pending_count = pending;
  app.commands.send(Command::SyncSoon{});
  if (!success->text.empty()) post_toast(state, success->text);
}

StatusLine status_line(SyncStatus status, std::uint64_t pending) {
  switch (status) {
    case SyncStatus::Synced:
      return {icon::cloud_check, "Sincronizado", StatusLine::Tone::Text3};
    case SyncStatus::Syncing:
      return {icon::arrows_clockwise, "Sincronizando…", StatusLine::Tone::Text3};
    case SyncStatus::Offline:
      if (pending == 0) return {icon::cloud_slash, "Offline", StatusLine::Tone::Text3};
      // Pending changes lengthen the text, for example 3 gives "Offline · 3 alterações pendentes"
      // with the singular form for exactly 1, in the brighter Text2 tone.
      return {icon::cloud_slash,
              "Offline · " + std::to_string(pending) + (pending == 1 ? " alteração pendente" : " alterações pendentes"),
              StatusLine::Tone::Text2};
    case SyncStatus::SessionExpired:
      return {icon::warning_circle, "Sessão expirada", StatusLine::Tone::Accent};
    case SyncStatus::Error:
      break;
  }
  // Error, and any value the switch does not name, falls through to the danger-toned line.
  return {icon::warning_circle, "Erro ao sincronizar", StatusLine::Tone::Danger};
}

StatusAction status_action(SyncStatus status, const Vault* vault) {
  switch (status) {
    case SyncStatus::Offline:
    case SyncStatus::Error:
      return {StatusAction::Kind::Retry, "Tentar de novo"};
    case SyncStatus::SessionExpired:
      return {StatusAction::Kind::SignInAgain, "Entrar novamente"};
    case SyncStatus::Synced:
    case SyncStatus::Syncing:
      break;
  }
  // With no vault open the default action has Kind::None, which draw_status_strip skips.
  if (vault == nullptr) return {};
  const std::size_t n = vault->accounts.size();
  return {StatusAction::Kind::Count, std::to_string(n) + (n == 1 ? " código" : " códigos")};
}

void draw_status_strip(const ImRect& rect, SharedState& state, App& app, const Palette& palette) {
  const float left = rect.Min.x + 16.0f;
  const float right = rect.Max.x - 16.0f;
  const float cy = (rect.Min.y + rect.Max.y) * 0.5f;
  const StatusLine line = status_line(state.sync_status, state.pending_count);
  // Text3 is the fallback, so the quiet states need no branch of their own.
  const Color tone = line.tone == StatusLine::Tone::Text2    ? palette.text_2
                     : line.tone == StatusLine::Tone::Accent ? palette.accent
                     : line.tone == StatusLine::Tone::Danger ? palette.danger
                                                             : palette.text_3;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float x = left;
  if (ImFont* f = font(FontFamily::Proportional, 14.0f)) {
    // A huge width with zero wrap width measures the text on one line. Each piece is centred on cy
    // and floored to a whole pixel.
    const ImVec2 s = f->CalcTextSizeA(14.0f, 1e9f, 0.0f, line.icon);
    list->AddText(f, 14.0f, ImVec2(x, std::floor(cy - s.y * 0.5f)), to_imu32(tone), line.icon);
    // The label starts after the icon and the style's item spacing. Without the icon font it
    // starts at the left inset.
    x += s.x + ImGui::GetStyle().ItemSpacing.x;
  }
  if (ImFont* f = font(FontFamily::Proportional, 12.5f)) {
    const ImVec2 s = f->CalcTextSizeA(12.5f, 1e9f, 0.0f, line.text.c_str());
    const ImVec2 at(x, std::floor(cy - s.y * 0.5f));
    list->AddText(f, 12.5f, at, to_imu32(tone), line.text.c_str());
    accessible_record(ImGui::GetID("##status"), AccessibleRole::Label, line.text, accessible_state::enabled,
                      ImRect(at, ImVec2(at.x + s.x, at.y + s.y)));
  }
  const StatusAction action = status_action(state.sync_status, state.vault.get());
  if (action.kind == StatusAction::Kind::None) return;
  ImFont* f = font(FontFamily::Proportional, action.kind == StatusAction::Kind::Count ? 12.5f : 13.0f);
  if (f == nullptr) return;
  // The size repeats the choice made for the font (12.5 for the count, 13 for a link) so that
  // measuring and drawing agree.
  const float size = action.kind == StatusAction::Kind::Count ? 12.5f : 13.0f;
  const ImVec2 s = f->CalcTextSizeA(size, 1e9f, 0.0f, action.text.c_str());
  // Right-aligned so that the text ends at the 16-pixel inset.
  const ImVec2 at(std::floor(right - s.x), std::floor(cy - s.y * 0.5f));
  if (action.kind == StatusAction::Kind::Count) {
    list->AddText(f, size, at, to_imu32(palette.text_3), action.text.c_str());
    accessible_record(ImGui::GetID("##count"), AccessibleRole::Label, action.text, accessible_state::enabled,
                      ImRect(at, ImVec2(at.x + s.x, at.y + s.y)));
    return;
  }
  // The link is placed by moving the window's layout cursor; the cursor is put back afterwards so
  // that later items are laid out as if the link were not there.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(at);
  ImGui::PushID("status-link");
  if (link_button(palette.text_2, palette.text_3, action.text).clicked) {
    if (action.kind == StatusAction::Kind::Retry) app.commands.send(Command::SyncNow{});
    // An expired session sends ResendCode, not a sync.
    if (action.kind == StatusAction::Kind::SignInAgain) app.commands.send(Command::ResendCode{});
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(cursor);
}

}  // namespace brenlow
