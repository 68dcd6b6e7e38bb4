#include "ui/add_sheet.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "ui/manual_entry.hpp"
#include "ui/secret_text.hpp"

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

// Clips everything the editor's scrolling area drew after its own frame and scroll bar (its first
// command) to `rect`, so that no line, scrolled or long, reaches the field's rounded border.
void keep_text_inside(ImGuiWindow* area, const ImRect& rect) {
  ImVector<ImDrawCmd>& commands = area->DrawList->CmdBuffer;
  for (int i = 1; i < commands.Size; ++i) {
    ImVec4& clip = commands[i].ClipRect;
    clip = ImVec4(std::max(clip.x, rect.Min.x), std::max(clip.y, rect.Min.y), std::min(clip.z, rect.Max.x),
                  std::min(clip.w, rect.Max.y));
  }
}

// The link editor's text and a paste waiting to be inserted at its caret.
struct LinkEdit {
  std::string* text;
  std::optional<std::string>* paste;
};

int link_edit_callback(ImGuiInputTextCallbackData* data) {
  auto* edit = static_cast<LinkEdit*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    data->UserData = edit->text;
    const int result = secret_string_resize(data);
    data->UserData = edit;
    return result;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && *edit->paste) {
    // As the toolkit's own paste does: the selection is replaced, the caret ends after the text.
    if (data->HasSelection()) {
      const int start = std::min(data->SelectionStart, data->SelectionEnd);
      data->DeleteChars(start, std::abs(data->SelectionEnd - data->SelectionStart));
      data->CursorPos = start;
    }
    const std::string& paste = **edit->paste;
    data->InsertChars(data->CursorPos, paste.data(), paste.data() + paste.size());
    data->SelectionStart = data->SelectionEnd = data->CursorPos;
    wipe_string(**edit->paste);
    edit->paste->reset();
  }
  return 0;
}

// The multi-line link input: the toolkit's editor in the sheet's field colours, monospace 13, four rows.
// Ctrl+V in it reads the clipboard on a thread of its own (a slow or huge clipboard never stops the
// window); the text then goes in at the caret, or at the end when the field was left meanwhile.
void link_input(App& app, const Palette& palette, AddSheet& sheet, bool focus_now) {
  std::string& text = sheet.link_text;
  static constexpr const char* label = "##add-link";
  static constexpr std::string_view name = "Link otpauth:// ou de exportação do Google Authenticator";
  static constexpr std::string_view hint = "otpauth://totp/\u2026";
  ImGuiContext& g = *GImGui;
  const ImGuiID id = ImGui::GetID(label);
  bool refocus = false;
  if (auto typed = a11y::take_text(id)) {
    // An active editor keeps its own copy of the text and would write it back over the new one.
    if (g.ActiveId == id) {
      ImGui::ClearActiveID();
      refocus = true;
    }
    wipe_string(text);
    text = std::move(*typed);
  }
  if (sheet.link_paste && g.ActiveId != id) {
    text += *sheet.link_paste;
    wipe_string(*sheet.link_paste);
    sheet.link_paste.reset();
  }
  if ((focus_now || refocus || a11y::take(id, AccessibleAction::Kind::Focus)) && g.ActiveId != id) {
    g.NavActivateInputId = id;
    g.NavActivateFlags = ImGuiActivateFlags_PreferInput;
  }
  if (g.ActiveId == id && take_shortcut('v')) {
    start_sheet_reading(
        sheet, SheetReading::Source::LinkPaste,
        [](std::stop_token) { return read_clipboard_text(std::chrono::steady_clock::now() + clipboard_read_time); },
        app.wake);
  }
  ImFont* mono = font(FontFamily::Mono, 13.0f);
  const float line = mono != nullptr ? mono->FontSize : 13.0f;
  const ImVec2 size(sheet_width(), 4.0f * line + 18.0f);
  const bool active = g.ActiveId == id;
  {
    ScopedFont f(FontFamily::Mono, 13.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 9.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imvec4(active ? palette.accent : palette.hairline));
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, ImVec4(0, 0, 0, 0));  // the accent border shows the focus
    ScopeExit pop([] {
      ImGui::PopStyleColor(5);
      ImGui::PopStyleVar(3);
    });
    // The links hold secrets: edited like a secret field (no undo history, outgrown buffers wiped, the
    // toolkit's copies wiped once the field is left or emptied).
    LinkEdit edit{&text, &sheet.link_paste};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_NoUndoRedo;
    if (sheet.link_paste) flags |= ImGuiInputTextFlags_CallbackAlways;
    ImGui::InputTextMultiline(label, text.data(), text.capacity() + 1, size, flags, link_edit_callback, &edit);
    // The editor draws its text in a scrolling area of its own, inside the frame's margins.
    // (The toolkit names that area after the window, the field's label and its id.)
    const std::string area_name = std::string(ImGui::GetCurrentWindow()->Name) + "/" + label + "_" + [&] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", id);
      return std::string(hex);
    }();
    if (ImGuiWindow* area = ImGui::FindWindowByName(area_name.c_str()); area != nullptr && area->Active) {
      const ImRect frame = g.LastItemData.Rect;
      const ImRect text_area(ImVec2(frame.Min.x + 10.0f, frame.Min.y + 8.0f), ImVec2(frame.Max.x - 10.0f, frame.Max.y - 8.0f));
      keep_text_inside(area, text_area);
      paint_text_cursor(id, area->DrawList, area->DC.CursorStartPos, text_area, palette.accent, false);
    }
  }
  scrub_active_secret_text(id);
  const ImRect rect = g.LastItemData.Rect;
  if (text.empty()) {
    // The editor of this toolkit draws no hint in multi-line mode.
    ImGui::GetWindowDrawList()->AddText(mono, 13.0f, ImVec2(rect.Min.x + 12.0f, rect.Min.y + 9.0f),
                                        to_imu32(palette.text_3), hint.data(), hint.data() + hint.size());
  }
  std::uint32_t states = accessible_state::enabled | accessible_state::focusable | accessible_state::editable;
  if (ImGui::IsItemActive()) states |= accessible_state::focused;
  accessible_record(id, AccessibleRole::Entry, name, states, rect, text);
}

void draw_link_mode(App& app, const Palette& palette, AddSheet& sheet,
                    std::span<const std::span<const std::uint8_t>> secrets) {
  const bool appears = view_appears("add-link-view");
  field_label(palette.text_2, "Link otpauth:// ou de exportação do Google Authenticator");
  link_input(app, palette, sheet, appears && sheet.link_text.empty());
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

bool draw_add_sheet(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  const VaultSecrets secrets = vault_secrets(state.vault.get());
  take_scan_result(sheet, secrets);
  take_reading_result(sheet, secrets);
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

}  // namespace brenlow
