// The current row of the codes list on the real window under a window manager, as a person uses it: the
// pointer moved and pressed by a hand, real key events (xdotool), what the window shows read from its
// accessibility tree, and the code that lands on the clipboard compared with the RFC 6238 code of the
// entry's secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/codes_desktop.hpp"
#include "ui/codes_window_seed.hpp"
#include "ui/row_move_cases.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The role a code row is announced with.
const char* const row_role = "push button";

// The three seeded entries in the list's order, with their seed index.
struct Listed {
  const char* name;  // a pattern of the row's accessible name
  int seed;
};
const Listed first_row{"re:^Banco Azul ", 2};
const Listed second_row{"re:^GitHub ", 0};
const Listed third_row{"re:^Google ", 1};

// One thing a person does, or waits to see.
struct Step {
  enum Kind {
    Click,       // the hand clicks the widget `role` `name`
    Key,         // xdotool key names, pressed one after the other
    Type,        // text typed
    TabTo,       // Tab pressed (Shift+Tab with `back`) until the widget shows the keyboard focus
    Focused,     // the widget shows the keyboard focus
    Shown,       // the widget is shown
    Copied,      // the clipboard holds the code of `row`
  } kind;
  std::string role;
  std::string name;
  bool back = false;
  std::optional<Listed> row = std::nullopt;
};

Step click(const std::string& role, const std::string& name) { return {Step::Click, role, name}; }
Step key(const std::string& names) { return {Step::Key, "", names}; }
Step type(const std::string& text) { return {Step::Type, "", text}; }
Step tab_to(const std::string& role, const std::string& name, bool back = false) {
  return {Step::TabTo, role, name, back};
}
Step focused(const std::string& role, const std::string& name) { return {Step::Focused, role, name}; }
Step shown(const std::string& role, const std::string& name) { return {Step::Shown, role, name}; }
Step copied(const Listed& row) { return {Step::Copied, "", row.name, false, row}; }

class CurrentRow {
 public:
  explicit CurrentRow(CodesDesktop& desk) : desk_(desk) {}

  ::testing::AssertionResult run(const Step& step) {
    switch (step.kind) {
      case Step::Click:
        return desk_.hand().click(step.role, step.name);
      case Step::Key:
        desk_.key(step.name);
        return ::testing::AssertionSuccess();
      case Step::Type:
        desk_.type(step.name);
        return ::testing::AssertionSuccess();
      case Step::TabTo:
        return tab_to(step.role, step.name, step.back);
      case Step::Focused:
        return desk_.shown(step.role, step.name, "focused");
      case Step::Shown:
        return desk_.shown(step.role, step.name);
      case Step::Copied:
        return clipboard_holds(seeded_codes_around_now(step.row->seed));
    }
    return ::testing::AssertionFailure() << "unknown step";
  }

