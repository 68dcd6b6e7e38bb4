#include "ui/widgets.hpp"


#include <algorithm>
#include <cmath>
#include <string>

#include "ui/accessibility.hpp"
#include "ui/keyboard.hpp"
#include "ui/secret_text.hpp"

namespace brenlow {

namespace {

bool frame_requested = false;
bool window_focused = true;

ImU32 with_opacity(Color c, float opacity) {
  ImVec4 v = to_imvec4(c);
  v.w *= opacity;
  return ImGui::ColorConvertFloat4ToU32(v);
}

// The hover fade of a widget over the style's 0.14 s.
float hover_value(ImGuiID id, bool hovered) { return animate_towards(id, hovered ? 1.0f : 0.0f, 0.14f); }

ImVec2 text_size(ImFont* f, float size, std::string_view text) {
  if (f == nullptr) return {0, 0};
  return f->CalcTextSizeA(size, 1e9f, 0.0f, text.data(), text.data() + text.size());
}

}  // namespace

namespace {

// The glyph of `text` when it is one icon: a single character of the private-use area, where the icon
// font's characters lie.
const ImFontGlyph* lone_icon(ImFont* f, std::string_view text) {
  unsigned int c = 0;
  const int length = ImTextCharFromUtf8(&c, text.data(), text.data() + text.size());
  if (length <= 0 || static_cast<std::size_t>(length) != text.size() || c < 0xE000 || c > 0xF8FF) return nullptr;
  return f->FindGlyphNoFallback(static_cast<ImWchar>(c));
}

}  // namespace

void centred_text(ImDrawList* list, const ImRect& r, FontFamily family, float size, ImU32 color, std::string_view text) {
  ImFont* f = font(family, size);
  if (f == nullptr) return;
  ImVec2 at;
  if (const ImFontGlyph* g = lone_icon(f, text)) {
    // An icon is centred by its ink: the icon font's glyphs sit high in the text font's line, and their
    // advance is not their drawn width.
    const float scale = size / f->FontSize;
    const ImVec2 centre = r.GetCenter();
    at = ImVec2(std::round(centre.x - (g->X0 + g->X1) * 0.5f * scale), std::round(centre.y - (g->Y0 + g->Y1) * 0.5f * scale));
  } else {
    const ImVec2 t = text_size(f, size, text);
    at = ImVec2(std::floor(r.Min.x + (r.GetWidth() - t.x) * 0.5f), std::floor(r.Min.y + (r.GetHeight() - t.y) * 0.5f));
  }
  list->AddText(f, size, at, color, text.data(), text.data() + text.size());
}

void inner_border(ImDrawList* list, const ImRect& r, Color color, float rounding, float thickness) {
  // The rectangle's corners on whole pixels, as near as they are. The toolkit strokes an outline half a
  // pixel inside the corners it is given, so a 1 px line then covers the outermost row of pixels at
  // full strength instead of two rows at half.
  const ImVec2 min(std::floor(r.Min.x + 0.5f), std::floor(r.Min.y + 0.5f));
  const ImVec2 max(std::floor(r.Max.x + 0.5f), std::floor(r.Max.y + 0.5f));
  const float inset = (thickness - 1.0f) * 0.5f;
  list->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset), to_imu32(color), rounding, 0,
                thickness);
}

float widget_height() { return std::max(ImGui::GetFrameHeight(), min_widget_height); }

void toolkit_widget_border(const Palette& palette, ImDrawList* list, ImGuiID id, const ImRect& rect, float rounding,
                           bool framed) {
  const ImGuiContext& g = *GImGui;
  if (g.ActiveId == id)
    inner_border(list, rect, palette.accent, rounding);
  else if (g.HoveredId == id)
    inner_border(list, rect, hovered_border(palette), rounding);
  else if (framed)
    inner_border(list, rect, palette.hairline, rounding);
}

bool nav_focused(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  return g.NavId == id && !g.NavDisableHighlight && g.NavWindow != nullptr && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
}

std::uint32_t button_states(ImGuiID id, bool enabled) {
  std::uint32_t s = 0;
  if (enabled) s |= accessible_state::enabled | accessible_state::focusable;
  if (enabled && nav_focused(id)) s |= accessible_state::focused;
  return s;
}

ScopedFont::ScopedFont(FontFamily family, float size) {
  if (ImFont* f = font(family, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
}

ScopedFont::~ScopedFont() {
  if (pushed_) ImGui::PopFont();
}

ScopedTextColor::ScopedTextColor(Color color) { ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(color)); }

ScopedTextColor::~ScopedTextColor() { ImGui::PopStyleColor(); }

ImGuiID auto_id() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 local = ImGui::GetCursorPos();
  const int place[2] = {static_cast<int>(std::floor(local.x)), static_cast<int>(std::floor(local.y))};
  return ImHashData(place, sizeof place, window->IDStack.back());
}

