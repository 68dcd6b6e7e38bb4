// A codes list far longer than the window on the real window under a window manager: real key events
// (xdotool), what the window shows read from its accessibility tree as a screen reader reads it, and the code
// that lands on the clipboard compared with the RFC 6238 code of the entry's secret.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "ui/codes_desktop.hpp"
#include "ui/codes_window_seed.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int count = 3000;

class LongCodesList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.ready()) << "Xvfb, openbox, the accessibility bus and the harness are needed";
    ASSERT_TRUE(desk_.shown("push button", starting_with(row_title(2) + ": ")));
    desk_.focus_back();
  }

  // The code rows in the window's accessibility tree now.
  std::vector<json> rows() const {
    const DriverResult tree = run_atspi_driver(desk_.session(), {"tree"});
    std::vector<json> found;
    if (!tree.value.is_array()) return found;
    for (const json& node : tree.value)
      if (node.value("role", "") == "push button" && node.value("name", "").ends_with(". Clique para copiar."))
        found.push_back(node);
    return found;
  }

  static int place_of(const json& row) {
    return std::stoi(row.value("attributes", json::object()).value("posinset", "0"));
  }
  static bool has_state(const json& row, const char* state) {
    const json states = row.value("states", json::array());
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  // The row the list shows as current once one is (within 20 s).
  std::optional<json> current_row(const std::function<bool(const json&)>& wanted) const {
    std::optional<json> current;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      for (const json& row : rows())
        if (has_state(row, "selected") && wanted(row)) return row;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Waits until the clipboard holds one of `codes` (within 10 s).
  ::testing::AssertionResult clipboard_holds(const std::set<std::string>& codes) const {
    std::string now;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      now = desk_.run({"/bin/sh", "-c", "exec xclip -selection clipboard -o 2>/dev/null"});
      if (codes.contains(now)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "the clipboard holds '" << now << "'";
  }

  CodesDesktop desk_{{"--entries", std::to_string(count)}};
};

// Each key moves the current row wherever it lies in the list, the list scrolls to it, and Enter copies
// that row's code.
TEST_F(LongCodesList, KeysReachRowsOutOfViewAndEnterCopiesThem) {
  // A page is the rows that fit the list: Page Down from the first row goes that many rows down.
  int page = 0;
  struct Row {
    const char* name;
    const char* keys;
    std::function<int()> place;  // from 1, after the keys
  };
  const Row table[] = {
      {"a click makes the first row current", "click", [] { return 1; }},
      {"End the last", "End", [] { return count; }},
      {"Up the one before", "Up", [] { return count - 1; }},
      {"Home the first", "Home", [] { return 1; }},
      {"Page Down a page below", "Page_Down", [] { return 0; }},  // measured: the page
      {"Page Down again", "Page_Down", [&] { return 1 + 2 * page; }},
      {"Page Up a page above", "Page_Up", [&] { return 1 + page; }},
      {"End, then", "End", [] { return count; }},
      {"Page Up from the end", "Page_Up", [&] { return count - page; }},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    if (std::string_view(row.keys) == "click") {
      ASSERT_TRUE(desk_.hand().click("push button", starting_with(row_title(seed_at(1)) + ": ")));
    } else {
      desk_.key(row.keys);
    }
    const int want = row.place();
    const std::optional<json> current =
        current_row([&](const json& r) { return want != 0 ? place_of(r) == want : place_of(r) > 1; });
    ASSERT_TRUE(current) << "no row became current";
    const int place = place_of(*current);
    if (want == 0) {
      page = place - 1;
      ASSERT_GE(page, 3) << "a page of at least three rows in a window 700 high";
      ASSERT_LT(page, 12);
    }
    const std::string title = row_title(seed_at(place));
    EXPECT_TRUE(current->value("name", "").starts_with(title + ": ")) << current->dump();
    EXPECT_EQ(current->value("attributes", json::object()).value("setsize", ""), std::to_string(count));
    EXPECT_TRUE(desk_.shown("push button", starting_with(title + ": "), "selected,showing")) << "brought into view";
    desk_.key("Return");
    EXPECT_TRUE(clipboard_holds(seeded_codes_around_now(seed_at(place))));
  }
}

// A screen reader finds how many rows the list holds and the place of each row it meets: the rows in view
// and both ends of the list, and after End the rows at the end.
TEST_F(LongCodesList, AScreenReaderReadsTheRowCountAndEachRowsPlace) {
  const DriverResult list = run_atspi_driver(desk_.session(), {"find", "--role", "list", "--name", "Códigos"});
  ASSERT_EQ(list.status, 0) << list.value.dump();
  EXPECT_EQ(list.value.value("rows", 0), count);

  const auto check = [&](int shown_from) {
    const std::vector<json> found = rows();
    ASSERT_GE(found.size(), 4u);
    EXPECT_LT(found.size(), 30u) << "rows out of view are in the tree";
    std::set<int> places;
    for (const json& row : found) {
      SCOPED_TRACE(row.dump());
      const int place = place_of(row);
      places.insert(place);
      EXPECT_TRUE(row.value("name", "").starts_with(row_title(seed_at(place)) + ": "));
      EXPECT_EQ(row.value("attributes", json::object()).value("setsize", ""), std::to_string(count));
      if (place == 1 || place == count) continue;
      EXPECT_TRUE(has_state(row, "showing")) << "only rows in view besides the ends";
      EXPECT_GE(place, shown_from);
    }
    EXPECT_TRUE(places.contains(1));
    EXPECT_TRUE(places.contains(count));
  };
  check(1);
  ASSERT_TRUE(desk_.hand().click("push button", starting_with(row_title(seed_at(1)) + ": ")));
  desk_.key("End");
  ASSERT_TRUE(desk_.shown("push button", starting_with(row_title(count - 1) + ": "), "selected,showing"));
  check(count - 20);
  const std::vector<json> found = rows();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(place_of(found.front()), 1);
  EXPECT_FALSE(has_state(found.front(), "showing")) << "the first row is kept in the tree out of view";
}

}  // namespace
}  // namespace brenlow::test
