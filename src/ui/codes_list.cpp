#include "ui/codes_list.hpp"

namespace brenlow {

void draw_list_area(SharedState& state, App& app, const Palette& palette, const ImRect& area) {
  static_cast<void>(state);
  static_cast<void>(app);
  static_cast<void>(palette);
  static_cast<void>(area);
}

}  // namespace brenlow