// Allocates `size` at the cursor as one interactive item under `id`. Enabled items sense clicks and are
// stops of the Tab key, which Space and Enter click while they show the keyboard focus; disabled ones
// only sense hovering. Carries out a pending accessibility click or focus for the id.
Interaction interact(ImGuiID id, ImVec2 size, bool enabled, ImGuiButtonFlags flags, Reach reach) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Interaction in;
  in.rect = ImRect(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  // In this toolkit version only "inputable" items are stops of the Tab key; Tab then hands them a
  // request to start text input, which a button ignores, so Space activates them as usual.
  const bool keyboard = enabled && reach == Reach::KeyboardAndPointer;
  const ImGuiItemFlags extra = keyboard ? ImGuiItemFlags_Inputable : (ImGuiItemFlags_NoTabStop | ImGuiItemFlags_NoNav);
  if (enabled && !keyboard) flags |= ImGuiButtonFlags_NoNavFocus;
  // The toolkit keeps an item active across frames only while its id is seen again, which its own id
  // functions note; these ids are made here, so each frame says so itself (else a held press is
  // dropped on the second frame and its release clicks nothing).
  ImGui::KeepAliveID(id);
  in.visible = ImGui::ItemAdd(in.rect, id, nullptr, extra);
  if (keyboard && g.NavActivateInputId == id) {
    // Reached by Tab: show the focus and let Space activate it.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
  if (in.visible) {
    if (enabled) {
      in.clicked = ImGui::ButtonBehavior(in.rect, id, &in.hovered, &in.held, flags);
    } else {
      in.hovered = ImGui::IsItemHovered();
    }
    ImGui::RenderNavHighlight(in.rect, id);
  }
  if (keyboard && enter_activates(id)) in.clicked = true;
  if (enabled && a11y::take(id, AccessibleAction::Kind::Click)) in.clicked = true;
  if (keyboard && a11y::take(id, AccessibleAction::Kind::Focus)) {
    ImGui::SetFocusID(id, window);
    g.NavDisableHighlight = false;
  }
  return in;
}

void set_window_has_focus(bool focused) {
  // Back in focus: the caret of an active field shows at once, as after a keystroke.
  if (focused && !window_focused) GImGui->InputTextState.CursorAnimReset();
  window_focused = focused;
}

bool window_has_focus() { return window_focused; }

void paint_shadow(ImDrawList* list, const ImRect& rect, float rounding, const Shadow& shadow, float opacity) {
  const float total = std::clamp(shadow.alpha / 255.0f * opacity, 0.0f, 1.0f);
  if (total <= 0.0f) return;
  // One mesh whose vertex colours the GPU blends into a continuous ramp: a few plates stacked over each
  // other would show as flat bands, wider and further apart the wider the blur. Outlines every quarter
  // of the blur keep the shade round at the corners, where the inner ones lose their rounding.
  constexpr int outlines = 5;
  constexpr int corner_segments = 8;
  constexpr int points = 4 * (corner_segments + 1);
  const ImVec2 cast_min(rect.Min.x, rect.Min.y + shadow.offset_y);
  const ImVec2 cast_max(rect.Max.x, rect.Max.y + shadow.offset_y);
  const ImVec2 middle((cast_min.x + cast_max.x) * 0.5f, (cast_min.y + cast_max.y) * 0.5f);
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  // The inside is a fan over the innermost outline; between neighbouring outlines, two triangles a segment.
  list->PrimReserve((points - 2) * 3 + (outlines - 1) * points * 6, outlines * points);
  const unsigned int first = list->_VtxCurrentIdx;
  for (int o = 0; o < outlines; ++o) {
    // From half a blur inside the shadow's edge at its full alpha to half a blur outside it at none.
    const float t = static_cast<float>(o) / (outlines - 1);
    const float grow = shadow.blur * (t - 0.5f);
    const ImU32 color = ImGui::ColorConvertFloat4ToU32(ImVec4(0.0f, 0.0f, 0.0f, total * (1.0f - t)));
    // A shadow narrower than its blur shrinks at most to its middle lines, so no outline turns inside out.
    const ImVec2 min(std::min(cast_min.x - grow, middle.x), std::min(cast_min.y - grow, middle.y));
    const ImVec2 max(std::max(cast_max.x + grow, middle.x), std::max(cast_max.y + grow, middle.y));
    const float radius = std::clamp(rounding + grow, 0.0f, 0.5f * std::min(max.x - min.x, max.y - min.y));
    // Every outline has its points in the same places along it (clockwise from the bottom right
    // corner's arc), so neighbouring outlines pair up into bands.
    const ImVec2 centres[4] = {{max.x - radius, max.y - radius},
                               {min.x + radius, max.y - radius},
                               {min.x + radius, min.y + radius},
                               {max.x - radius, min.y + radius}};
    for (int c = 0; c < 4; ++c) {
      for (int s = 0; s <= corner_segments; ++s) {
        const float angle = (static_cast<float>(c) + static_cast<float>(s) / corner_segments) * IM_PI * 0.5f;
        list->PrimWriteVtx(ImVec2(centres[c].x + std::cos(angle) * radius, centres[c].y + std::sin(angle) * radius), uv,
                           color);
      }
    }
  }
  const auto index = [&](int outline, int point) {
    list->PrimWriteIdx(static_cast<ImDrawIdx>(first + outline * points + point % points));
  };
  for (int p = 1; p + 1 < points; ++p) {
    index(0, 0);
    index(0, p);
    index(0, p + 1);
  }
  for (int o = 0; o + 1 < outlines; ++o) {
    for (int p = 0; p < points; ++p) {
      index(o, p);
      index(o, p + 1);
      index(o + 1, p + 1);
      index(o, p);
      index(o + 1, p + 1);
      index(o + 1, p);
    }
  }
}

void paint_shadow_under_window(ImGuiWindow* window, float rounding, const Shadow& shadow) {
  ImDrawList* list = window->DrawList;
  list->PushClipRectFullScreen();
  list->AddDrawCmd();
  paint_shadow(list, window->Rect(), rounding, shadow);
  const ImDrawCmd cast = list->CmdBuffer.back();
  list->CmdBuffer.pop_back();
  list->CmdBuffer.push_front(cast);
  list->PopClipRect();
}

Shadow popup_shadow(const Palette& palette) {
  return Shadow{.offset_y = 6.0f, .blur = 20.0f, .alpha = palette.dark ? 120.0f : 30.0f};
}

void hover_tooltip(const Palette& palette, ImGuiID id, std::string_view text, const ImRect& clear_of) {
  const ImGuiContext& g = *GImGui;
  if (g.HoveredId != id) return;
  if (g.HoveredIdTimer < tooltip_delay) {
    request_frame_soon();  // the frame that shows it
    return;
  }
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 size(text_size.x + 2.0f * padding.x, text_size.y + 2.0f * padding.y);
  const ImVec2 display = g.IO.DisplaySize;
  constexpr float gap = 4.0f;
  constexpr float margin = 4.0f;
  float y = clear_of.Max.y + gap;
  if (y + size.y > display.y - margin) y = clear_of.Min.y - gap - size.y;
  const float x = std::clamp(g.IO.MousePos.x, margin, std::max(margin, display.x - margin - size.x));
  ImGui::SetNextWindowPos(ImVec2(std::floor(x), std::floor(std::max(margin, y))));
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGuiWindow* tip = ImGui::GetCurrentWindow();
  paint_shadow_under_window(tip, tip->WindowRounding, popup_shadow(palette));
  ImGui::EndTooltip();
}

float floating_scroll_width() {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  return window->Size.x - 2.0f * window->WindowPadding.x;
}

std::optional<FloatingScrollBar> floating_scroll_bar_input(const Palette& palette, ImGuiWindow* area) {
  constexpr float width = 6.0f, gap = 2.0f;
  if (area == nullptr || area->ScrollMax.y <= 0.0f) return std::nullopt;
  ImGuiContext& g = *GImGui;
  const ImRect outer = area->Rect();
  // Clear of the area's border and of its rounded corners.
  const float border = area->WindowBorderSize;
  const float ends = gap + area->WindowRounding * 0.5f;
  const ImRect track(ImVec2(outer.Max.x - border - gap - width, outer.Min.y + border + ends),
                     ImVec2(outer.Max.x - border - gap, outer.Max.y - border - ends));
  if (track.GetHeight() < 8.0f) return std::nullopt;
  const float view = area->InnerRect.GetHeight();
  const float length = std::clamp(track.GetHeight() * view / (view + area->ScrollMax.y), std::min(16.0f, track.GetHeight()),
                                  track.GetHeight());
  const float travel = track.GetHeight() - length;
  float part = std::clamp(area->Scroll.y / area->ScrollMax.y, 0.0f, 1.0f);

  // The bar lies in the area's margin, outside the clip rectangle of its content.
  ImGui::PushClipRect(outer.Min, outer.Max, false);
  ScopeExit pop_clip([] { ImGui::PopClipRect(); });
  const ImGuiID id = ImHashStr("##floating-scroll-bar", 0, area->ID);
  ImGui::KeepAliveID(id);
  bool hovered = false, held = false;
  if (ImGui::ItemAdd(track, id, nullptr, ImGuiItemFlags_NoNav)) {
    static_cast<void>(ImGui::ButtonBehavior(track, id, &hovered, &held,
                                            ImGuiButtonFlags_NoNavFocus | ImGuiButtonFlags_FlattenChildren |
                                                ImGuiButtonFlags_PressedOnClick));
  }
  if (held) {
    // Where on the grab the pointer holds it: kept from the press.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float top = track.Min.y + travel * part;
    const float y = g.IO.MousePos.y;
    if (g.ActiveIdIsJustActivated) storage->SetFloat(id, y >= top && y < top + length ? y - top : length * 0.5f);
    const float grip = storage->GetFloat(id, length * 0.5f);
    part = travel > 0.0f ? std::clamp((y - grip - track.Min.y) / travel, 0.0f, 1.0f) : 0.0f;
    ImGui::SetScrollY(area, part * area->ScrollMax.y);
  }
  FloatingScrollBar bar;
  bar.area = area;
  bar.grab = ImRect(ImVec2(track.Min.x, track.Min.y + travel * part), ImVec2(track.Max.x, track.Min.y + travel * part + length));
  bar.color = held      ? palette.accent
              : hovered ? composite(hovered_border(palette), palette.surface_2)
                        : palette.surface_2;
  return bar;
}

void paint_floating_scroll_bar(const FloatingScrollBar& bar) {
  ImDrawList* list = bar.area->DrawList;
  list->PushClipRect(bar.area->Rect().Min, bar.area->Rect().Max, false);
  list->AddRectFilled(bar.grab.Min, bar.grab.Max, to_imu32(bar.color), 3.0f);
  list->PopClipRect();
}

void floating_scroll_bar(const Palette& palette) {
  if (const std::optional<FloatingScrollBar> bar = floating_scroll_bar_input(palette, ImGui::GetCurrentWindow()))
    paint_floating_scroll_bar(*bar);
}

void request_frame_soon() { frame_requested = true; }

bool take_frame_request() { return std::exchange(frame_requested, false); }

float animate_towards(ImGuiID id, float target, float seconds) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The key differs from the widget's own id so that other users of the storage keep theirs.
  const ImGuiID key = id ^ 0x5f3759dfu;
  float v = storage->GetFloat(key, target);
  const float step = seconds > 0.0f ? ImGui::GetIO().DeltaTime / seconds : 1.0f;
  v = v < target ? std::min(target, v + step) : std::max(target, v - step);
  storage->SetFloat(key, v);
  if (v != target) request_frame_soon();
  return v;
}

