/*
 * Draws the sheets laid over the codes screen: the edit sheet with its service, account and sites
 * fields and its Apagar/Salvar row, and the delete confirmation with its Cancelar/Apagar row. Each
 * draw function returns whether its sheet remains for the next frame, or sets that through
 * `stay_open`. A save starts a vault edit and keeps its handle in `sheet.saving`. settle_save runs
 * at the start of every button-row frame and again right after a save starts, so the sheet closes
 * or frees its button as soon as edit_end reports the write finished. Apagar in the edit sheet
 * only queues a delete sheet in app.next_sheet.
 */
#include "ui/edit_sheet.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "ui/fonts.hpp"
#include "ui/status_strip.hpp"
#include "ui/vault_edits.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// The sheet stays open for another try after a failed save, except for an entry deleted meanwhile (on another
// computer), which cannot be saved any more: its toast says so and the sheet goes.
bool keeps_open_after(const EditEnd& end) { return end.error && *end.error != EditError::NotFound; }

// A save whose write ended in this frame: the sheet goes, or waits no more.
void settle_save(const App& app, EditSheet& sheet, bool& stay_open) {
  // No save is in flight, so there is nothing to settle.
  if (!sheet.saving) return;
  const std::optional<EditEnd> end = edit_end(app, *sheet.saving);
  // The write is still pending; the handle stays and the Salvar button stays busy.
  if (!end) return;
  // Cleared before the outcome is judged, so after a failed save Salvar works again.
  sheet.saving.reset();
  // Success or NotFound closes the sheet; any other error leaves it open.
  if (!keeps_open_after(*end)) stay_open = false;
}

}  // namespace

void draw_sheet_header(std::string_view title, const Palette& palette, bool& close) {
  const float left = ImGui::GetCursorPosX();
  const float right = left + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 6.0f);
  text_label(title, FontFamily::Semibold, 17.0f, palette.text);
  ImGui::SameLine();
  // The close button sits 32 pixels in from the content's right edge at the row's top, while the
  // title was dropped 6 pixels lower.
  ImGui::SetCursorPos(ImVec2(right - 32.0f, top));
  if (icon_button(palette, icon::x, "Fechar (Esc)").clicked) close = true;
}

bool draw_edit_sheet_body(App& app, SharedState& state, const Palette& palette, EditSheet& sheet) {
  bool close = false;
  draw_sheet_header("Editar código", palette, close);
  // A close click ends the sheet at once, and its fields are not drawn in this frame.
  if (close) return false;
  vertical_space(8.0f);
  // The entry may have been removed since the sheet opened; in that case only the message and
  // Fechar are drawn.
  const bool exists = state.vault && state.vault->accounts.contains(sheet.account_id);
  if (!exists) {
    text_label(entry_gone_message, FontFamily::Proportional, 13.5f, palette.text_2);
    accessible_record(ImGui::GetID("##edit-gone"), AccessibleRole::Label, entry_gone_message, accessible_state::enabled,
                      GImGui->LastItemData.Rect);
    return !secondary_button(palette, "Fechar", sheet_width()).clicked;
  }
  // Each field is named by its label, as a screen reader says it; the hint is only an example.
  field_label(palette.text_2, "Serviço");
  text_field(palette, "edit-issuer", sheet.issuer, "GitHub", sheet_width(), EditorOptions{.accessible_name = "Serviço"});
  vertical_space(6.0f);
  field_label(palette.text_2, "Conta");
  text_field(palette, "edit-label", sheet.label, "voce@exemplo.com", sheet_width(),
             EditorOptions{.accessible_name = "Conta"});
  vertical_space(6.0f);
  field_label(palette.text_2, "Sites");
  // Only the sites field's response is kept, because Enter there counts as Salvar.
  const Response sites = text_field(palette, "edit-sites", sheet.sites, "github.com, exemplo.com", sheet_width(),
                                    EditorOptions{.accessible_name = "Sites"});
  text_label("Separe vários sites com vírgula.", FontFamily::Proportional, 12.5f, palette.text_3);
  // The message that a failed check in edit_sheet_event put in the sheet.
  if (sheet.error) {
    vertical_space(6.0f);
    text_label(*sheet.error, FontFamily::Proportional, 13.0f, palette.danger, true);
    accessible_record(ImGui::GetID("##edit-error"), AccessibleRole::Label, *sheet.error, accessible_state::enabled,
                      GImGui->LastItemData.Rect);
  }
  vertical_space(14.0f);
  bool stay_open = true;
  const Uuid id = sheet.account_id;
  draw_edit_sheet(palette, state, app, id, sheet, stay_open, sites.submitted);
  return stay_open;
}

