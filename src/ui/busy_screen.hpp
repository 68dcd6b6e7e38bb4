#pragma once

#include "ui/theme.hpp"

namespace brenlow {

// The Busy screen's content after `top_space`: the brand badge, 16 of space and an 18-point spinner
// in `text_3`, centred.
void draw_busy_screen(float top_space, const Palette& palette);

// The top space of a full-window screen: max(24, (available height - nominal height) / 2).
[[nodiscard]] float screen_top_space(float available_height, float nominal_height);

}  // namespace brenlow
