#include "ui/import_review.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "core/import/import_review.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/import_review_rules.hpp"
#include "ui/status_strip.hpp"
#include "ui/vault_edits.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

constexpr float row_height = 36.0f;
constexpr float row_gap = 4.0f;

// Starts importing the chosen rows: the checks fail at once with their toast, or the sheet waits in `saving`
// for the new codes to be sealed and stored (a large import takes longer than a frame).
void run_import(App& app, SharedState& state, AddSheet& sheet) {
  if (!state.vault) return;
  auto plan = plan_import(*state.vault, *sheet.review_rows);
  if (!plan) {
    apply_edit_result(app, state, plan.error());
    return;
  }
  const ImportSummary summary{plan->added.size(), plan->already};
  sheet.saving = start_vault_edit(app, state, std::move(plan->added), import_summary_text(summary));
}

}  // namespace

void draw_import_row(const Palette& palette, ImportRow& row) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const std::string label = import_row_switch_label(row);
  ImGui::SetCursorScreenPos(ImVec2(min.x, min.y + (row_height - 20.0f) * 0.5f));
  if (!row_switchable(row)) row.selected = false;
  toggle_switch(palette, row.selected, label, row_switchable(row));
  const std::optional<std::string> subtitle = import_row_subtitle(row);
  ImFont* title_font = font(FontFamily::Semibold, 13.5f);
  ImFont* subtitle_font = font(FontFamily::Proportional, 12.5f);
  const float title_height = title_font != nullptr ? title_font->FontSize : 13.5f;
  const float subtitle_height = subtitle && subtitle_font != nullptr ? subtitle_font->FontSize : 0.0f;
  const float x = min.x + 36.0f + 12.0f;
  const float clip_right = min.x + ImGui::GetContentRegionAvail().x;
  const float top = min.y + (row_height - title_height - subtitle_height) * 0.5f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(ImVec2(x, min.y), ImVec2(clip_right, min.y + row_height), true);
  const std::string& title = import_row_title(row);
  if (title_font != nullptr) list->AddText(title_font, 13.5f, ImVec2(x, top), to_imu32(palette.text), title.c_str());
  if (subtitle && subtitle_font != nullptr) {
    list->AddText(subtitle_font, 12.5f, ImVec2(x, top + title_height), to_imu32(palette.text_3), subtitle->c_str());
  }
  list->PopClipRect();
  // The texts are drawn, not laid out as items: their records let a screen reader read why a switch is off.
  accessible_record(ImGui::GetID("##title"), AccessibleRole::Label, title, accessible_state::enabled,
                    ImRect(ImVec2(x, top), ImVec2(clip_right, top + title_height)));
  if (subtitle) {
    accessible_record(ImGui::GetID("##subtitle"), AccessibleRole::Label, *subtitle, accessible_state::enabled,
                      ImRect(ImVec2(x, top + title_height), ImVec2(clip_right, top + title_height + subtitle_height)));
  }
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(clip_right - min.x, row_height));
}

void draw_import_preview_list(std::span<ImportRow> rows, const Palette& palette) {
  const int count = static_cast<int>(rows.size());
  a11y::Container list(ImGui::GetID("##rows"), AccessibleRole::List, "Códigos lidos", 0, static_cast<std::uint32_t>(count));
  ImGuiListClipper clipper;
  clipper.Begin(count, row_height + row_gap);
  // The first and the last rows are drawn also out of view: Tab coming round from the end of the sheet and
  // Shift+Tab from the button below land on them, and the toolkit then scrolls to them. (It keeps the row
  // with the keyboard focus, and the next one Tab or an arrow asks for, by itself.)
  clipper.ForceDisplayRangeByIndices(0, 1);
  clipper.ForceDisplayRangeByIndices(count - 1, count);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::PushID(i);
      a11y::RowScope row(static_cast<std::uint32_t>(i) + 1, static_cast<std::uint32_t>(count));
      draw_import_row(palette, rows[static_cast<std::size_t>(i)]);
      ImGui::PopID();
      vertical_space(row_gap);
    }
  }
}

bool draw_import_review(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  // A review opens at its top and its first row: the toolkit keeps a scrolling area's offset from the
  // last time it was shown (an earlier review scrolled to its end, a taller view of the same panel).
  const bool appears = view_appears("import-review-view");
  if (appears) ImGui::SetScrollY(0.0f);
  bool close = false;
  draw_sheet_header("Importar códigos", palette, close);
  if (close) return false;
  vertical_space(8.0f);

  if (const std::optional<BatchLine> line = batch_line(sheet.import_session)) {
    text_label(line->text, FontFamily::Proportional, 13.0f, line->complete ? palette.success : palette.accent);
    vertical_space(6.0f);
  }

  std::vector<ImportRow>& rows = *sheet.review_rows;
  if (!rows.empty()) {
    // At most 300 high; shorter lists take only their rows' height. Flattened for the keyboard: Tab walks
    // into the list's switches as into the rest of the sheet (else it skips the whole list).
    const float height = std::min(300.0f, static_cast<float>(rows.size()) * (row_height + row_gap));
    if (appears) ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##import-rows", ImVec2(sheet_width(), height), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
    draw_import_preview_list(rows, palette);
    floating_scroll_bar(palette);
    ImGui::EndChild();
  }

  if (const std::optional<std::string> line = unsupported_line(sheet.import_session)) {
    vertical_space(4.0f);
    text_label(*line, FontFamily::Proportional, 12.5f, palette.text_3, true);
  }
  // The review has no message line of its own, but codes read past the limit must not vanish unsaid.
  if (sheet.status_message == too_many_codes_message) draw_status_line(palette, sheet);

  vertical_space(12.0f);
  const std::size_t count = importable_count(rows);
  if (busy_primary_button(palette, sheet.saving.has_value(), import_button_label(count), count != 0, sheet_width())) {
    run_import(app, state, sheet);
  }
  return true;
}

}  // namespace brenlow
