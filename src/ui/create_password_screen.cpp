#include "ui/create_password_screen.hpp"

#include <imgui.h>

#include "ui/widgets.hpp"

namespace brenlow {

// Until the screen's content lands: its title in the 340-wide column, for a nominal height of 420.
void draw_create_password_screen(float top_space, const Palette& palette, App& app, SharedState& state) {
  static_cast<void>(app);
  static_cast<void>(state);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_space);
  centre_next(340.0f);
  ImGui::BeginGroup();
  screen_title(palette, "Crie sua senha mestra", "");
  ImGui::EndGroup();
}

}  // namespace brenlow
