#include "ui/still_editor.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brenlow {

namespace {

// Where each line of the active editor's text starts, in its wide text and in its UTF-8 copy, for the
// text of `length` wide characters at `text` (a length of -1: nothing indexed).
struct LineIndex {
  const ImWchar* text = nullptr;
  int length = -1;
  std::vector<int> wide;
  std::vector<int> narrow;

  [[nodiscard]] int count() const { return static_cast<int>(wide.size()); }
  // The line holding the wide position `at`, counted from 1: a caret just before a line's end is on that
  // line, one just after it on the next.
  [[nodiscard]] int line_of(int at) const {
    return static_cast<int>(std::upper_bound(wide.begin(), wide.end(), at) - wide.begin());
  }
};
LineIndex lines;
long frames_drawn = 0;

// Indexes the lines of the editor's text unless that is done; false when its two copies disagree on them.
bool index_lines(const ImGuiInputTextState& state) {
  if (lines.length == state.CurLenW && lines.text == state.TextW.Data) return true;
  lines.wide.assign(1, 0);
  lines.narrow.assign(1, 0);
  for (int i = 0; i < state.CurLenW; ++i) {
    if (state.TextW.Data[i] == '\n') lines.wide.push_back(i + 1);
  }
  const char* begin = state.TextA.Data;
  const char* end = begin + state.CurLenA;
  for (const char* p = begin; p < end;) {
    const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (newline == nullptr) break;
    lines.narrow.push_back(static_cast<int>(newline + 1 - begin));
    p = newline + 1;
  }
  if (lines.narrow.size() != lines.wide.size()) {
    forget_still_editor_lines();
    return false;
  }
  lines.text = state.TextW.Data;
  lines.length = state.CurLenW;
  return true;
}

// The width of the text from `s` up to `end` or the end of its line, summed as the toolkit sums it; `rest`
// gets where the next line starts (or `end`).
float line_width(const ImWchar* s, const ImWchar* end, const ImWchar** rest) {
  const ImGuiContext& g = *GImGui;
  const ImFont* font = g.Font;
  const float scale = g.FontSize / font->FontSize;
  float width = 0.0f;
  while (s < end) {
    const auto c = static_cast<unsigned int>(*s++);
    if (c == '\n') break;
    if (c == '\r') continue;
    width += font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
  }
  if (rest != nullptr) *rest = s;
  return width;
}

// The place of wide position `at`: its distance from its line's start and the line's bottom (the
// toolkit's "offset" of a caret).
ImVec2 offset_of(const ImGuiInputTextState& state, int at) {
  const int line = lines.line_of(at);
  const ImWchar* text = state.TextW.Data;
  return {line_width(text + lines.wide[static_cast<std::size_t>(line - 1)], text + at, nullptr),
          static_cast<float>(line) * GImGui->FontSize};
}

void draw_selection(const ImGuiInputTextState& state, ImDrawList* list, ImVec2 draw_pos, ImVec2 draw_scroll,
                    const ImVec4& clip_rect) {
  const ImGuiContext& g = *GImGui;
  const int first = std::min(state.Stb.select_start, state.Stb.select_end);
  const int last = std::max(state.Stb.select_start, state.Stb.select_end);
  const ImWchar* text = state.TextW.Data;
  const ImWchar* end = text + last;
  const ImU32 color = ImGui::GetColorU32(ImGuiCol_TextSelectedBg, 1.0f);
  const ImVec2 start = offset_of(state, first);
  ImVec2 rect_pos(draw_pos.x + start.x - draw_scroll.x, draw_pos.y + start.y - draw_scroll.y);
  int line = lines.line_of(first);
  for (const ImWchar* p = text + first; p < end; ++line) {
    if (rect_pos.y > clip_rect.w + g.FontSize) break;
    if (rect_pos.y < clip_rect.y) {
      // A line above the field: on to the next line's start (the index knows it).
      p = line < lines.count() ? std::min(end, text + lines.wide[static_cast<std::size_t>(line)]) : end;
    } else {
      float width = line_width(p, end, &p);
      if (width <= 0.0f) width = IM_FLOOR(g.Font->GetCharAdvance(static_cast<ImWchar>(' ')) * 0.50f);
      ImRect rect(ImVec2(rect_pos.x + 0.0f, rect_pos.y + (0.0f - g.FontSize)), ImVec2(rect_pos.x + width, rect_pos.y + 0.0f));
      rect.ClipWith(ImRect(clip_rect));
      if (rect.Overlaps(ImRect(clip_rect))) list->AddRectFilled(rect.Min, rect.Max, color);
    }
    rect_pos.x = draw_pos.x - draw_scroll.x;
    rect_pos.y += g.FontSize;
  }
}

// The text from the first line that shows: the lines above it are passed over as the toolkit's text
// drawing passes them over (line by line from the text's first), without reading them.
void draw_text(const ImGuiInputTextState& state, ImDrawList* list, ImVec2 pos) {
  const ImGuiContext& g = *GImGui;
  ImFont* font = g.Font;
  const float line_height = font->FontSize * (g.FontSize / font->FontSize);
  const float clip_top = list->_CmdHeader.ClipRect.y;
  float y = IM_FLOOR(pos.y);
  int line = 0;
  while (y + line_height < clip_top && line + 1 < lines.count()) {
    y += line_height;
    ++line;
  }
  const char* text = state.TextA.Data;
  list->AddText(font, g.FontSize, ImVec2(pos.x, y), ImGui::GetColorU32(ImGuiCol_Text),
                text + lines.narrow[static_cast<std::size_t>(line)], text + state.CurLenA, 0.0f, nullptr);
}

}  // namespace