float slide_towards(ImGuiID id, float target, float seconds) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Keys apart from the widget's own id and from `animate_towards`'s.
  const ImGuiID from_key = id ^ 0x2c1b3c6du, to_key = id ^ 0x297a2d39u, progress_key = id ^ 0x6b43a9b5u;
  float from = storage->GetFloat(from_key, target);
  float to = storage->GetFloat(to_key, target);
  float progress = storage->GetFloat(progress_key, 1.0f);
  if (to != target) {
    // A new target: the slide starts again from where the value stands now.
    from += (to - from) * progress;
    to = target;
    progress = 0.0f;
  }
  progress = seconds > 0.0f ? std::min(1.0f, progress + ImGui::GetIO().DeltaTime / seconds) : 1.0f;
  storage->SetFloat(from_key, from);
  storage->SetFloat(to_key, to);
  storage->SetFloat(progress_key, progress);
  if (progress < 1.0f) request_frame_soon();
  return from + (to - from) * progress;
}

void accessible_record(ImGuiID id, AccessibleRole role, std::string_view name, std::uint32_t states, const ImRect& rect,
                       AccessibleText text) {
  AccessibleNode node;
  node.id = id;
  node.role = role;
  node.name = WipedString(name);
  node.text = std::move(text);
  node.states = states;
  const ImVec4 clip = ImGui::GetCurrentWindow()->ClipRect.ToVec4();
  if (rect.Max.x > clip.x && rect.Min.x < clip.z && rect.Max.y > clip.y && rect.Min.y < clip.w)
    node.states |= accessible_state::showing;
  node.x = rect.Min.x;
  node.y = rect.Min.y;
  node.width = rect.GetWidth();
  node.height = rect.GetHeight();
  a11y::add(std::move(node));
}

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

