#include "ui/code_row.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/import/unicode.hpp"
#include "core/secret.hpp"
#include "ui/accessibility.hpp"
#include "ui/fonts.hpp"
#include "ui/keyboard.hpp"
#include "ui/top_bar.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

constexpr float row_height = 62.0f;

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string fit_text(ImFont* f, float size, const std::string& text, float max_width) {
  if (f == nullptr || f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x <= max_width) return text;
  const char* const ellipsis = "\u2026";
  const float room = max_width - f->CalcTextSizeA(size, FLT_MAX, 0.0f, ellipsis).x;
  // The longest prefix, cut after any character (not only between words), that leaves room for the
  // ellipsis. The toolkit lays a line out as the sum of its characters' advances, so this sum is the
  // prefix's width.
  const float scale = size / f->FontSize;
  const char* p = text.c_str();
  const char* const end = p + text.size();
  const char* cut = p;
  float width = 0.0f;
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    width += f->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    if (width > room) break;
    p += n;
    cut = p;
  }
  return std::string(text.c_str(), cut) + ellipsis;
}

namespace {

// Every code point of `text` has a glyph in `f`.
bool font_has_glyphs(ImFont* f, std::string_view text) {
  if (f == nullptr) return false;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) return false;
    if (f->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr || c > 0xFFFF) return false;
    p += n;
  }
  return true;
}

void paint_text(ImDrawList* list, ImFont* f, float size, ImVec2 at, Color color, const std::string& text) {
  if (f != nullptr) list->AddText(f, size, ImVec2(std::floor(at.x), std::floor(at.y)), to_imu32(color), text.c_str());
}

// The row's context menu; a chosen item replaces the row's result and closes the menu.
void draw_row_context_menu(std::optional<RowAction>& result, const Account& account, const std::string& code,
                           const Palette& palette) {
  ImGuiWindow* menu = ImGui::GetCurrentWindow();
  // Inside the menu the arrow keys move between its items again.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, false);
  ScopeExit pop_flag([] { ImGui::PopItemFlag(); });
  a11y::Container container(menu->ID, AccessibleRole::Menu, "Ações do código");
  const auto item = [&](const std::string& text, const char* id) {
    // The toolkit's menu item takes any release over it; it counts here only when the press began on
    // it too, so the menu closes below, not in the item.
    ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
    bool chosen = ImGui::MenuItem((text + "###" + id).c_str());
    ImGui::PopItemFlag();
    const ImGuiID item_id = ImGui::GetItemID();
    toolkit_widget_border(palette, ImGui::GetWindowDrawList(), item_id, GImGui->LastItemData.Rect, 0.0f, false);
    const ImGuiIO& io = ImGui::GetIO();
    if (chosen && io.MouseReleased[ImGuiMouseButton_Left] &&
        !GImGui->LastItemData.Rect.Contains(io.MouseClickedPos[ImGuiMouseButton_Left]))
      chosen = false;
    // Enter on the focused item chooses it too (this toolkit version activates items with Space only).
    if (!chosen && enter_activates(item_id)) chosen = true;
    if (a11y::take(item_id, AccessibleAction::Kind::Click)) chosen = true;
    accessible_record(item_id, AccessibleRole::MenuItem, text.substr(text.find("  ") + 2),
                      button_states(item_id, true), GImGui->LastItemData.Rect);
    if (chosen) ImGui::CloseCurrentPopup();
    return chosen;
  };
  const std::string sep = "  ";
  if (item(icon::copy + sep + "Copiar código", "copy") && !code.empty())
    result = RowAction{RowAction::Copy{code, account.account_id}};
  if (item(icon::star + sep + (account.favorite ? "Remover dos favoritos" : "Favoritar"), "favorite"))
    result = RowAction{RowAction::SetFavorite{account.account_id, !account.favorite}};
  if (item(icon::pencil + sep + "Editar…", "edit")) result = RowAction{RowAction::Edit{account.account_id}};
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(palette.danger));
  const bool remove = item(icon::trash + sep + "Apagar…", "delete");
  ImGui::PopStyleColor();
  if (remove) result = RowAction{RowAction::Delete{account.account_id}};
}

}  // namespace