bool editor_frame_is_still(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  const ImGuiInputTextState& state = g.InputTextState;
  if (id == 0 || g.ActiveId != id || g.ActiveIdIsJustActivated || state.ID != id || !state.TextAIsValid ||
      state.CursorFollow || state.Stb.single_line) {
    return false;
  }
  if (g.NavActivateId == id || g.NavActivateInputId == id || io.InputQueueCharacters.Size != 0) return false;
  if (std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool down) { return down; })) return false;
  if (std::any_of(std::begin(io.NavInputs), std::end(io.NavInputs), [](float v) { return v > 0.0f; })) return false;
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
    if (io.MouseDown[b] || io.MouseClicked[b] || io.MouseReleased[b]) return false;
  }
  return index_lines(state);
}

std::optional<StillCaret> draw_still_multiline(const char* label, ImVec2 size_arg, int buf_size) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return std::nullopt;
  const ImGuiStyle& style = g.Style;

  // The toolkit's layout of a multi-line editor: a group holding the item and its scrolling area.
  ImGui::BeginGroup();
  const ImGuiID id = window->GetID(label);
  const ImVec2 label_size = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 frame_size = ImGui::CalcItemSize(size_arg, ImGui::CalcItemWidth(), g.FontSize * 8.0f + style.FramePadding.y * 2.0f);
  const ImVec2 total_size(frame_size.x + (label_size.x > 0.0f ? style.ItemInnerSpacing.x + label_size.x : 0.0f), frame_size.y);
  const ImVec2 origin = window->DC.CursorPos;
  const ImRect frame_bb(origin, ImVec2(origin.x + frame_size.x, origin.y + frame_size.y));
  const ImRect total_bb(origin, ImVec2(origin.x + total_size.x, origin.y + total_size.y));
  ImVec2 inner_size = frame_size;
  ImGui::ItemSize(total_bb, style.FramePadding.y);
  if (!ImGui::ItemAdd(total_bb, id, &frame_bb, ImGuiItemFlags_Inputable)) {
    ImGui::EndGroup();
    return std::nullopt;
  }
  ImGuiLastItemData item_data_backup = g.LastItemData;
  window->DC.CursorPos = origin;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, style.Colors[ImGuiCol_FrameBg]);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, style.FrameRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, style.FrameBorderSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool child_visible = ImGui::BeginChildEx(label, id, frame_bb.GetSize(), true, ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  if (!child_visible) {
    ImGui::EndChild();
    ImGui::EndGroup();
    return std::nullopt;
  }
  ImGuiWindow* draw_window = g.CurrentWindow;
  draw_window->DC.NavLayersActiveMaskNext |= (1 << draw_window->DC.NavLayerCurrent);
  draw_window->DC.CursorPos.x += style.FramePadding.x;
  draw_window->DC.CursorPos.y += style.FramePadding.y;
  inner_size.x -= draw_window->ScrollbarSizes.x;
  if (ImGui::ItemHoverable(frame_bb, id)) g.MouseCursor = ImGuiMouseCursor_TextInput;

  // What the toolkit keeps up on every frame of an active editor.
  ImGuiInputTextState& state = g.InputTextState;
  state.Edited = false;
  state.BufCapacityA = buf_size;
  state.Flags = ImGuiInputTextFlags_None;
  state.Stb.row_count_per_page = std::max(static_cast<int>((inner_size.y - style.FramePadding.y) / g.FontSize), 1);
  if (state.SelectedAllMouseLock && !g.IO.MouseDown[0]) state.SelectedAllMouseLock = false;
  g.ActiveIdAllowOverlap = !g.IO.MouseDown[0];
  g.WantTextInputNextFrame = 1;

  const ImVec4 clip_rect(frame_bb.Min.x, frame_bb.Min.y, frame_bb.Min.x + inner_size.x, frame_bb.Min.y + inner_size.y);
  const ImVec2 draw_pos = draw_window->DC.CursorPos;
  const ImVec2 draw_scroll(state.ScrollX, 0.0f);
  const ImVec2 cursor_offset = offset_of(state, state.Stb.cursor);
  ImDrawList* list = draw_window->DrawList;
  if (state.HasSelection()) draw_selection(state, list, draw_pos, draw_scroll, clip_rect);
  draw_text(state, list, ImVec2(draw_pos.x - draw_scroll.x, draw_pos.y - draw_scroll.y));

  // The toolkit's caret, on its blink clock.
  state.CursorAnim += g.IO.DeltaTime;
  const bool cursor_visible =
      !g.IO.ConfigInputTextCursorBlink || state.CursorAnim <= 0.0f || ImFmod(state.CursorAnim, 1.20f) <= 0.80f;
  const ImVec2 cursor_screen_pos = ImFloor(ImVec2(draw_pos.x + cursor_offset.x - draw_scroll.x, draw_pos.y + cursor_offset.y - draw_scroll.y));
  const ImRect cursor_rect(cursor_screen_pos.x, cursor_screen_pos.y - g.FontSize + 0.5f, cursor_screen_pos.x + 1.0f,
                           cursor_screen_pos.y - 1.5f);
  if (cursor_visible && cursor_rect.Overlaps(ImRect(clip_rect))) {
    list->AddLine(cursor_rect.Min, cursor_rect.GetBL(), ImGui::GetColorU32(ImGuiCol_Text));
  }
  g.PlatformImePos = ImVec2(cursor_screen_pos.x - 1.0f, cursor_screen_pos.y - g.FontSize);

  // The area's content: every line, so that it scrolls as far as the toolkit lets it.
  ImGui::Dummy(ImVec2(inner_size.x, static_cast<float>(lines.count()) * g.FontSize + style.FramePadding.y));
  const ImGuiItemFlags backup_item_flags = g.CurrentItemFlags;
  g.CurrentItemFlags |= ImGuiItemFlags_Inputable | ImGuiItemFlags_NoTabStop;
  ImGui::EndChild();
  item_data_backup.StatusFlags |= (g.LastItemData.StatusFlags & ImGuiItemStatusFlags_HoveredWindow);
  g.CurrentItemFlags = backup_item_flags;
  ImGui::EndGroup();
  if (g.LastItemData.ID == 0) {
    g.LastItemData.ID = id;
    g.LastItemData.InFlags = item_data_backup.InFlags;
    g.LastItemData.StatusFlags = item_data_backup.StatusFlags;
  }
  ++frames_drawn;
  return StillCaret{.line = lines.line_of(state.Stb.cursor), .x = cursor_offset.x};
}

void forget_still_editor_lines() {
  lines.text = nullptr;
  lines.length = -1;
  lines.wide = {};
  lines.narrow = {};
}

long still_editor_frames() { return frames_drawn; }

}  // namespace brenlow
