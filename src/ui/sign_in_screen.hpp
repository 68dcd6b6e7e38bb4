#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The sign-in screen: the e-mail field that sends SendCode. Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_sign_in_screen(float top_space, const Palette& palette, App& app, SharedState& state);

}  // namespace brenlow
