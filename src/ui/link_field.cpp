#include "ui/link_field.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/secret.hpp"
#include "ui/accessibility.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/keyboard.hpp"
#include "ui/secret_text.hpp"
#include "ui/soft_wrap.hpp"
#include "ui/still_editor.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

constexpr const char* label = "##add-link";
constexpr std::string_view name = "Link otpauth:// ou de exportação do Google Authenticator";
constexpr std::string_view hint = "otpauth://totp/\u2026";
constexpr float rows = 4.0f;
const ImVec2 margins(12.0f, 9.0f);

// A string holding links for one frame, wiped when it goes.
struct Scratch {
  std::string text;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { wipe_string(text); }
};

// Where the soft breaks are in what the active editor holds, and where they were in the text it took
// when it became active (the toolkit's Escape puts that text back). GUI thread only; one field is
// edited at a time.
struct HeldBreaks {
  std::vector<std::size_t> at;
  std::vector<std::size_t> at_activation;
  float width = 0.0f;  // the wrapping width `at` was found for
};
HeldBreaks held;

// The text with its soft breaks as handed to the editor, kept from frame to frame while neither the text
// nor the wrapping width changes: a long text is wrapped once, not on every frame. Wiped when the text
// empties or changes, and at the end of a frame in which the field was not drawn.
struct ShownText {
  std::string text;              // the text with its soft breaks (the editor's buffer)
  std::vector<std::size_t> at;   // where the soft breaks are in it
  float width = -1.0f;           // the wrapping width it was made for (negative: nothing kept)
  int drawn_frame = -1;          // the frame that last drew the field
  AccessibleText accessible;     // the text as the field's record holds it, made again when it changes
  ShownText() = default;
  ShownText(const ShownText&) = delete;
  ShownText& operator=(const ShownText&) = delete;
  ~ShownText() { forget(); }
  void forget() {
    wipe_string(text);
    at.clear();
    width = -1.0f;
    accessible = {};
  }
};
ShownText kept;

// The field's text as the last frame drawn by the toolkit left it, when that frame changed nothing: a still
// frame (nothing reaching the editor) with the same text is drawn from what the editor holds, without
// the toolkit's editing path and without comparing the text again.
struct LastFullFrame {
  const char* data = nullptr;
  std::size_t size = 0;
  bool unchanged = false;
};
LastFullFrame last_full;

// What the editor's callback works on in one frame.
struct EditorFrame {
  std::string* links = nullptr;  // the field's text
  std::string* shown = nullptr;  // the buffer handed to the editor: the text with its soft breaks
  std::optional<std::string>* paste = nullptr;  // text to put in at the caret
  std::function<std::vector<std::size_t>(std::string_view)> wrap;
  float width = 0.0f;   // the wrapping width of this frame
  bool edited = false;  // the callback ran
  // The clipboard the toolkit would copy to, while the field's copies go through `copy_without_breaks`.
  void (*set_clipboard)(void*, const char*) = nullptr;
  void* clipboard_user = nullptr;
};
EditorFrame* copying = nullptr;

// Puts `shown` into the active editor's own copy of the text, from inside its callback. The toolkit's
// buffers grow, when they must, into new blocks with the old ones wiped.
void replace_editor_text(ImGuiInputTextCallbackData* data, std::string_view shown) {
  ImGuiInputTextState& state = GImGui->InputTextState;
  const int needed = static_cast<int>(shown.size()) + 1;
  if (needed > data->BufSize) {
    const int room = needed + 64;
    reserve_wiped(state.TextA, room);
    state.BufCapacityA = room;
    data->BufSize = room;
  }
  reserve_wiped(state.TextA, needed);
  if (state.TextA.Size < needed) state.TextA.resize(needed);
  // The toolkit then lengthens its wide copy by what the text grew (in bytes, so never by less than the
  // characters), and on the next frame its UTF-8 copy to four bytes a wide character: room for both now.
  const int growth = std::max(0, static_cast<int>(shown.size()) - data->BufTextLen);
  reserve_wiped(state.TextW, state.TextW.Size + growth + 1);
  reserve_wiped(state.TextA, (state.TextW.Size + growth) * 4 + 1);
  data->Buf = state.TextA.Data;
  const int old_length = data->BufTextLen;
  std::memcpy(data->Buf, shown.data(), shown.size());
  data->Buf[shown.size()] = '\0';
  if (old_length > static_cast<int>(shown.size()))
    secure_wipe(data->Buf + shown.size() + 1, static_cast<std::size_t>(old_length) - shown.size());
  data->BufTextLen = static_cast<int>(shown.size());
  data->BufDirty = true;
}

