#include "ui/add_sheet.hpp"

#include "ui/edit_sheet.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

AddSheet new_add_sheet() { return AddSheet{}; }

// Until the add sheet lands: its title and a button that closes it.
bool draw_add_sheet(App& app, SharedState& state, const Palette& palette, AddSheet& sheet) {
  static_cast<void>(app);
  static_cast<void>(state);
  static_cast<void>(sheet);
  bool close = false;
  draw_sheet_header("Adicionar código", palette, close);
  vertical_space(8.0f);
  return !close && !secondary_button(palette, "Fechar", 400.0f).clicked;
}

}  // namespace brenlow
