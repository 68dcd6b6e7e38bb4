#include "ui/add_sheet.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/image_reading.hpp"
#include "app/screen_scan_start.hpp"
#include "core/text.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet_rules.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/import_review.hpp"
#include "ui/keyboard.hpp"
#include "ui/link_field.hpp"
#include "ui/manual_entry.hpp"
#include "ui/vault_edits.hpp"

namespace brenlow {

namespace {

constexpr std::string_view reading_cancel_hint = "Esc cancela";

namespace glyph {
constexpr const char* monitor = "\xEE\x8C\xAE";    // U+E32E
constexpr const char* image = "\xEE\x8B\x8A";      // U+E2CA
constexpr const char* clipboard = "\xEE\x86\x98";  // U+E198
}  // namespace glyph

// Text at `size` in a family, its line's vertical centre at `centre_y`.
void text_centred_on_line(ImDrawList* list, FontFamily family, float size, float x, float centre_y, Color color,
                          std::string_view text) {
  ImFont* f = font(family, size);
  if (f == nullptr) return;
  list->AddText(f, size, ImVec2(x, std::floor(centre_y - size * 0.5f)), to_imu32(color), text.data(),
                text.data() + text.size());
}

// A card of the QR mode as drawn: its plate in `fill`, the icon tile, the title and the description; the
// tile's rectangle, for what goes on it.
ImRect card_face(const Palette& palette, const ImRect& rect, Color fill, std::string_view title,
                 std::string_view description) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(rect.Min, rect.Max, to_imu32(fill), 10.0f);
  inner_border(list, rect, palette.hairline, 10.0f);
  const float cy = (rect.Min.y + rect.Max.y) * 0.5f;
  const ImRect tile(ImVec2(rect.Min.x + 30.0f - 17.0f, cy - 17.0f), ImVec2(rect.Min.x + 30.0f + 17.0f, cy + 17.0f));
  list->AddRectFilled(tile.Min, tile.Max, to_imu32(palette.accent_tint), 9.0f);
  const float x = rect.Min.x + 58.0f;
  text_centred_on_line(list, FontFamily::Semibold, 14.0f, x, cy - 9.0f, palette.text, title);
  text_centred_on_line(list, FontFamily::Proportional, 12.5f, x, cy + 10.0f, palette.text_3, description);
  return tile;
}

// The mode selector: three segments over the whole width.
void draw_mode_selector(const Palette& palette, AddSheet& sheet) {
  static constexpr std::array<SegmentOption, 3> modes = {
      SegmentOption{static_cast<std::uint32_t>(AddMode::Qr), "Ler QR code"},
      SegmentOption{static_cast<std::uint32_t>(AddMode::Link), "Colar link"},
      SegmentOption{static_cast<std::uint32_t>(AddMode::Manual), "Digitar"},
  };
  std::uint32_t mode = static_cast<std::uint32_t>(sheet.mode);
  segmented_control(palette, mode, modes, sheet_width(), "add-mode");
  if (mode != static_cast<std::uint32_t>(sheet.mode)) {
    sheet.mode = static_cast<AddMode>(mode);
    sheet.status_message.reset();
  }
}

// The answer of the image dialog, when it was asked by this sheet.
void take_image_dialog_answer(App& app, AddSheet& sheet) {
  ImageDialog& dialog = app.image_dialog;
  if (dialog.asked_by.lock() != sheet.scan_slot) return;
  std::optional<FileDialogResult> answer = dialog.slot->take();
  if (!answer) return;
  dialog.asked_by.reset();
  if (const auto* chosen = std::get_if<FileChosen>(&*answer)) {
    start_sheet_reading(
        sheet, SheetReading::Source::ImageFile,
        [path = std::filesystem::path(chosen->path)](std::stop_token stop) {
          return read_image_file(path, scan_image_in_child, std::move(stop));
        },
        app.wake);
  } else if (std::holds_alternative<FileDialogUnavailable>(*answer)) {
    sheet.status_message = std::string(file_dialog_unavailable_message);
  } else if (std::holds_alternative<FileDialogRefused>(*answer)) {
    sheet.status_message = std::string(image_file_unreadable_message);
  }
}

// In place of the card whose source is being read: the card's plate with a turning spinner in its icon
// tile, what is read and how to cancel it. A label for screen readers.
void reading_plate(const Palette& palette, std::string_view title) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(sheet_width(), 60.0f));
  const ImRect rect(min, ImVec2(min.x + sheet_width(), min.y + 60.0f));
  const ImRect tile = card_face(palette, rect, palette.surface, title, reading_cancel_hint);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(tile.GetCenter().x - 9.0f, tile.GetCenter().y - 9.0f));
  spinner(18.0f, palette.accent);
  ImGui::SetCursorScreenPos(after);
  accessible_record(ImGui::GetID("##reading"), AccessibleRole::Label, title, accessible_state::enabled, rect);
}

