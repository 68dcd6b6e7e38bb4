/*
 * Draws the add sheet's two single-entry views: the manual form, and the confirm step for a
 * candidate already held in `pending_single`. Both write straight into the AddSheet's text each
 * frame. On an accepted press they validate the sheet, either storing the failure in
 * `status_message` or passing the account to add_entry_to_vault. That function starts a vault edit
 * and keeps its handle in `saving`, which the primary buttons read as busy. The helpers in the
 * anonymous namespace place the secret's show/hide glyph, draw the advanced OTP options and draw
 * the code preview row.
 */
#include "ui/manual_entry.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <chrono>
#include <string>

#include "core/text.hpp"
#include "core/vault.hpp"
#include "ui/add_sheet.hpp"
#include "ui/add_sheet_rules.hpp"
#include "ui/code_row.hpp"  // grouped_code
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/status_strip.hpp"
#include "ui/vault_edits.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

namespace glyph {
constexpr const char* eye = "\xEE\x88\xA0";        // U+E220
constexpr const char* eye_slash = "\xEE\x88\xA4";  // U+E224
constexpr const char* caret_down = "\xEE\x84\xB6"; // U+E136
constexpr const char* caret_right = "\xEE\x84\xBA";// U+E13A
constexpr const char* key = "\xEE\x90\x8C";        // U+E40C
}  // namespace glyph

constexpr const char* email_hint = "voce@exemplo.com";
constexpr const char* site_hint = "github.com";

