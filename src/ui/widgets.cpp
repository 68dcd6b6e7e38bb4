#include "ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace brenlow {

namespace {

ImU32 with_opacity(Color c, float opacity) {
  ImVec4 v = to_imvec4(c);
  v.w *= opacity;
  return ImGui::ColorConvertFloat4ToU32(v);
}

// The hover fade of a widget: moves linearly towards its target over the style's 0.14 s.
float hover_value(ImGuiID id, bool hovered) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  float h = storage->GetFloat(id, 0.0f);
  const float step = ImGui::GetIO().DeltaTime / 0.14f;
  h = hovered ? std::min(1.0f, h + step) : std::max(0.0f, h - step);
  storage->SetFloat(id, h);
  return h;
}

}  // namespace

ScopedFont::ScopedFont(FontFamily family, float size) {
  if (ImFont* f = font(family, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
}

ScopedFont::~ScopedFont() {
  if (pushed_) ImGui::PopFont();
}

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

void brand_badge(const Palette& palette) {
  const ImVec2 size(48.0f, 48.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(min, max, to_imu32(palette.surface), 12.0f);
  // The border sits inside the tile.
  list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), to_imu32(palette.hairline),
                12.0f, 0, 1.0f);
  if (ImFont* f = font(FontFamily::Proportional, 24.0f)) {
    const ImVec2 text = f->CalcTextSizeA(24.0f, 1e9f, 0.0f, icon::lock_key);
    list->AddText(f, 24.0f, ImVec2(std::floor(min.x + (size.x - text.x) * 0.5f), std::floor(min.y + (size.y - text.y) * 0.5f)),
                  to_imu32(palette.accent), icon::lock_key);
  }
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

bool secondary_button(const Palette& palette, const char* label, float width) {
  const ImVec2 size(width, 38.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(label, size);
  const bool hovered = ImGui::IsItemHovered();
  const float h = hover_value(ImGui::GetItemID(), hovered);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(min, max, to_imu32(lerp_color(palette.surface, palette.surface_2, h)), 8.0f);
  list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), to_imu32(palette.hairline), 8.0f,
                0, 1.0f);
  if (ImFont* f = font(FontFamily::Proportional, 14.0f)) {
    const char* end = ImGui::FindRenderedTextEnd(label);
    const ImVec2 t = f->CalcTextSizeA(14.0f, 1e9f, 0.0f, label, end);
    list->AddText(f, 14.0f, ImVec2(std::floor(min.x + (size.x - t.x) * 0.5f), std::floor(min.y + (size.y - t.y) * 0.5f)),
                  to_imu32(palette.text), label, end);
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

}  // namespace brenlow
