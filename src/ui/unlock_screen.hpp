#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The unlock screen: the master password or the recovery key. Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_unlock_screen(float top_space, const Palette& palette, App& app, SharedState& state);

}  // namespace brenlow