double now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::int64_t whole_seconds(double now) { return saturate(std::floor(now)); }

RowTiming row_timing(double now, std::uint32_t period) {
  RowTiming t;
  const double p = static_cast<double>(period);
  t.remaining = p - std::fmod(now, p);
  t.urgent = t.remaining <= 5.0;
  t.ring = p > 0 ? static_cast<float>(std::clamp(t.remaining / p, 0.0, 1.0)) : 0.0f;
  t.tooltip_seconds = saturate(std::ceil(t.remaining));
  return t;
}

bool shows_copied_mark(const std::optional<std::pair<Uuid, SteadyTime>>& last_copy, const Uuid& account_id,
                       SteadyTime now) {
  if (!last_copy || last_copy->first != account_id) return false;
  const auto elapsed = now - last_copy->second;
  return elapsed >= SteadyTime::duration::zero() && elapsed < std::chrono::milliseconds(1400);
}

std::string row_tooltip(std::int64_t seconds) {
  return "Clique para copiar \u00b7 troca em " + std::to_string(seconds) + " s";
}

std::string monogram(std::string_view issuer, std::string_view label) {
  for (std::string_view text : {issuer, label}) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
      if (c < 0) continue;
      if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
          u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER) {
        // The root locale's mapping: the same monogram whatever the user's language ("i" is "I" in
        // Turkish too), as the import code maps case.
        return to_upper_full(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
  }
  return "\u2022";
}

std::string account_title(const Account& account) {
  if (!account.issuer.empty() && !account.label.empty()) return account.issuer + " (" + account.label + ")";
  return account.issuer.empty() ? account.label : account.issuer;
}

std::string grouped_code(std::string_view code) {
  if (code.empty()) return "\u2014";
  const std::size_t half = code.size() / 2;
  return std::string(code.substr(0, half)) + " " + std::string(code.substr(half));
}

std::string code_row_label(std::string_view title, std::string_view code) {
  return std::string(title) + ": " + grouped_code(code) + ". Clique para copiar.";
}

RowTexts row_texts(const Account& account) {
  RowTexts t;
  t.monogram = monogram(account.issuer, account.label);
  t.title = account.issuer.empty() ? account.label : account.issuer;
  if (!account.issuer.empty() && !account.label.empty()) t.subtitle = account.label;
  t.accessible_title = account_title(account);
  t.id_text = format_uuid(account.account_id);
  return t;
}

CodeSlot::~CodeSlot() { wipe_string(code); }

const std::string& current_code(CodeSlot& slot, const Account& account, std::int64_t unix_seconds) {
  const std::int64_t counter = unix_seconds / std::max<std::int64_t>(1, account.period);
  if (slot.counter != counter || slot.digits != account.digits || slot.period != account.period ||
      slot.algorithm != account.algorithm) {
    wipe_string(slot.code);
    slot.code.clear();
    if (auto code = account_code(account, unix_seconds)) slot.code = std::move(*code);
    slot.counter = counter;
    slot.digits = account.digits;
    slot.period = account.period;
    slot.algorithm = account.algorithm;
  }
  return slot.code;
}

ImGuiID code_row_id(const RowTexts& texts) {
  ImGui::PushID(texts.id_text.c_str());
  const ImGuiID id = ImGui::GetID("row");
  ImGui::PopID();
  return id;
}

float code_row_pitch() { return row_height + ImGui::GetStyle().ItemSpacing.y; }