void vertical_space(float height) {
  // The gap is measured from the bottom of the item above, whose spacing the cursor already holds; with
  // no item above (the start of a container, or right after another space) from the cursor itself.
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float prev_bottom = window->DC.CursorPosPrevLine.y + window->DC.PrevLineSize.y;
  const bool after_item = window->DC.CursorPos.y > window->DC.CursorStartPos.y + 0.5f &&
                          std::fabs(window->DC.CursorPos.y - (prev_bottom + spacing)) < 0.5f;
  const float base = after_item ? prev_bottom : window->DC.CursorPos.y;
  ImGui::SetCursorScreenPos(ImVec2(window->DC.CursorPos.x, base + height));
}

void text_label(std::string_view text, FontFamily family, float size, Color color, bool wrap) {
  ScopedFont f(family, size);
  ScopedTextColor c(color);
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
}

Response primary_button(Color fill, Color label_color, std::string_view label, float width, bool enabled) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(width, 38.0f), enabled);
  const float h = hover_value(id, in.hovered && enabled);
  Color f = !enabled ? scale_color(fill, 0.45f) : in.held ? scale_color(fill, 0.88f) : lerp_color(fill, white_color, 0.08f * h);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(f), 8.0f);
  centred_text(list, in.rect, FontFamily::Semibold, 14.0f, to_imu32(label_color), label);
  if (enabled && in.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  accessible_record(id, AccessibleRole::PushButton, label, button_states(id, enabled), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

Response secondary_button(const Palette& palette, std::string_view label, float width) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(width, 38.0f), true);
  const float h = hover_value(id, in.hovered);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(lerp_color(palette.surface, palette.surface_2, h)), 8.0f);
  inner_border(list, in.rect, palette.hairline, 8.0f);
  centred_text(list, in.rect, FontFamily::Proportional, 14.0f, to_imu32(palette.text), label);
  if (in.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  accessible_record(id, AccessibleRole::PushButton, label, button_states(id, true), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

Response detail::danger_button(const Palette& palette, std::string_view label, bool enabled, float width) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(width, 38.0f), enabled);
  const float h = hover_value(id, in.hovered && enabled);
  const Color f = enabled ? lerp_color(palette.danger, white_color, 0.08f * h)
                          : lerp_color(scale_color(palette.danger, 0.4f), white_color, 0.0f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(f), 8.0f);
  centred_text(list, in.rect, FontFamily::Semibold, 14.0f, to_imu32(white_color), label);
  accessible_record(id, AccessibleRole::PushButton, label, button_states(id, enabled), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

Response link_button(Color text_color, Color underline_color, std::string_view label) {
  const ImGuiID id = auto_id();
  ImFont* f = font(FontFamily::Proportional, 13.0f);
  const ImVec2 size = text_size(f, 13.0f, label);
  const Interaction in = interact(id, size, true);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (f != nullptr)
    list->AddText(f, 13.0f, in.rect.Min, to_imu32(text_color), label.data(), label.data() + label.size());
  if (in.hovered) {
    list->AddLine(ImVec2(in.rect.Min.x, in.rect.Max.y - 1.0f), ImVec2(in.rect.Max.x, in.rect.Max.y - 1.0f),
                  to_imu32(underline_color), 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  accessible_record(id, AccessibleRole::Link, label, button_states(id, true), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

Response icon_button(const Palette& palette, const char* icon, std::string_view tooltip) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(32.0f, 32.0f), true);
  const float h = hover_value(id, in.hovered);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (h > 0.0f) list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(scale_color(palette.surface_2, h)), 8.0f);
  centred_text(list, in.rect, FontFamily::Proportional, 17.0f, to_imu32(lerp_color(palette.text_2, palette.text, h)), icon);
  if (in.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    hover_tooltip(palette, id, tooltip, in.rect);
  }
  accessible_record(id, AccessibleRole::PushButton, tooltip, button_states(id, true), in.rect);
  return Response{.id = id, .clicked = in.clicked, .hovered = in.hovered};
}

ImVec2 icon_caption_size(const char* caption) {
  ImFont* icon_font = font(FontFamily::Proportional, 15.0f);
  ImFont* text_font = font(FontFamily::Proportional, 13.0f);
  if (!icon_font || !text_font) return {0, 0};
  const ImVec2 i = icon_font->CalcTextSizeA(15.0f, 1e9f, 0.0f, icon::check_circle);
  const ImVec2 t = text_font->CalcTextSizeA(13.0f, 1e9f, 0.0f, caption);
  return {i.x + 8.0f + t.x, std::max(i.y, t.y)};
}

void icon_caption_label(ImDrawList* list, ImVec2 pos, const char* caption, const Palette& palette, float opacity) {
  ImFont* icon_font = font(FontFamily::Proportional, 15.0f);
  ImFont* text_font = font(FontFamily::Proportional, 13.0f);
  if (!icon_font || !text_font) return;
  const ImVec2 size = icon_caption_size(caption);
  const ImVec2 i = icon_font->CalcTextSizeA(15.0f, 1e9f, 0.0f, icon::check_circle);
  const ImVec2 t = text_font->CalcTextSizeA(13.0f, 1e9f, 0.0f, caption);
  list->AddText(icon_font, 15.0f, ImVec2(pos.x, std::floor(pos.y + (size.y - i.y) * 0.5f)),
                with_opacity(palette.accent_fill, opacity), icon::check_circle);
  list->AddText(text_font, 13.0f, ImVec2(pos.x + i.x + 8.0f, std::floor(pos.y + (size.y - t.y) * 0.5f)),
                with_opacity(Color{237, 237, 239, 255}, opacity), caption);
}

void paint_text_cursor(ImGuiID id, ImDrawList* list, ImVec2 origin, const ImRect& clip, Color color, bool password) {
  ImGuiContext& g = *GImGui;
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state == nullptr || g.ActiveId != id || g.Font == nullptr) return;
  // The cursor's place as the toolkit computes it: the advances of the characters before it on its line.
  const float scale = g.FontSize / g.Font->FontSize;
  const ImFontGlyph* mask = password ? g.Font->FindGlyph('*') : nullptr;
  // Only the cursor's own line is measured; the lines before it are only counted (a long text is long).
  const int cursor = std::clamp(state->Stb.cursor, 0, state->CurLenW);
  const ImWchar* text = state->TextW.Data;
  const int line = static_cast<int>(std::count(text, text + cursor, ImWchar('\n')));
  int line_start = cursor;
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  float x = 0.0f;
  for (int i = line_start; i < cursor; ++i) {
    const ImWchar c = text[i];
    if (c != '\r') x += (mask != nullptr ? mask->AdvanceX : g.Font->GetCharAdvance(c)) * scale;
  }
  paint_text_cursor_at(id, list, origin, clip, color, line, x);
}

void paint_text_cursor_at(ImGuiID id, ImDrawList* list, ImVec2 origin, const ImRect& clip, Color color, int lines_before,
                          float x) {
  ImGuiContext& g = *GImGui;
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state == nullptr || g.ActiveId != id || g.Font == nullptr) return;
  // The toolkit's own blink rule, on the clock it has just advanced for this frame.
  const bool shown = !g.IO.ConfigInputTextCursorBlink || state->CursorAnim <= 0.0f ||
                     std::fmod(state->CursorAnim, 1.20f) <= 0.80f;
  if (!shown) return;
  const ImVec2 at(std::floor(origin.x + x - state->ScrollX),
                  std::floor(origin.y + static_cast<float>(lines_before + 1) * g.FontSize));
  list->PushClipRect(clip.Min, clip.Max, true);
  list->AddRectFilled(ImVec2(at.x, at.y - g.FontSize + 0.5f), ImVec2(at.x + 2.0f, at.y - 1.5f), to_imu32(color));
  list->PopClipRect();
}

void editor_requests(ImGuiID id, std::string& buffer, bool focus) {
  ImGuiContext& g = *GImGui;
  if (auto text = a11y::take_text(id)) {
    // An active editor keeps its own copy of the text and would write it back over the new one: it lets
    // go first and takes the focus again below.
    if (g.ActiveId == id) {
      ImGui::ClearActiveID();
      focus = true;
    }
    wipe_string(buffer);
    buffer.assign(text->view());
  }
  focus = a11y::take(id, AccessibleAction::Kind::Focus) || focus;
  if (focus && g.ActiveId != id) {
    // Becomes active in this frame, as a keyboard activation would make it.
    g.NavActivateInputId = id;
    g.NavActivateFlags = ImGuiActivateFlags_PreferInput;
  }
}

namespace {

// What the editor's callback needs: the bound string and the caller's options.
struct EditorCallbackContext {
  std::string* buffer;
  const EditorOptions* options;
};

// Grows the bound string (wiping an outgrown buffer of a secret), puts the caret at the end with nothing
// selected once when asked, then hands the event to the caller's callback.
int editor_callback(ImGuiInputTextCallbackData* data) {
  auto* context = static_cast<EditorCallbackContext*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    if (context->options->secret || context->options->password) {
      data->UserData = context->buffer;
      secret_string_resize(data);
      data->UserData = context;
    } else {
      context->buffer->resize(static_cast<std::size_t>(data->BufTextLen));
      data->Buf = context->buffer->data();
    }
    return 0;
  }
  bool* pending = context->options->caret_to_end;
  if (pending != nullptr && *pending) {
    data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    *pending = false;
  }
  if (context->options->edit_callback == nullptr) return 0;
  data->UserData = context->options->edit_callback_data;
  const int result = context->options->edit_callback(data);
  data->UserData = context;
  return result;
}

}  // namespace

