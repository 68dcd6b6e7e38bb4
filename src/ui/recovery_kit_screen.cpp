#include "ui/recovery_kit_screen.hpp"

#include <imgui.h>

#include "ui/widgets.hpp"

namespace brenlow {

// Until the screen's content lands: its title in the 340-wide column, for a nominal height of 480.
void draw_recovery_kit_screen(float top_space, const Palette& palette, std::string_view grouped_key, SharedState& state, bool& kit_saved) {
  static_cast<void>(grouped_key);
  static_cast<void>(state);
  static_cast<void>(kit_saved);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_space);
  centre_next(340.0f);
  ImGui::BeginGroup();
  screen_title(palette, "Guarde seu kit de recuperação", "");
  ImGui::EndGroup();
}

}  // namespace brenlow