  // Waits until the clipboard holds one of `codes` (within 10 s, scaled).
  ::testing::AssertionResult clipboard_holds(const std::set<std::string>& codes) {
    std::string now;
    if (eventually([&] { return codes.contains(now = desk_.run({"/bin/sh", "-c", "exec xclip -selection clipboard -o 2>/dev/null"})); },
                   10s, 100ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the clipboard holds '" << now << "'";
  }

 private:
  // The widget that shows the keyboard focus, as "role name"; empty when none does.
  std::string focused_widget() {
    const DriverResult tree = run_atspi_driver(desk_.session(), {"tree"});
    if (!tree.value.is_array()) return {};
    for (const json& node : tree.value)
      for (const json& state : node.value("states", json::array()))
        if (state == "focused") return node.value("role", "") + " " + node.value("name", "");
    return {};
  }

  // Tab (or Shift+Tab) one press at a time, each time waiting until the focus has moved, until the widget
  // shows the focus.
  ::testing::AssertionResult tab_to(const std::string& role, const std::string& name, bool back) {
    const bool pattern = name.starts_with("re:");
    const auto is_target = [&](const std::string& widget) {
      if (!widget.starts_with(role + " ")) return false;
      const std::string shown_name = widget.substr(role.size() + 1);
      return pattern ? std::regex_search(shown_name, std::regex(name.substr(3))) : shown_name == name;
    };
    std::string before = focused_widget();
    for (int press = 0; press < 16; ++press) {
      desk_.key(back ? "shift+Tab" : "Tab");
      std::string now = before;
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           now == before && std::chrono::steady_clock::now() < deadline;) {
        now = focused_widget();
      }
      if (now == before) return ::testing::AssertionFailure() << "Tab moved no focus from '" << before << "'";
      if (is_target(now)) return ::testing::AssertionSuccess();
      before = now;
    }
    return ::testing::AssertionFailure() << role << " " << name << " never took the focus";
  }

  CodesDesktop& desk_;
};

// Each sequence on a window of its own with three entries. The highlighted row is the row the keys act
// on, however the keyboard came to the list; Enter after a search copies the first row shown, however the
// search field came to have the keyboard; after Escape, Tab shows the focus again.
TEST(CurrentRowOnTheWindow, KeysActOnTheRowThatIsHighlighted) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::optional<Listed> copies;  // the row whose code ends on the clipboard
  };
  const std::string menu_item = "menu item";
  const std::string field = "entry", search = "Buscar códigos";
  const Row rows[] = {
      {"click A, Down, Enter copies B",
       {click(row_role, first_row.name), key("Down"), key("Return")},
       second_row},
      {"a fresh window: Down, Down, Enter copies B, and the search field took no Enter: Home, Enter copies A",
       {key("Down"), key("Down"), key("Return"), copied(second_row), key("Home"), key("Return")},
       first_row},
      {"click A, Down, Shift+F10, Copiar código copies B",
       {click(row_role, first_row.name), key("Down"), key("shift+F10"), click(menu_item, "Copiar código")},
       second_row},
      {"Tab to A, Down, Enter copies B",
       {tab_to(row_role, first_row.name), key("Down"), key("Return")},
       second_row},
      {"Ctrl+F, goo, Enter copies the match",
       {key("ctrl+f"), focused(field, search), type("goo"), key("Return")},
       third_row},
      {"click a row, type, Enter copies the first match",
       {click(row_role, third_row.name), type("g"), key("Return")},
       second_row},
      {"a click into the field, type, keypad Enter copies the first match",
       {click(field, search), type("g"), key("KP_Enter")},
       second_row},
      {"Tab into the field, type, Enter copies the first match",
       {tab_to(field, search), type("o"), key("Return")},
       first_row},
      {"Shift+Tab into the field from the lock button, type, Enter copies the first match",
       {tab_to("push button", "Bloquear (Ctrl+L)"), tab_to(field, search, true), type("g"), key("Return")},
       second_row},
      {"Tab round past the rows into the field, type, keypad Enter copies the first match",
       {tab_to("push button", "Bloquear (Ctrl+L)"), tab_to(field, search), type("o"), key("KP_Enter")},
       first_row},
      {"a search, Escape, Down, Down, Enter copies the second row",
       {type("goo"), shown(row_role, third_row.name), key("Escape"), key("Down"), key("Down"), key("Return")},
       second_row},
      {"click a row, Escape, Tab shows the focus, and Enter acts on the control it reaches",
       {click(row_role, first_row.name), key("Escape"), tab_to(field, search), tab_to("push button", "Adicionar código (Ctrl+N)"),
        key("Return"), shown("dialog", "Adicionar código")},
       std::nullopt},
      {"the row menu, Escape, Tab shows the focus",
       {key("Down"), key("shift+F10"), shown(menu_item, "Copiar código"), key("Escape"), tab_to(field, search),
        tab_to("push button", "Adicionar código (Ctrl+N)")},
       std::nullopt},
      {"a sheet, Escape, Tab shows the focus",
       {key("ctrl+n"), shown("dialog", "Adicionar código"), key("Escape"), tab_to("push button", "Adicionar código (Ctrl+N)")},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CodesDesktop desk({"--entries", "3"});
    ASSERT_TRUE(desk.ready()) << "Xvfb, openbox, the accessibility bus and the harness are needed";
    ASSERT_TRUE(desk.shown(row_role, third_row.name));
    desk.focus_back();
    CurrentRow current(desk);
    bool done = true;
    for (const Step& step : row.steps) {
      const ::testing::AssertionResult result = current.run(step);
      EXPECT_TRUE(result) << "at " << step.name;
      if (!result) {
        done = false;
        break;
      }
    }
    if (done && row.copies) {
      EXPECT_TRUE(current.clipboard_holds(seeded_codes_around_now(row.copies->seed)));
    }
  }
}

// The codes list as the window's accessibility tree shows it now: its extents and those of the rows it
// drew, each row with its place in the list (from 1) and whether it is the current row.
struct ListView {
  struct Row {
    int place = 0;
    PixelRect rect;
    bool current = false;
  };
  PixelRect list;
  std::vector<Row> rows;
  bool search_focused = false;