Response text_editor(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                     const EditorOptions& options) {
  ImGuiContext& g = *GImGui;
  const std::string label = std::string("##") + id;
  const ImGuiID item_id = ImGui::GetID(label.c_str());
  editor_requests(item_id, buffer, options.focus_now);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackResize;
  if (options.password) flags |= ImGuiInputTextFlags_Password;
  const bool secret = options.secret || options.password;
  if (secret) flags |= ImGuiInputTextFlags_NoUndoRedo;
  if (options.edit_callback != nullptr) flags |= ImGuiInputTextFlags_CallbackEdit;
  // A history callback makes the field claim Up and Down, so keyboard navigation does not move the
  // focus away from it (the arrow keys then reach the codes list as plain key presses).
  if (options.claim_up_down) flags |= ImGuiInputTextFlags_CallbackHistory;
  bool changed = false;
  {
    ScopedFont f(FontFamily::Proportional, options.font_size);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imvec4(palette.text_3));
    // The field's frame (the caller's) shows the focus; the toolkit's focus rectangle would draw a
    // second ring inside it.
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, ImVec4(0, 0, 0, 0));
    ScopeExit pop([] {
      ImGui::PopStyleColor(5);
      ImGui::PopStyleVar(2);
    });
    ImGui::SetNextItemWidth(width);
    if (!window_focused && g.ActiveId == item_id && g.InputTextState.ID == item_id) {
      // No caret in an unfocused window: the toolkit hides it while its blink clock, advanced by this
      // frame's step, lies in the last 0.4 s of each 1.2 s.
      g.InputTextState.CursorAnim = 1.0f - g.IO.DeltaTime;
    }
    EditorCallbackContext context{&buffer, &options};
    changed = ImGui::InputTextWithHint(label.c_str(), hint, buffer.data(), buffer.capacity() + 1, flags, editor_callback,
                                       &context);
    const ImRect field = g.LastItemData.Rect;
    paint_text_cursor(item_id, ImGui::GetWindowDrawList(), field.Min, field, palette.accent, options.password);
  }
  if (secret) scrub_active_secret_text(item_id);
  Response r;
  r.id = item_id;
  r.changed = changed;
  r.hovered = ImGui::IsItemHovered();
  r.has_focus = ImGui::IsItemActive();
  r.gained_focus = ImGui::IsItemActivated();
  r.lost_focus = ImGui::IsItemDeactivated();
  const int enter = ImGui::GetKeyIndex(ImGuiKey_Enter);
  const int pad_enter = ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter);
  r.submitted = r.lost_focus && ((enter >= 0 && ImGui::IsKeyPressed(enter, false)) ||
                                 (pad_enter >= 0 && ImGui::IsKeyPressed(pad_enter, false)));
  if (r.has_focus && options.caret_to_end != nullptr && *options.caret_to_end) request_frame_soon();
  std::uint32_t states = accessible_state::enabled | accessible_state::focusable | accessible_state::editable;
  if (r.has_focus) states |= accessible_state::focused;
  const char* name = options.accessible_name != nullptr ? options.accessible_name : hint;
  accessible_record(item_id, options.password ? AccessibleRole::PasswordText : AccessibleRole::Entry, name, states,
                    g.LastItemData.Rect, options.password ? std::string_view{} : std::string_view(buffer));
  return r;
}