DeletionKey deletion_key() {
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Backspace])) return DeletionKey::Backward;
  if (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Delete])) return DeletionKey::Forward;
  return DeletionKey::None;
}

// In a frame of the active field with an edit, a paste waiting or a new width, once the toolkit applied the
// frame's edits to its copy: the links are that copy without the soft breaks, wrapped again; the copy is
// rewritten when the wrapping changed.
int editor_callback(ImGuiInputTextCallbackData* data) {
  auto* frame = static_cast<EditorFrame*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    data->UserData = frame->shown;
    secret_string_resize(data);
    data->UserData = frame;
    return 0;
  }
  frame->edited = true;
  // A frame without an edit, a paste or a new width leaves the wrapping as it is: nothing to find again.
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit && !frame->paste->has_value() &&
      held.width == frame->width) {
    return 0;
  }
  if (std::optional<std::string>& paste = *frame->paste; paste) {
    // As the toolkit's own paste does: the selection is replaced and the caret ends after the text. The
    // soft breaks are then found again below, as after typing.
    const std::string_view current(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const auto [first, last] = std::minmax(data->SelectionStart, data->SelectionEnd);
    const std::size_t start = static_cast<std::size_t>(data->HasSelection() ? first : data->CursorPos);
    const std::size_t end = static_cast<std::size_t>(data->HasSelection() ? last : data->CursorPos);
    Scratch next;
    next.text.reserve(current.size() - (end - start) + paste->size());
    next.text.append(current.substr(0, start)).append(*paste).append(current.substr(end));
    replace_editor_text(data, next.text);
    data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(start + paste->size());
    wipe_string(*paste);
    paste.reset();
  }
  const std::string_view after(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  const EditorCaret caret{static_cast<std::size_t>(data->CursorPos), static_cast<std::size_t>(data->SelectionStart),
                          static_cast<std::size_t>(data->SelectionEnd)};
  WrappedText out;
  ScopeExit wipe([&] {
    wipe_string(out.text);
    wipe_string(out.shown);
  });
  rewrap_edit(*frame->links, held.at, after, caret, deletion_key(), frame->wrap, out);
  if (out.text != *frame->links) replace_secret_text(*frame->links, out.text);
  held.at = out.at;
  held.width = frame->width;
  if (out.shown != after) {
    replace_editor_text(data, out.shown);
    data->CursorPos = static_cast<int>(out.caret.cursor);
    data->SelectionStart = static_cast<int>(out.caret.selection_start);
    data->SelectionEnd = static_cast<int>(out.caret.selection_end);
  }
  return 0;
}

// The toolkit copies the selection (everything, without one) of the active field to the clipboard:
// without the soft breaks, which are found in the editor's text as it stands (typing of this frame may
// already be in it).
void copy_without_breaks(void*, const char* copied) {
  EditorFrame* frame = copying;
  if (frame == nullptr || frame->set_clipboard == nullptr) return;
  const ImGuiInputTextState& state = GImGui->InputTextState;
  Scratch now;
  now.text.resize(static_cast<std::size_t>(state.CurLenW) * 4 + 1);
  now.text.resize(static_cast<std::size_t>(
      ImTextStrToUtf8(now.text.data(), static_cast<int>(now.text.size()), state.TextW.Data, state.TextW.Data + state.CurLenW)));
  Scratch before;
  std::vector<std::size_t> offsets(held.at.size());
  for (std::size_t j = 0; j < held.at.size(); ++j) offsets[j] = held.at[j] - j;
  std::vector<std::size_t> before_at;
  insert_soft_breaks(*frame->links, offsets, before.text, before_at);
  const std::vector<std::size_t> soft = carry_soft_breaks(before.text, held.at, now.text);
  const int first = state.HasSelection() ? std::min(state.Stb.select_start, state.Stb.select_end) : 0;
  const auto start = static_cast<std::size_t>(ImTextCountUtf8BytesFromStr(state.TextW.Data, state.TextW.Data + first));
  const std::string_view selection(copied);
  Scratch clean;
  clean.text.reserve(selection.size());
  for (std::size_t i = 0; i < selection.size(); ++i) {
    if (!std::binary_search(soft.begin(), soft.end(), start + i)) clean.text.push_back(selection[i]);
  }
  frame->set_clipboard(frame->clipboard_user, clean.text.c_str());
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

}  // namespace

void forget_link_field_text_unless_drawn() {
  if (kept.drawn_frame != GImGui->FrameCount) kept.forget();
}

bool link_field_active() { return ImGui::GetActiveID() == ImGui::GetID(label); }

bool link_field_paste_requested() {
  if (!link_field_active()) return false;
  if (take_shortcut('v')) return true;
  const ImGuiIO& io = ImGui::GetIO();
  return io.KeyMods == ImGuiKeyModFlags_Shift && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Insert), false);
}

