/*
 * These tests cover the routing and keyboard decisions that need no GUI. They check which main
 * view a screen gives when a recovery key waits or not, the top space above fixed-height screens,
 * which fields each screen transition empties, that emptying overwrites the bytes, which layer
 * owns Escape, and when typing goes to the search. Most tests are row tables, and SCOPED_TRACE
 * names the failing row. A set of concepts checks at compile time that danger_button rejects its
 * enabled flag and width in swapped order.
 */
#include "ui/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "ui/busy_screen.hpp"
#include "ui/keyboard.hpp"
#include "ui/top_bar.hpp"
#include "ui/widgets.hpp"

namespace brenlow {
namespace {

TEST(Router, ARecoveryKeyWaitingCoversEveryScreen) {
  for (Screen::Kind kind : {Screen::Codes, Screen::Unlock, Screen::Busy, Screen::SignIn}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The second argument is whether a recovery key is waiting, and it wins over every screen
    // kind.
    EXPECT_EQ(main_view(Screen(kind), true), MainView::RecoveryKit);
  }
  EXPECT_EQ(main_view(Screen(Screen::Codes), false), MainView::Codes);
  EXPECT_EQ(main_view(Screen::email_code("a@b.c"), false), MainView::EmailCode);
}

TEST(Router, TopSpaceCentresTallWindowsAndKeeps24OnShortOnes) {
  struct Row {
    const char* name;
    MainView view;
    float height;
    float top;
  };
  // Tall windows centre the content: sign-in at 520 gives 110 and at 1000 gives 350, so 480 more
  // pixels of height add 240 of top space, half the extra. The recovery kit at 520 falls to the
  // floor of 24.
  const Row rows[] = {
      {"recovery kit at 520", MainView::RecoveryKit, 520, 24},
      {"create password at 520", MainView::CreatePassword, 520, 50},
      {"sign-in at 520", MainView::SignIn, 520, 110},
      {"sign-in at 1000", MainView::SignIn, 1000, 350},
      {"busy at 700", MainView::Busy, 700, 320},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(screen_top_space(row.height, *nominal_height(row.view)), row.top);
  }
  // Codes has no nominal height, so the table cannot dereference it for that view.
  EXPECT_FALSE(nominal_height(MainView::Codes).has_value());
}

TEST(Router, FieldsAreEmptiedOnlyAfterTheirTransitions) {
  struct Row {
    const char* name;
    std::optional<Screen> previous;
    Screen current;
    FieldWipe wipe;
  };
  const FieldWipe none;
  const FieldWipe passwords{.password = true, .confirm = true};
  const FieldWipe unlocked{.password = true, .recovery = true, .recovery_mode_off = true};
  // Leaving CreatePassword always empties both password fields, whatever the target screen. Unlock
  // empties fields only when it reaches Codes, so a failed unlock or a move to sign-in keeps the
  // text.
  const Row rows[] = {
      {"first frame", std::nullopt, Screen(Screen::CreatePassword), none},
      {"create password stays", Screen(Screen::CreatePassword), Screen(Screen::CreatePassword), none},
      {"create password to codes", Screen(Screen::CreatePassword), Screen(Screen::Codes), passwords},
      {"create password to sign-in", Screen(Screen::CreatePassword), Screen(Screen::SignIn), passwords},
      {"unlock to codes", Screen(Screen::Unlock), Screen(Screen::Codes), unlocked},
      {"unlock to sign-in keeps the text", Screen(Screen::Unlock), Screen(Screen::SignIn), none},
      {"failed unlock stays", Screen(Screen::Unlock), Screen(Screen::Unlock), none},
      {"sign-in to e-mail code", Screen(Screen::SignIn), Screen::email_code("a@b.c"), none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fields_to_empty(row.previous, row.current), row.wipe);
  }
}

TEST(Router, EmptiedFieldsAreZeroFilledInPlace) {
  App app;
  app.password_input = "senha mestra longa";
  app.recovery_input = "ABCD-EFGH";
  app.recovery_mode = true;
  // The buffer's address and its 18-byte length are taken before emptying, so a clear that only
  // sets the size to zero would leave nonzero bytes and fail.
  const char* storage = app.password_input.data();
  const std::size_t length = app.password_input.size();
  empty_fields(app, FieldWipe{.password = true, .recovery = true, .recovery_mode_off = true});
  EXPECT_TRUE(app.password_input.empty());
  EXPECT_TRUE(app.recovery_input.empty());
  EXPECT_FALSE(app.recovery_mode);
  EXPECT_TRUE(std::all_of(storage, storage + length, [](char c) { return c == 0; }))
      << "the password's bytes were overwritten, not only forgotten";
}

TEST(Keyboard, EscapeHasOneOwnerInLayerOrder) {
  struct Row {
    const char* name;
    bool sheet, confirmation, popup, settings, codes;
    EscapeOwner owner;
  };
  // The owner is the first true flag in the order sheet, confirmation, popup, settings, codes;
  // with every flag false there is no owner.
  const Row rows[] = {
      {"sheet over everything", true, true, true, true, true, EscapeOwner::CodeSheet},
      {"confirmation over a menu", false, true, true, true, true, EscapeOwner::Confirmation},
      {"menu over the settings", false, false, true, true, true, EscapeOwner::Popup},
      {"settings header", false, false, false, true, true, EscapeOwner::SettingsHeader},
      {"row menu over the top bar", false, false, true, false, true, EscapeOwner::Popup},
      {"top bar", false, false, false, false, true, EscapeOwner::TopBar},
      {"another screen", false, false, false, false, false, EscapeOwner::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decide_escape_owner(row.sheet, row.confirmation, row.popup, row.settings, row.codes), row.owner);
  }
}

TEST(TopBar, TypeToSearchTakesTextOnlyWhenNothingElseDoes) {
  // The flags are, in order, an active text field, Ctrl held and an open sheet, as the messages
  // below show; any one of them sends the text nowhere.
  EXPECT_EQ(type_to_search_text("g", false, false, false), "g");
  EXPECT_EQ(type_to_search_text(" g", false, false, false), " g") << "joined text is kept untrimmed";
  EXPECT_EQ(type_to_search_text(" ", false, false, false), "") << "a single space does nothing";
  EXPECT_EQ(type_to_search_text("g", true, false, false), "") << "a text field takes its own typing";
  EXPECT_EQ(type_to_search_text("g", false, true, false), "") << "Ctrl held";
  EXPECT_EQ(type_to_search_text("g", false, false, true), "") << "a sheet is open";
}

// A danger button called with its enabled flag and width swapped must not compile.
template <class A, class B>
concept DangerButtonCall = requires(const Palette& p, A a, B b) { danger_button(p, "Excluir", a, b); };
// bool with float or int must compile and either swapped order must not, so a reordered signature
// breaks the build.
static_assert(DangerButtonCall<bool, float>);
static_assert(DangerButtonCall<bool, int>);
static_assert(!DangerButtonCall<float, bool>, "swapped arguments compile");
static_assert(!DangerButtonCall<int, bool>, "swapped arguments compile");

}  // namespace
}  // namespace brenlow