Response text_field(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                    bool password, bool focus_now) {
  return text_field(palette, id, buffer, hint, width, EditorOptions{.password = password, .focus_now = focus_now});
}

Response text_field(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                    const EditorOptions& options) {
  const std::string label = std::string("##") + id;
  const bool focused = ImGui::GetActiveID() == ImGui::GetID(label.c_str());
  ImFont* f = font(FontFamily::Proportional, 14.5f);
  const float line = f != nullptr ? f->FontSize : 14.5f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImRect frame(min, ImVec2(min.x + width, min.y + line + 18.0f));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(frame.Min, frame.Max, to_imu32(palette.surface), 8.0f);
  inner_border(list, frame, focused ? palette.accent : palette.hairline, 8.0f);
  ImGui::SetCursorScreenPos(ImVec2(min.x + 12.0f, min.y + 9.0f));
  const Response r = text_editor(palette, id, buffer, hint, std::max(0.0f, width - 24.0f), options);
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(frame.GetSize());
  return r;
}

Response toggle_switch(const Palette& palette, bool& value, std::string_view label, bool enabled) {
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(36.0f, 20.0f), enabled);
  Response r{.id = id, .clicked = in.clicked, .hovered = in.hovered};
  if (in.clicked) {
    value = !value;
    r.changed = true;
  }
  std::uint32_t states = button_states(id, enabled) | accessible_state::checkable;
  if (value) states |= accessible_state::checked;
  accessible_record(id, AccessibleRole::CheckBox, label, states, in.rect);
  const float t = animate_towards(id, value ? 1.0f : 0.0f, 0.15f);
  const Color track = lerp_color(palette.surface_2, palette.accent_fill, t);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(enabled ? track : scale_color(track, 0.45f)), 10.0f);
  inner_border(list, in.rect, palette.hairline, 10.0f);
  // The off track is barely lighter or darker than the card under it: an outline that stands out from
  // the card at 3:1 or more shows where it is, and fades out as the switch turns on.
  if (t < 1.0f) inner_border(list, in.rect, scale_color(switch_off_outline(palette), 1.0f - t), 10.0f);
  const float x = (1.0f - t) * (in.rect.Min.x + 10.0f) + t * (in.rect.Max.x - 10.0f);
  list->AddCircleFilled(ImVec2(x, (in.rect.Min.y + in.rect.Max.y) * 0.5f), 7.0f,
                        to_imu32(enabled ? white_color : scale_color(white_color, 0.55f)), 24);
  if (in.hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response segmented_control(const Palette& palette, std::uint32_t& value, std::span<const SegmentOption> options,
                           float width, const char* id) {
  ImGui::PushID(id);
  ScopeExit pop([] { ImGui::PopID(); });
  const ImGuiID control_id = ImGui::GetID("control");
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImRect track(min, ImVec2(min.x + width, min.y + 32.0f));
  ImGui::ItemSize(track.GetSize());
  ImGui::ItemAdd(track, 0);
  Response r{.id = control_id};
  const std::size_t n = options.size();
  if (n == 0) return r;
  const float segment = (width - 4.0f) / static_cast<float>(n);
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (options[i].value == value) {
      chosen = i;
      break;
    }
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(track.Min, track.Max, to_imu32(palette.surface), 8.0f);
  const float t = slide_towards(control_id, static_cast<float>(chosen), 0.16f);
  const ImRect thumb(ImVec2(min.x + 2.0f + segment * t, min.y + 2.0f), ImVec2(min.x + 2.0f + segment * (t + 1.0f), min.y + 30.0f));
  list->AddRectFilled(thumb.Min, thumb.Max, to_imu32(palette.bg), 6.0f);
  inner_border(list, thumb, palette.hairline, 6.0f);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const std::uint32_t before = value;
  for (std::size_t i = 0; i < n; ++i) {
    const ImRect seg(ImVec2(min.x + 2.0f + segment * static_cast<float>(i), min.y + 2.0f),
                     ImVec2(min.x + 2.0f + segment * static_cast<float>(i + 1), min.y + 30.0f));
    const ImGuiID seg_id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(i));
    ImGui::SetCursorScreenPos(seg.Min);
    const Interaction in = interact(seg_id, seg.GetSize(), true);
    const bool selected = before == options[i].value;
    std::uint32_t states = button_states(seg_id, true) | accessible_state::selectable;
    if (selected) states |= accessible_state::selected | accessible_state::checked;
    accessible_record(seg_id, AccessibleRole::RadioButton, options[i].label, states, seg);
    centred_text(list, seg, selected ? FontFamily::Semibold : FontFamily::Proportional, 13.0f,
                 to_imu32(selected ? palette.text : palette.text_2), options[i].label);
    if (in.clicked && value != options[i].value) {
      value = options[i].value;
      r.changed = true;
      r.clicked = true;
    }
    r.hovered = r.hovered || in.hovered;
  }
  ImGui::SetCursorScreenPos(after);
  return r;
}