void draw_edit_sheet(const Palette& palette, SharedState& state, App& app, const Uuid& account_id, EditSheet& sheet,
                     bool& stay_open, bool enter_in_sites) {
  // Settled first, so a write that ended since the last frame closes the sheet before its buttons
  // are drawn again.
  settle_save(app, sheet, stay_open);
  if (!stay_open) return;
  const float row_left = ImGui::GetCursorPosX();
  const bool delete_clicked =
      secondary_button(palette, fill_template("{}  Apagar\u2026", {icon::trash}), 130.0f).clicked;
  ImGui::SameLine();
  // Salvar is aligned right: at the full 400 width it starts 280 pixels past the row's left edge.
  ImGui::SetCursorPosX(row_left + sheet_width() - 120.0f);
  // While the rename is written the button turns: a second save would only write it again.
  const bool save_clicked = busy_primary_button(palette, sheet.saving.has_value(), "Salvar", true, 120.0f);
  if (delete_clicked) {
    // Unsaved edits are dropped; the confirmation takes the sheet's place from the next frame on.
    app.next_sheet = Sheet(delete_sheet_for(state.vault.get(), account_id));
    stay_open = false;
    return;
  }
  // Nothing happens without Salvar or Enter in the sites field, and a second request while a save
  // is in flight is dropped.
  if ((!save_clicked && !enter_in_sites) || sheet.saving) return;
  EditSaveEvent saved = edit_sheet_event(state.vault.get(), sheet);
  // When the texts fail their checks, sheet.error already holds the message; when no vault is
  // loaded, no edit is asked. In both cases the sheet stays.
  if (!saved.checked || !saved.edit) return;
  // A Locked, NotFound or Invalid result goes to apply_edit_result; of these, only NotFound closes
  // the sheet.
  if (!*saved.edit) {
    apply_edit_result(app, state, saved.edit->error());
    if (!keeps_open_after(EditEnd{saved.edit->error()})) stay_open = false;
    return;
  }
  sheet.saving = start_vault_edit(app, state, std::move(**saved.edit), std::string(changes_saved_toast));
  // Settled in the same frame, so a write that ends at once closes the sheet without waiting for
  // the next frame.
  settle_save(app, sheet, stay_open);
}

bool draw_delete_sheet(App& app, SharedState& state, const Palette& palette, const DeleteSheet& sheet) {
  text_label("Apagar este código?", FontFamily::Semibold, 17.0f, palette.text);
  accessible_record(ImGui::GetID("##delete-title"), AccessibleRole::Heading, "Apagar este código?",
                    accessible_state::enabled, GImGui->LastItemData.Rect);
  vertical_space(6.0f);
  const std::string warning = fill_template(
      "\u201c{}\u201d sai do cofre em todos os seus dispositivos. Antes, desative o 2FA no site ou tenha outro jeito de "
      "entrar.",
      {sheet.name});
  text_label(warning, FontFamily::Proportional, 13.5f, palette.text_2, true);
  accessible_record(ImGui::GetID("##delete-warning"), AccessibleRole::Label, warning, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
  vertical_space(16.0f);
  bool stay_open = true;
  draw_delete_code_confirm(palette, stay_open, sheet.account_id, state, app);
  return stay_open;
}

void draw_delete_code_confirm(const Palette& palette, bool& stay_open, const Uuid& account_id, SharedState& state,
                              App& app) {
  const bool cancel = secondary_button(palette, "Cancelar", sheet_half_width()).clicked;
  // The gap is what the two half widths leave of the sheet width, which is always 8 pixels.
  ImGui::SameLine(0.0f, sheet_width() - 2.0f * sheet_half_width());
  const bool erase = danger_button(palette, "Apagar", true, sheet_half_width()).clicked;
  if (cancel) {
    stay_open = false;
    return;
  }
  if (!erase) return;
  // The confirmation goes at once; the entry goes when its deletion is in the file, with the toast.
  if (VaultEditEvent event = delete_entry_event(state.vault.get(), account_id)) {
    start_vault_edit(app, state, std::move(*event), std::string(code_deleted_toast));
  }
  stay_open = false;
}

float sheet_width() {
  // With a 300-wide content region the sheet is 300 wide and each half is (300 − 8) / 2 = 146.
  return std::min(400.0f, ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x);
}

float sheet_half_width() { return (sheet_width() - 8.0f) * 0.5f; }

void field_label(Color color, std::string_view text) { text_label(text, FontFamily::Proportional, 12.5f, color); }

}  // namespace brenlow
