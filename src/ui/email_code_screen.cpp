#include "ui/email_code_screen.hpp"

#include <imgui.h>

#include "ui/widgets.hpp"

namespace brenlow {

// Until the screen's content lands: its title in the 340-wide column, for a nominal height of 320.
void draw_email_code_screen(float top_space, const Palette& palette, const std::string& email, App& app, SharedState& state) {
  static_cast<void>(email);
  static_cast<void>(app);
  static_cast<void>(state);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_space);
  centre_next(340.0f);
  ImGui::BeginGroup();
  screen_title(palette, "Confira seu e-mail", "");
  ImGui::EndGroup();
}

}  // namespace brenlow