void brand_badge(const Palette& palette) {
  const ImVec2 size(48.0f, 48.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  const ImRect r(min, ImVec2(min.x + size.x, min.y + size.y));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(r.Min, r.Max, to_imu32(palette.surface), 12.0f);
  inner_border(list, r, palette.hairline, 12.0f);
  centred_text(list, r, FontFamily::Proportional, 24.0f, to_imu32(palette.accent), icon::lock_key);
}

void screen_title(const Palette& palette, std::string_view title, std::string_view subtitle) {
  const float left = ImGui::GetCursorPosX();
  brand_badge(palette);
  vertical_space(14.0f);
  ImGui::SetCursorPosX(left);
  text_label(title, FontFamily::Semibold, 22.0f, palette.text);
  vertical_space(2.0f);
  ImGui::SetCursorPosX(left);
  text_label(subtitle, FontFamily::Proportional, 13.5f, palette.text_2, true);
  vertical_space(20.0f);
}

void message_line(const SharedState& state, Color color) {
  if (!state.message) return;
  vertical_space(6.0f);
  const std::string text = std::string(state.offline ? icon::cloud_slash : icon::warning_circle) + "  " + *state.message;
  text_label(text, FontFamily::Proportional, 13.0f, color, true);
  accessible_record(ImGui::GetID("##message"), AccessibleRole::Label, *state.message, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
}

bool busy_primary_button(const Palette& palette, bool busy, std::string_view label, bool enabled, float width) {
  if (!busy) return primary_button(palette.accent_fill, palette.on_accent, label, width, enabled).clicked;
  const ImGuiID id = auto_id();
  const Interaction in = interact(id, ImVec2(width, 38.0f), false);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(in.rect.Min, in.rect.Max, to_imu32(scale_color(palette.accent_fill, 0.55f)), 8.0f);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(in.rect.Min.x + (width - 16.0f) * 0.5f, in.rect.Min.y + 11.0f));
  spinner(16.0f, palette.on_accent);
  ImGui::SetCursorScreenPos(after);
  accessible_record(id, AccessibleRole::PushButton, label, 0, in.rect);
  return false;
}

void spinner(float size, Color color) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float stroke = std::max(1.5f, size / 9.0f);
  const float radius = size * 0.5f - stroke;
  const ImVec2 centre(min.x + size * 0.5f, min.y + size * 0.5f);
  const float turn = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0)) * 2.0f * IM_PI;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathArcTo(centre, radius, turn, turn + IM_PI * 1.5f, 24);
  list->PathStroke(to_imu32(color), 0, stroke);
  request_frame_soon();
}

}  // namespace brenlow