// A clickable label (glyph or text) that reports its click; a button for accessibility.
Response text_toggle(const Palette& palette, std::string_view text, float size, Color color, std::string_view name) {
  // Without the font, the hit area falls back to a size-by-size square so the toggle can still be
  // clicked; ImDrawList::AddText with a null font uses the draw list's current font.
  ImFont* f = font(FontFamily::Proportional, size);
  // A wrap width of 1e9 measures the label as a single unwrapped line.
  const ImVec2 extent = f != nullptr ? f->CalcTextSizeA(size, 1e9f, 0.0f, text.data(), text.data() + text.size())
                                     : ImVec2(size, size);
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, extent, true);
  // The text is drawn at the rectangle returned by interact, so the drawn label and its click area
  // coincide.
  ImGui::GetWindowDrawList()->AddText(f, size, in.rect.Min, to_imu32(color), text.data(), text.data() + text.size());
  if (in.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Recorded as a push button under `name` rather than its text, so a glyph-only toggle is
  // announced by a readable name.
  accessible_record(id, AccessibleRole::PushButton, name, button_states(id, true), in.rect);
  static_cast<void>(palette);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

// The label of the secret, "Segredo (Base32)"; returns where its show/hide glyph goes, at the row's
// right end (drawn after the field, so that Tab reaches the field first).
ImVec2 secret_label(const Palette& palette, const AddSheet& sheet) {
  // The window-local X before the label, used below as the left edge of the field's row.
  const float left = ImGui::GetCursorPosX();
  field_label(palette.text_2, "Segredo (Base32)");
  const float row_top = ImGui::GetItemRectMin().y;
  const float row_height = ImGui::GetItemRectSize().y;
  ImFont* f = font(FontFamily::Proportional, 14.0f);
  const char* glyph = sheet.show_secret ? glyph::eye_slash : glyph::eye;
  const float glyph_width = f != nullptr ? f->CalcTextSizeA(14.0f, 1e9f, 0.0f, glyph).x : 14.0f;
  const float glyph_height = f != nullptr ? f->FontSize : 14.0f;
  // Converts the glyph's spot to screen space and right-aligns it to the field. With window x 100,
  // left 20, sheet_width 400, no scroll and a 14-wide glyph, it lands at 506 and ends at 520 = 100
  // + 20 + 400. Vertically it is centred in the label's row: an 18-high row and a 14-high glyph
  // give row_top + 2.
  return ImVec2(ImGui::GetWindowPos().x + left + sheet_width() - glyph_width - ImGui::GetScrollX(),
                row_top + (row_height - glyph_height) * 0.5f);
}

// The show/hide glyph of the secret at `at`; a click flips whether the secret shows.
void secret_visibility_toggle(const Palette& palette, AddSheet& sheet, ImVec2 at) {
  // The layout goes on below the field as if the glyph had not been placed above it.
  ImGuiWindowTempData& layout = ImGui::GetCurrentWindow()->DC;
  // The layout state is saved because the glyph is drawn after the field, back up on the label's
  // row.
  const ImVec2 cursor = layout.CursorPos;
  const ImVec2 prev_line = layout.CursorPosPrevLine;
  const ImVec2 prev_size = layout.PrevLineSize;
  ImGui::SetCursorScreenPos(at);
  const char* glyph = sheet.show_secret ? glyph::eye_slash : glyph::eye;
  // The accessible name says what the click will do: hide while shown, show while hidden.
  if (text_toggle(palette, glyph, 14.0f, palette.text_3, sheet.show_secret ? "Ocultar segredo" : "Mostrar segredo")
          .clicked) {
    sheet.show_secret = !sheet.show_secret;
  }
  // All three values are restored, not just the cursor: ImGui's SameLine reads CursorPosPrevLine
  // and PrevLineSize, so a later SameLine would otherwise line up with the glyph's row.
  layout.CursorPos = cursor;
  layout.CursorPosPrevLine = prev_line;
  layout.PrevLineSize = prev_size;
}

// Three segmented controls write the chosen option's value back into the sheet. The algorithm
// passes through a uint32 copy because the options carry uint32 values and OtpAlgorithm is an
// enum; digits and period are bound directly.
void advanced_section(const Palette& palette, AddSheet& sheet) {
  static constexpr std::array<SegmentOption, 3> algorithms = {
      SegmentOption{static_cast<std::uint32_t>(OtpAlgorithm::SHA1), "SHA-1"},
      SegmentOption{static_cast<std::uint32_t>(OtpAlgorithm::SHA256), "SHA-256"},
      SegmentOption{static_cast<std::uint32_t>(OtpAlgorithm::SHA512), "SHA-512"},
  };
  static constexpr std::array<SegmentOption, 2> digit_options = {SegmentOption{6, "6"}, SegmentOption{8, "8"}};
  static constexpr std::array<SegmentOption, 2> period_options = {SegmentOption{30, "30 s"}, SegmentOption{60, "60 s"}};
  vertical_space(6.0f);
  field_label(palette.text_2, "Algoritmo");
  std::uint32_t algorithm = static_cast<std::uint32_t>(sheet.algorithm);
  segmented_control(palette, algorithm, algorithms, sheet_width(), "add-algorithm");
  sheet.algorithm = static_cast<OtpAlgorithm>(algorithm);
  vertical_space(6.0f);
  ImGui::BeginGroup();
  field_label(palette.text_2, "Dígitos");
  segmented_control(palette, sheet.digits, digit_options, sheet_half_width(), "add-digits");
  ImGui::EndGroup();
  // The gap is whatever the two half-width groups leave, so the period group ends flush with the
  // full-width algorithm control. With sheet_width 400 and halves of 192, the gap is 16.
  ImGui::SameLine(0.0f, sheet_width() - 2.0f * sheet_half_width());
  ImGui::BeginGroup();
  field_label(palette.text_2, "Período");
  segmented_control(palette, sheet.period, period_options, sheet_half_width(), "add-period");
  ImGui::EndGroup();
}

// The message under the confirm step's fields: at 13 in `danger`, wrapped, without a glyph.
void confirm_message(const Palette& palette, const AddSheet& sheet) {
  // Without a message, nothing is drawn, no space is added and no accessible label is recorded.
  if (!sheet.status_message) return;
  vertical_space(6.0f);
  text_label(*sheet.status_message, FontFamily::Proportional, 13.0f, palette.danger, true);
  // The label takes the rectangle of the text just drawn, so a screen reader finds the message
  // where it shows.
  accessible_record(ImGui::GetID("##confirm-status"), AccessibleRole::Label, *sheet.status_message,
                    accessible_state::enabled, GImGui->LastItemData.Rect);
}

// The preview row `width` wide at the cursor.
void code_preview_row(const Palette& palette, std::string_view code, std::uint32_t digits, std::uint32_t period,
                      float width) {
  ImFont* icon_font = font(FontFamily::Proportional, 18.0f);
  ImFont* code_font = font(FontFamily::Mono, 22.0f);
  ImFont* caption_font = font(FontFamily::Proportional, 12.5f);
  // If any of the three fonts is missing, the row draws nothing and reserves no space, because the
  // return comes before the Dummy.
  if (icon_font == nullptr || code_font == nullptr || caption_font == nullptr) return;
  const std::string shown = grouped_code(code);
  const std::string caption = code_preview_caption(digits, period);
  const float height = code_font->FontSize;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // One Dummy reserves the whole row (given width, code font height) so the layout advances by it.
  // Everything else is painted on the draw list inside that area.
  ImGui::Dummy(ImVec2(width, height));
  // The icon and the caption are centred on this midline and floored to whole pixels. The code is
  // top-aligned, since its height sets the row's height.
  const float cy = min.y + height * 0.5f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddText(icon_font, 18.0f, ImVec2(min.x, std::floor(cy - icon_font->FontSize * 0.5f)), to_imu32(palette.accent),
                glyph::key);
  const float icon_width = icon_font->CalcTextSizeA(18.0f, 1e9f, 0.0f, glyph::key).x;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  list->AddText(code_font, 22.0f, ImVec2(min.x + icon_width + gap, min.y), to_imu32(palette.text), shown.c_str());
  const ImVec2 caption_size = caption_font->CalcTextSizeA(12.5f, 1e9f, 0.0f, caption.c_str());
  // The caption is right-aligned: its left edge is min.x + width minus its measured width.
  list->AddText(caption_font, 12.5f, ImVec2(min.x + width - caption_size.x, std::floor(cy - caption_size.y * 0.5f)),
                to_imu32(palette.text_3), caption.c_str());
  // The accessible label joins the grouped code and the caption with ", ", covering the same
  // rectangle as the row.
  accessible_record(ImGui::GetID("add-preview"), AccessibleRole::Label, shown + ", " + caption, 0,
                    ImRect(min, ImVec2(min.x + width, min.y + height)));
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0 rather than a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

void add_entry_to_vault(App& app, SharedState& state, AddSheet& sheet, const NewAccount& account) {
  // The new_account_event outcome is repacked as a Result<EventData, EditError>, so
  // start_vault_edit takes either the event or the failure. Its return value fills `saving`, which
  // both forms treat as busy.
  auto added = new_account_event(account);
  Result<EventData, EditError> event = added ? Result<EventData, EditError>(std::move(*added)) : fail(added.error());
  sheet.saving = start_vault_edit(app, state, std::move(event), std::string(code_added_toast));
}

bool draw_manual_form(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  // The caret starts in the first field when the form appears empty.
  const bool appears = view_appears("add-manual-view");
  // Only the service, account and secret count here; text already in Sites does not stop the first
  // field from taking the caret.
  const bool empty = sheet.issuer_text.empty() && sheet.label_text.empty() && sheet.secret_text.empty();

  field_label(palette.text_2, "Serviço");
  // The caret is taken only on the frame the view appears, and only when those three fields are
  // empty, so a partly filled form keeps the caret where it was.
  text_field(palette, "add-issuer", sheet.issuer_text, "GitHub", sheet_width(), false, appears && empty);
  vertical_space(6.0f);
  field_label(palette.text_2, "Conta");
  text_field(palette, "add-label", sheet.label_text, email_hint, sheet_width(), false);
  vertical_space(6.0f);
  // This must run right before the secret field, because it reads the last item's rectangle (the
  // label) to place the glyph; the glyph itself is drawn once the field exists.
  const ImVec2 toggle_at = secret_label(palette, sheet);
  // A secret also while shown: no undo history, and the toolkit's copies and outgrown buffers are wiped.
  text_field(palette, "add-secret", sheet.secret_text, "QWEP RT4K HJ6V NB2L", sheet_width(),
             EditorOptions{.password = !sheet.show_secret, .secret = true});
  secret_visibility_toggle(palette, sheet, toggle_at);
  vertical_space(6.0f);
  field_label(palette.text_2, "Sites (opcional)");
  // The Sites field's response is kept because its `submitted` flag acts as the form's Enter path
  // below.
  const Response sites = text_field(palette, "add-sites", sheet.sites_text, site_hint, sheet_width(), false);
  vertical_space(8.0f);
  // The caret glyph points down while the section is open and right while it is closed.
  const std::string advanced =
      fill_template("{}  Avançado", {sheet.advanced_open ? glyph::caret_down : glyph::caret_right});
  if (text_toggle(palette, advanced, 13.0f, palette.text_2, "Avançado").clicked) sheet.advanced_open = !sheet.advanced_open;
  if (sheet.advanced_open) advanced_section(palette, sheet);
  vertical_space(14.0f);
  const bool enabled = manual_add_enabled(sheet);
  const bool clicked = busy_primary_button(palette, sheet.saving.has_value(), "Adicionar", enabled, sheet_width());
  // The add goes ahead when the button was clicked, or when Sites submitted while the form is
  // enabled. Any frame with an edit in `saving` stops here. For example, Enter in Sites on a form
  // that fails manual_add_enabled returns without validating.
  if ((!clicked && !(enabled && sites.submitted)) || sheet.saving) return true;

  auto entry = validate_manual_entry(sheet);
  if (!entry) {
    // A failed validation leaves the sheet open with the reason in `status_message` and starts no
    // edit.
    sheet.status_message = std::move(entry.error());
    return true;
  }
  add_entry_to_vault(app, state, sheet, *entry);
  return true;
}

void draw_code_preview(const Palette& palette, std::string_view code, std::uint32_t digits, std::uint32_t period) {
  // The row fills whatever content width is left at the cursor.
  code_preview_row(palette, code, digits, period, ImGui::GetContentRegionAvail().x);
}

bool draw_confirm_step(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  // The step must only be drawn while `pending_single` holds a candidate; it is dereferenced
  // without a check.
  const NewAccount& candidate = *sheet.pending_single;
  // The preview box: 14 of margin around a 372-wide row, on a `surface` plate.
  ImFont* code_font = font(FontFamily::Mono, 22.0f);
  const float row_height = code_font != nullptr ? code_font->FontSize : 22.0f;
  const ImVec2 box_min = ImGui::GetCursorScreenPos();
  // The box is 28 taller than the row, 14 above and 14 below. A 22-point code font gives a 50-high
  // box.
  const ImRect box(box_min, ImVec2(box_min.x + sheet_width(), box_min.y + row_height + 28.0f));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(box.Min, box.Max, to_imu32(palette.surface), 10.0f);
  inner_border(list, box, palette.hairline, 10.0f);
  ImGui::SetCursorScreenPos(ImVec2(box_min.x + 14.0f, box_min.y + 14.0f));
  // The code is computed from the current time each frame, so the preview follows the candidate's
  // period as it rolls over.
  code_preview_row(palette, candidate_code(candidate, unix_now()), candidate.digits, candidate.period,
                   sheet_width() - 28.0f);
  // The cursor goes back to the box's corner and one Dummy of the box's size is submitted, so the
  // layout continues under the whole plate rather than under the inner row.
  ImGui::SetCursorScreenPos(box_min);
  ImGui::Dummy(box.GetSize());

  vertical_space(12.0f);
  field_label(palette.text_2, "Serviço");
  // These fields use their own ids ("confirm-…") but bind the same sheet strings as the manual
  // form, so the text carries across while the editor state is separate.
  text_field(palette, "confirm-issuer", sheet.issuer_text, "GitHub", sheet_width(), false);
  vertical_space(6.0f);
  field_label(palette.text_2, "Conta");
  text_field(palette, "confirm-label", sheet.label_text, email_hint, sheet_width(), false);
  vertical_space(6.0f);
  field_label(palette.text_2, "Sites (opcional)");
  text_field(palette, "confirm-sites", sheet.sites_text, site_hint, sheet_width(), false);
  confirm_message(palette, sheet);
  vertical_space(14.0f);
  // The caption only informs: the add button stays enabled even when the vault already holds this
  // secret.
  if (vault_holds_secret(state.vault.get(), candidate.secret.span())) {
    text_label(already_in_vault_caption, FontFamily::Proportional, 12.5f, palette.text_3);
    vertical_space(6.0f);
  }
  // Both buttons are drawn before either is acted on, so the row always shows in full. Voltar is
  // checked first and wins if both report a click.
  const bool back = secondary_button(palette, "Voltar", sheet_half_width()).clicked;
  ImGui::SameLine(0.0f, sheet_width() - 2.0f * sheet_half_width());
  const bool add = busy_primary_button(palette, sheet.saving.has_value(), "Adicionar", true, sheet_half_width());
  if (back) {
    leave_confirm_step(sheet);
    return true;
  }
  if (!add) return true;
  // Failing validation keeps the step open and shows the reason through confirm_message on the
  // next frame.
  auto entry = validate_confirm_entry(sheet);
  if (!entry) {
    sheet.status_message = std::move(entry.error());
    return true;
  }
  add_entry_to_vault(app, state, sheet, *entry);
  return true;
}

}  // namespace brenlow
