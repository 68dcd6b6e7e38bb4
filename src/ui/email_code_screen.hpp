#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The e-mail-code screen: the six digits that send VerifyCode for `email`. Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_email_code_screen(float top_space, const Palette& palette, const std::string& email, App& app, SharedState& state);

}  // namespace brenlow
