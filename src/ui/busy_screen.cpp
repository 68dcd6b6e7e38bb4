/*
 * Centres the busy screen vertically, placing the badge and, 16 below its bottom edge, the
 * spinner.
 */
#include "ui/busy_screen.hpp"

#include <imgui.h>

#include <algorithm>

#include "ui/widgets.hpp"

namespace brenlow {

// For example, 600 available and 200 nominal give 200. Content taller than the window still keeps
// 24.
float screen_top_space(float available_height, float nominal_height) {
  return std::max(24.0f, (available_height - nominal_height) / 2.0f);
}

void draw_busy_screen(float top_space, const Palette& palette) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_space);
  centre_next(48.0f);
  brand_badge(palette);
  const float badge_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, badge_bottom + 16.0f));
  centre_next(18.0f);
  spinner(18.0f, palette.text_3);
}

}  // namespace brenlow
