#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The create-password screen: the master password that sends CreateVault. Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_create_password_screen(float top_space, const Palette& palette, App& app, SharedState& state);

}  // namespace brenlow