bool reading_from(const AddSheet& sheet, SheetReading::Source source) {
  return sheet.reading && sheet.reading->source == source;
}

void draw_qr_mode(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  if (sheet.scanning) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(sheet_width(), 60.0f));
    ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + sheet_width(), min.y + 60.0f), to_imu32(palette.surface),
                                              10.0f);
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(min.x + (sheet_width() - 18.0f) * 0.5f, min.y + 21.0f));
    spinner(18.0f, palette.accent);
    ImGui::SetCursorScreenPos(after);
  } else if (option_card(palette, glyph::monitor, "Ler da tela", "Procura QR codes em todos os monitores").clicked) {
    start_screen_scan(sheet, state, app.shared, app.wake);
  }

  vertical_space(8.0f);
  if (reading_from(sheet, SheetReading::Source::ImageFile)) {
    reading_plate(palette, reading_title(SheetReading::Source::ImageFile));
  } else if (option_card(palette, glyph::image, "Abrir imagem\u2026", "Print ou foto do QR (PNG, JPG)").clicked) {
    // While a dialog is already open the slot refuses a second one and this click changes nothing.
    if (start_file_dialog(app.image_dialog.slot, image_dialog_request(), app.wake, app.image_dialog.options)) {
      app.image_dialog.asked_by = sheet.scan_slot;
    }
  }

  vertical_space(8.0f);
  // Ctrl+V is taken before the card, as a key press matched by its symbol (this toolkit has no paste
  // event), so no other widget sees it.
  const bool paste = take_shortcut('v');
  bool card = false;
  if (reading_from(sheet, SheetReading::Source::Clipboard)) {
    reading_plate(palette, reading_title(SheetReading::Source::Clipboard));
  } else {
    card = option_card(palette, glyph::clipboard, "Colar da área de transferência",
                       "Imagem do QR ou link otpauth://  \u00B7  Ctrl+V")
               .clicked;
  }
  if (paste || card) {
    start_sheet_reading(
        sheet, SheetReading::Source::Clipboard,
        [](std::stop_token stop) {
          return read_clipboard_codes(scan_image_in_child, std::move(stop),
                                      std::chrono::steady_clock::now() + clipboard_read_time);
        },
        app.wake);
  }

  vertical_space(10.0f);
  text_label("Para trazer tudo do Google Authenticator, use Transferir contas \u203A Exportar e leia cada QR.",
             FontFamily::Proportional, 12.5f, palette.text_3, true);
}

void draw_link_mode(App& app, const Palette& palette, AddSheet& sheet,
                    const VaultSecretsOnDemand& secrets) {
  const bool appears = view_appears("add-link-view");
  field_label(palette.text_2, "Link otpauth:// ou de exportação do Google Authenticator");
  // Ctrl+V or Shift+Insert in the field reads the clipboard on a thread of its own (a slow or huge clipboard
  // never stops the window); the text then goes in at the caret, or at the end when the field was left
  // meanwhile.
  if (link_field_paste_requested()) {
    start_sheet_reading(
        sheet, SheetReading::Source::LinkPaste,
        [](std::stop_token) { return read_clipboard_text(std::chrono::steady_clock::now() + clipboard_read_time); },
        app.wake);
  }
  link_field(palette, sheet.link_text, sheet.link_paste, appears && sheet.link_text.empty());
  if (reading_from(sheet, SheetReading::Source::LinkPaste)) {
    vertical_space(8.0f);
    reading_plate(palette, reading_title(SheetReading::Source::LinkPaste));
  }
  vertical_space(6.0f);
  text_label("Alguns sites mostram este link ao lado do QR code, em \u201CNão consegue ler o QR?\u201D.",
             FontFamily::Proportional, 12.5f, palette.text_3, true);
  vertical_space(12.0f);
  if (primary_button(palette.accent_fill, palette.on_accent, "Continuar", sheet_width(), link_continue_enabled(sheet))
          .clicked) {
    submit_links(sheet, secrets);
  }
}

}  // namespace

