#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The recovery-kit screen: the key in groups of four (`grouped_key`) and its actions; "Continuar" wipes the pending key. Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_recovery_kit_screen(float top_space, const Palette& palette, std::string_view grouped_key, SharedState& state, bool& kit_saved);

}  // namespace brenlow