void link_field(const Palette& palette, std::string& text, std::optional<std::string>& paste, bool focus_now) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = ImGui::GetID(label);
  editor_requests(id, text, focus_now);
  if (paste && g.ActiveId != id) {
    text += *paste;
    wipe_string(*paste);
    paste.reset();
  }
  ImFont* mono = font(FontFamily::Mono, 13.0f);
  const float line = mono != nullptr ? mono->FontSize : 13.0f;
  const ImVec2 size(sheet_width(), rows * line + 2.0f * margins.y);
  // The lines wrap where the next character would pass the text area's width (less the caret's 2 px, so
  // that the editor never scrolls sideways), or the scroll bar's edge once the lines and the margins
  // above and below them outgrow the field.
  const float width = size.x - 2.0f * margins.x - 2.0f;
  const float scroll_bar = ImGui::GetStyle().ScrollbarSize;
  const auto advance = [mono, line](unsigned int c) {
    return mono != nullptr ? mono->GetCharAdvance(static_cast<ImWchar>(c)) * (line / mono->FontSize) : line * 0.6f;
  };
  const auto wrap = [&](std::string_view t) {
    std::vector<std::size_t> offsets = soft_break_offsets(t, width, advance);
    const auto lines = static_cast<float>(offsets.size() + static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1);
    if (lines * line + 2.0f * margins.y > size.y) offsets = soft_break_offsets(t, width - scroll_bar, advance);
    return offsets;
  };

  kept.drawn_frame = g.FrameCount;
  const bool still = !paste && last_full.unchanged && last_full.data == text.data() && last_full.size == text.size() &&
                     !text.empty() && kept.width == width && held.width == width && editor_frame_is_still(id);
  if (still) {
    // The text and its wrapping are as the last frame left them.
  } else if (text.empty()) {
    kept.forget();
  } else if (kept.width != width || !shows_text(kept.text, kept.at, text)) {
    Scratch previous;
    previous.text.swap(kept.text);
    insert_soft_breaks(text, wrap(text), kept.text, kept.at);
    kept.width = width;
  }
  ShownText& shown = kept;
  const bool was_active = g.ActiveId == id;
  // An editor that is not active takes the shown text as it is when it becomes active.
  if (!was_active) held = HeldBreaks{shown.at, shown.at, width};
  EditorFrame frame{.links = &text, .shown = &shown.text, .paste = &paste, .wrap = wrap, .width = width};
  bool changed = false;
  {
    ScopedFont f(FontFamily::Mono, 13.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, margins);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_imvec4(palette.surface));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imvec4(was_active ? palette.accent : palette.hairline));
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, ImVec4(0, 0, 0, 0));  // the accent border shows the focus
    ImGuiIO& io = g.IO;
    frame.set_clipboard = io.SetClipboardTextFn;
    frame.clipboard_user = io.ClipboardUserData;
    if (frame.set_clipboard != nullptr) {
      io.SetClipboardTextFn = copy_without_breaks;
      copying = &frame;
    }
    // Text comes in only through `paste`, read off this thread. The toolkit's own paste (its Ctrl+V and
    // Shift+Insert, and their repeats while a key is held) would read the clipboard here, blocking the
    // window, and put the text in a second time beside ours: it reads nothing.
    const auto get_clipboard = io.GetClipboardTextFn;
    io.GetClipboardTextFn = [](void*) -> const char* { return ""; };
    ScopeExit pop([&] {
      io.GetClipboardTextFn = get_clipboard;
      io.SetClipboardTextFn = frame.set_clipboard;
      copying = nullptr;
      ImGui::PopStyleColor(5);
      ImGui::PopStyleVar(3);
    });
    // The editor draws its text in a scrolling area of its own, inside the frame's margins.
    // (The toolkit names that area after the window, the field's label and its id.)
    const std::string area_name = std::string(ImGui::GetCurrentWindow()->Name) + "/" + label + "_" + [&] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", id);
      return std::string(hex);
    }();
    // The area's scroll bar takes the pointer before the editor does, which would otherwise take a press
    // on the bar for a click into the text.
    ImGuiWindow* last_area = ImGui::FindWindowByName(area_name.c_str());
    const std::optional<FloatingScrollBar> bar =
        last_area != nullptr && last_area->WasActive ? floating_scroll_bar_input(palette, last_area) : std::nullopt;
    // The callback runs on an edit, and in every frame only while a paste waits or the width changed: the
    // toolkit counts the whole text up to the caret, three times, for each call.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit |
                                ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_NoHorizontalScroll;
    if (paste.has_value() || held.width != width) flags |= ImGuiInputTextFlags_CallbackAlways;
    std::optional<StillCaret> still_caret;
    if (still) {
      still_caret = draw_still_multiline(label, size, static_cast<int>(shown.text.capacity() + 1));
    } else {
      changed = ImGui::InputTextMultiline(label, shown.text.data(), shown.text.capacity() + 1, size, flags, editor_callback, &frame);
      forget_still_editor_lines();
    }
    if (changed && was_active && !frame.edited) {
      // Escape left the field and the toolkit put back the text it had when it became active.
      Scratch restored;
      remove_soft_breaks(shown.text, held.at_activation, restored.text);
      replace_secret_text(text, restored.text);
    }
    // The editor wrote its text into the buffer: the next frame finds the soft breaks again.
    if (changed) shown.forget();
    if (ImGuiWindow* area = ImGui::FindWindowByName(area_name.c_str()); area != nullptr && area->Active) {
      const ImRect box = g.LastItemData.Rect;
      const ImRect text_area(ImVec2(box.Min.x + 10.0f, box.Min.y + 8.0f), ImVec2(box.Max.x - 10.0f, box.Max.y - 8.0f));
      keep_text_inside(area, text_area);
      // The editor writes its first line the frame's margins inside the area's own start.
      const ImVec2 origin(area->DC.CursorStartPos.x + margins.x, area->DC.CursorStartPos.y + margins.y);
      if (still_caret) {
        paint_text_cursor_at(id, area->DrawList, origin, text_area, palette.accent, still_caret->line - 1, still_caret->x);
      } else {
        paint_text_cursor(id, area->DrawList, origin, text_area, palette.accent, false);
      }
      if (bar && bar->area == area) paint_floating_scroll_bar(*bar);
    }
  }
  scrub_active_secret_text(id);
  const ImRect rect = g.LastItemData.Rect;
  if (text.empty()) {
    // The editor of this toolkit draws no hint in multi-line mode.
    ImGui::GetWindowDrawList()->AddText(mono, 13.0f, ImVec2(rect.Min.x + margins.x, rect.Min.y + margins.y),
                                        to_imu32(palette.text_3), hint.data(), hint.data() + hint.size());
  }
  std::uint32_t states = accessible_state::enabled | accessible_state::focusable | accessible_state::editable |
                        accessible_state::multi_line;
  if (ImGui::IsItemActive()) states |= accessible_state::focused;
  // A long text is compared in place, not copied, while it stays the same.
  if (!still && kept.accessible != text) kept.accessible = AccessibleText(text);
  if (!still) last_full = {.data = text.data(), .size = text.size(), .unchanged = !changed};
  accessible_record(id, AccessibleRole::Entry, name, states, rect, kept.accessible);
}

}  // namespace brenlow