bool view_appears(const char* view) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(view);
  const int frame = ImGui::GetFrameCount();
  const int last = storage->GetInt(key, -10);
  storage->SetInt(key, frame);
  return last != frame - 1;
}

AddSheet new_add_sheet() { return AddSheet{}; }

FileDialogRequest image_dialog_request() {
  return FileDialogRequest{
      .kind = FileDialogKind::Open,
      .title = "Abrir imagem",
      .proposed_name = {},
      .filters = {FileFilter{.name = "Imagens",
                             .extensions = {"png", "jpg", "jpeg", "bmp", "webp", "gif"},
                             .mime_types = {"image/png", "image/jpeg", "image/bmp", "image/webp", "image/gif"}}},
      .parent_window = {},
  };
}

Response option_card(const Palette& palette, const char* glyph, std::string_view title, std::string_view description) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(sheet_width(), 60.0f), true);
  const float h = animate_towards(id, in.hovered ? 1.0f : 0.0f, 0.14f);
  const ImRect tile = card_face(palette, in.rect, lerp_color(palette.surface, palette.surface_2, h), title, description);
  centred_text(ImGui::GetWindowDrawList(), tile, FontFamily::Proportional, 18.0f, to_imu32(palette.accent), glyph);
  if (in.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  accessible_record(id, AccessibleRole::PushButton, title, button_states(id, true), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

void draw_status_line(const Palette& palette, const AddSheet& sheet) {
  if (!sheet.status_message) return;
  vertical_space(8.0f);
  text_label(fill_template("{}  {}", {icon::warning_circle, *sheet.status_message}), FontFamily::Proportional, 13.0f,
             palette.danger, true);
  accessible_record(ImGui::GetID("##add-status"), AccessibleRole::Label, *sheet.status_message,
                    accessible_state::enabled, GImGui->LastItemData.Rect);
}

namespace {

// The sheet's addition or import, when its write ended in this frame: true when it was stored (the sheet's
// work is done); after a failure the sheet stays for another try.
bool addition_stored(const App& app, AddSheet& sheet) {
  if (!sheet.saving) return false;
  const std::optional<EditEnd> end = edit_end(app, *sheet.saving);
  if (!end) return false;
  sheet.saving.reset();
  return !end->error;
}

bool draw_add_sheet_view(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  const VaultSecretsOnDemand secrets(state.vault.get());
  const bool scanned = take_scan_result(sheet, secrets);
  const bool read = take_reading_result(sheet, secrets);
  // What a scan or a reading held is gone now, megabytes at times (a paste of 100,000 codes is refused
  // whole); without a trim the freed blocks would stay resident.
  if (scanned || read) ::malloc_trim(0);
  take_image_dialog_answer(app, sheet);
  // Escape first cancels a reading (a second one closes the sheet).
  if (sheet.reading && take_escape(app, EscapeOwner::CodeSheet)) cancel_reading(sheet);
  // Keeps frames coming while a scan or a reading runs, so its spinner turns and its result is taken at
  // once.
  if (sheet.scanning || sheet.reading) request_frame_soon();

  if (sheet.review_rows) return draw_import_review(app, state, palette, sheet);

  bool close = false;
  draw_sheet_header(add_sheet_title(sheet), palette, close);
  if (close) return false;
  vertical_space(8.0f);

  if (sheet.pending_single) return draw_confirm_step(app, state, palette, sheet);

  draw_mode_selector(palette, sheet);
  vertical_space(14.0f);
  bool keep_open = true;
  switch (sheet.mode) {
    case AddMode::Qr:
      draw_qr_mode(app, state, palette, sheet);
      break;
    case AddMode::Link:
      draw_link_mode(app, palette, sheet, secrets);
      break;
    case AddMode::Manual:
      keep_open = draw_manual_form(app, state, palette, sheet);
      break;
  }
  if (!keep_open) return false;
  draw_status_line(palette, sheet);
  return true;
}

}  // namespace

bool draw_add_sheet(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  if (addition_stored(app, sheet)) return false;
  // An addition whose write ended at once (nothing to wait for) closes in the frame it was asked.
  return draw_add_sheet_view(app, state, palette, sheet) && !addition_stored(app, sheet);
}

}  // namespace brenlow