RowResult draw_code_row(App& app, const Palette& palette, const Account& account, const RowTexts& texts,
                        const std::string& code, double now, SteadyTime steady_now, float width, bool open_menu,
                        RowPlace place) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = code_row_id(texts);
  ImGui::PushID(texts.id_text.c_str());
  ScopeExit pop_id([] { ImGui::PopID(); });
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Either button clicks the row (pressed and released over it); the one that has held it down since
  // an earlier frame tells which click this frame's is.
  const int holding = g.ActiveId == id ? g.ActiveIdMouseButton : -1;
  // Enter copies the list's current row, which the list does itself; the row is no second taker.
  const bool enter_here = enter_activates(id);
  const bool had_focus = g.NavId == id;
  const Interaction in = interact(id, ImVec2(width, row_height), true,
                                  ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  const bool secondary_click = in.clicked && holding == ImGuiMouseButton_Right;
  RowResult out;
  // A focus shown by the keyboard or a screen reader, new on this row (a click's focus is not shown: its
  // copy makes the row current).
  out.focus_arrived = g.NavId == id && !g.NavDisableHighlight && (!had_focus || g.NavJustMovedToId == id);
  const ImRect& r = in.rect;
  const float x0 = r.Min.x, y0 = r.Min.y, x1 = r.Max.x, y1 = r.Max.y;
  const float cy = (y0 + y1) * 0.5f;
  const bool selected = app.selected && *app.selected == account.account_id;
  const bool copied = shows_copied_mark(app.last_copy, account.account_id, steady_now);
  const RowTiming timing = row_timing(now, account.period);

  std::optional<RowAction>& result = out.action;
  if (in.clicked && !secondary_click && !enter_here && !code.empty())
    result = RowAction{RowAction::Copy{code, account.account_id}};

  std::uint32_t states = button_states(id, true) | accessible_state::selectable;
  if (selected) states |= accessible_state::selected;
  {
    // The place is the row's own: the records of its menu, drawn below, are not rows of the list.
    const a11y::RowScope row(static_cast<std::uint32_t>(place.position), static_cast<std::uint32_t>(place.set_size));
    accessible_record(id, AccessibleRole::PushButton, code_row_label(texts.accessible_title, code), states, r);
  }

  // The keyboard moved the selection onto this row in this frame: bring it into view, once, unless the
  // pointer rests on it. The pointer's own hover, not the toolkit's hovered flag: that one is also set on
  // the row holding the keyboard focus while the keyboard has set the pointer aside (after Escape, say),
  // and a key that brings the keyboard into the list puts the focus on the row it moves to.
  if (selected && app.selection_moved && g.HoveredId != id && !text_field_active()) {
    ImGui::ScrollToRect(window, r, ImGuiScrollFlags_KeepVisibleEdgeY);
    request_frame_soon();
  }

  const float hover = animate_towards(id, in.hovered ? 1.0f : 0.0f, 0.12f);
  if (in.visible) {
    ImDrawList* list = window->DrawList;
    // Everything stays inside the row and the list: the rounded fill sits 0.5 px within the clip so its
    // smoothed edge is not cut.
    list->PushClipRect(r.Min, r.Max, true);
    ScopeExit pop_clip([list] { list->PopClipRect(); });
    if (selected) {
      list->AddRectFilled(ImVec2(x0 + 0.5f, y0 + 1.0f), ImVec2(x1 - 0.5f, y1 - 1.0f), to_imu32(palette.accent_tint), 8.0f);
    } else if (hover > 0.0f) {
      list->AddRectFilled(ImVec2(x0 + 0.5f, y0 + 1.0f), ImVec2(x1 - 0.5f, y1 - 1.0f),
                          to_imu32(scale_color(palette.surface_2, hover)), 8.0f);
    }
    const ImRect tile(ImVec2(x0 + 11.0f, cy - 17.0f), ImVec2(x0 + 45.0f, cy + 17.0f));
    list->AddRectFilled(tile.Min, tile.Max, to_imu32(palette.surface), 9.0f);
    inner_border(list, tile, palette.hairline, 9.0f);
    ImFont* mono_font = font(FontFamily::Semibold, 15.0f);
    centred_text(list, tile, FontFamily::Semibold, 15.0f, to_imu32(palette.text_2),
                 font_has_glyphs(mono_font, texts.monogram) ? texts.monogram : std::string("\u2022"));

    const float limit = std::max(width - 215.0f, 40.0f);
    ImFont* title_font = font(FontFamily::Semibold, 14.5f);
    const std::string title = fit_text(title_font, 14.5f, texts.title, limit);
    const ImVec2 title_size = title_font ? title_font->CalcTextSizeA(14.5f, FLT_MAX, 0.0f, title.c_str()) : ImVec2();
    const float title_top = texts.subtitle.empty() ? cy - title_size.y * 0.5f : cy - 17.0f;
    paint_text(list, title_font, 14.5f, ImVec2(x0 + 57.0f, title_top), palette.text, title);
    if (account.favorite) {
      ImFont* star = font(FontFamily::PhosphorFill, 12.0f);
      if (star != nullptr) {
        const ImVec2 s = star->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, icon::star);
        paint_text(list, star, 12.0f, ImVec2(x0 + 57.0f + title_size.x + 6.0f, title_top + 9.5f - s.y * 0.5f),
                   palette.accent, icon::star);
      }
    }
    if (!texts.subtitle.empty()) {
      ImFont* sub_font = font(FontFamily::Proportional, 12.5f);
      paint_text(list, sub_font, 12.5f, ImVec2(x0 + 57.0f, cy + 2.0f), palette.text_3,
                 fit_text(sub_font, 12.5f, texts.subtitle, limit));
    }

    ImFont* code_font = font(FontFamily::Mono, 21.0f);
    const std::string shown = grouped_code(code);
    if (code_font != nullptr) {
      const ImVec2 s = code_font->CalcTextSizeA(21.0f, FLT_MAX, 0.0f, shown.c_str());
      paint_text(list, code_font, 21.0f, ImVec2(x1 - 40.0f - s.x, cy - s.y * 0.5f),
                 timing.urgent ? palette.accent : palette.text, shown);
    }

    const ImVec2 centre(x1 - 22.0f, cy);
    if (copied) {
      list->AddCircleFilled(centre, 10.0f, to_imu32(scale_color(palette.success, 0.18f)), 24);
      centred_text(list, ImRect(ImVec2(centre.x - 10, cy - 10), ImVec2(centre.x + 10, cy + 10)), FontFamily::Proportional,
                   13.0f, to_imu32(palette.success), icon::check);
      request_frame_soon();  // the mark ends 1.4 s after the copy
    } else {
      list->AddCircle(centre, 8.5f, to_imu32(palette.hairline), 32, 2.0f);
      const float sweep = 2.0f * IM_PI * timing.ring;
      ImVec2 points[41];
      for (int i = 0; i <= 40; ++i) {
        const float a = -IM_PI * 0.5f + sweep * static_cast<float>(i) / 40.0f;
        points[i] = ImVec2(centre.x + 8.5f * std::cos(a), cy + 8.5f * std::sin(a));
      }
      list->AddPolyline(points, 41, to_imu32(timing.urgent ? palette.accent : palette.text_3), 0, 2.0f);
    }
  }

  if (in.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Below the row (or above it): the code just copied and its countdown stay in sight.
    hover_tooltip(palette, id, row_tooltip(timing.tooltip_seconds), r);
  }

  // The context menu: a secondary click on the row opens it; a primary click elsewhere closes it.
  if (secondary_click) ImGui::OpenPopup("menu");
  if (open_menu) {
    // From the keyboard: the menu opens beside the row's title rather than at the pointer, and its first
    // item shows the focus, so the arrows, Enter and Escape work in it at once.
    ImGui::OpenPopup("menu");
    g.OpenPopupStack[g.BeginPopupStack.Size].OpenPopupPos = ImVec2(x0 + 57.0f, cy);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(190.0f, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("menu")) {
    draw_row_context_menu(result, account, code, palette);
    paint_shadow_under_window(ImGui::GetCurrentWindow(), ImGui::GetStyle().PopupRounding, popup_shadow(palette));
    ImGui::EndPopup();
  }
  return out;
}

}  // namespace brenlow