  static ListView read(const CodesDesktop& desk) {
    ListView view;
    const DriverResult tree = run_atspi_driver(desk.session(), {"tree", "--extents"});
    if (!tree.value.is_array()) return view;
    const auto rect_of = [](const json& node) {
      const json e = node.value("extents", json::array({0, 0, 0, 0}));
      const int x = e[0].get<int>(), y = e[1].get<int>();
      return PixelRect{x, y, x + e[2].get<int>(), y + e[3].get<int>()};
    };
    for (const json& node : tree.value) {
      const std::string role = node.value("role", ""), name = node.value("name", "");
      const json states = node.value("states", json::array());
      const auto has = [&](const char* state) { return std::find(states.begin(), states.end(), state) != states.end(); };
      if (role == "list" && name == "Códigos") view.list = rect_of(node);
      if (role == "entry" && name == "Buscar códigos") view.search_focused = has("focused");
      if (role == row_role && name.ends_with(". Clique para copiar."))
        view.rows.push_back({std::stoi(node.value("attributes", json::object()).value("posinset", "0")), rect_of(node),
                             has("selected")});
    }
    return view;
  }
  [[nodiscard]] bool inside(const PixelRect& r) const {
    return !list.empty() && r.top >= list.top && r.bottom <= list.bottom && r.left >= list.left && r.right <= list.right;
  }
  // The places of the rows wholly inside the list.
  [[nodiscard]] std::set<int> places_inside() const {
    std::set<int> places;
    for (const Row& row : rows)
      if (inside(row.rect)) places.insert(row.place);
    return places;
  }
  [[nodiscard]] const Row* current() const {
    for (const Row& row : rows)
      if (row.current) return &row;
    return nullptr;
  }
};

class KeyShowsTheRowOnTheWindow : public ::testing::TestWithParam<RowMoveCase> {};

// In a list longer than the window, whatever holds the keyboard (nothing, a clicked row, the search field,
// Escape after any of them), a key that moves the current row to a row out of view brings it inside the
// list, and Enter copies the code of that row.
TEST_P(KeyShowsTheRowOnTheWindow, InsideTheListAndEnterCopiesIt) {
  const auto& [before, key] = GetParam();
  constexpr int count = 45;
  CodesDesktop desk({"--entries", std::to_string(count)});
  ASSERT_TRUE(desk.ready()) << "Xvfb, openbox, the accessibility bus and the harness are needed";
  ASSERT_TRUE(desk.shown(row_role, starting_with(row_title(seed_at(1)) + ": ")));
  desk.focus_back();
  ListView view;
  ASSERT_TRUE(eventually([&] { return !(view = ListView::read(desk)).list.empty(); })) << "the list has no extents";
  ASSERT_FALSE(view.rows.empty());
  ASSERT_FALSE(view.inside(view.rows.back().rect)) << "the list is longer than the window";

  if (starts_at_the_end(before, key)) {
    // The wheel over the list, until its last row shows.
    desk.move_to((view.list.left + view.list.right) / 2, (view.list.top + view.list.bottom) / 2);
    ASSERT_TRUE(eventually([&] {
      desk.run({"xdotool", "click", "--repeat", "5", "--delay", "40", "5"});
      view = ListView::read(desk);
      return view.places_inside().contains(count);
    }, 30s, 100ms));
    desk.move_away();
  }
  if (before.click) {
    // The row lowest in the view.
    const std::set<int> inside = ListView::read(desk).places_inside();
    ASSERT_FALSE(inside.empty());
    const int clicked = *inside.rbegin();
    ASSERT_TRUE(desk.hand().click(row_role, starting_with(row_title(seed_at(clicked)) + ": ")));
    desk.move_away();
    ASSERT_TRUE(eventually([&] {
      const ListView::Row* current = (view = ListView::read(desk)).current();
      return current != nullptr && current->place == clicked;
    })) << "the click made no row current";
  }
  if (before.search) {
    desk.key("ctrl+f");
    ASSERT_TRUE(desk.shown("entry", "Buscar códigos", "focused"));
  }
  if (before.escape) {
    desk.key("Escape");
    ASSERT_TRUE(eventually([&] {
      view = ListView::read(desk);
      return view.current() == nullptr && !view.search_focused;
    })) << "Escape left a current row or the search field focused";
  }

  view = ListView::read(desk);
  const std::set<int> inside_before = view.places_inside();
  int place = view.current() != nullptr ? view.current()->place : 0;
  for (int press = 0; press < count; ++press) {
    desk.key(key.keys);
    const int from = place;
    ASSERT_TRUE(eventually([&] {
      const ListView::Row* current = (view = ListView::read(desk)).current();
      return current != nullptr && (place = current->place) != from;
    })) << "the key moved no row";
    if (!key.past_view || !inside_before.contains(place)) break;
  }
  EXPECT_FALSE(inside_before.contains(place)) << "row " << place << " was in view: the move did not have to scroll";
  const bool shown = eventually([&] {
    view = ListView::read(desk);
    const ListView::Row* current = view.current();
    return current != nullptr && current->place == place && view.inside(current->rect);
  });
  EXPECT_TRUE(shown) << "row " << place << " is current but not inside the list " << view.list;
  desk.key("Return");
  CurrentRow current(desk);
  EXPECT_TRUE(current.clipboard_holds(seeded_codes_around_now(seed_at(place))));
}

INSTANTIATE_TEST_SUITE_P(LongList, KeyShowsTheRowOnTheWindow, every_row_move(), row_move_name);

}  // namespace
}  // namespace brenlow::test
