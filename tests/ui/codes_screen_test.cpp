// The codes screen driven headless with the window's own key map and navigation flags: synthetic
// pointer, key and text input, frame by frame; what happened is read from the App, the shared state and
// the frame's accessibility records.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "core/otp.hpp"
#include "core/seal.hpp"
#include "core/vault.hpp"
#include "ui/codes_list.hpp"
#include "ui/headless_gui.hpp"
#include "ui/row_move_cases.hpp"
#include "ui/sheet_fixtures.hpp"
#include "ui/top_bar.hpp"

namespace brenlow {
namespace {

class CodesScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brenlow-codes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("BRENLOW_DATA_DIR", dir_.c_str(), 1);
    app_.emplace(build_app(AppStart{}, [] {}));
    auto state = app_->shared->lock();
    state->screen = Screen::Codes;
    state->store = std::make_shared<VaultStore>();
    state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  Uuid add(const std::string& issuer, const std::string& label, std::string_view secret = "12345678901234567890") {
    auto state = app_->shared->lock();
    NewAccount n;
    n.issuer = issuer;
    n.label = label;
    n.secret = SecretBytes(secret);
    return *add_account(*state->vault, n);
  }

  // `count` entries "Conta 0" … in one write (the list orders them by number), the first `favourites` of
  // them favourites; entry i's secret is "segredo i". Their ids in that order.
  std::vector<Uuid> add_many(int count, int favourites = 0) {
    auto state = app_->shared->lock();
    std::vector<SealedEvent> events;
    std::vector<Uuid> ids;
    for (int i = 0; i < count; ++i) {
      NewAccount n;
      n.issuer = "Conta " + std::to_string(i);
      n.secret = SecretBytes(std::string_view(secret_of(i)));
      ids.push_back(new_uuid_v4());
      events.push_back(*seal_vault_event(*state->vault, added_event_data(ids.back(), n)));
    }
    for (int i = 0; i < favourites; ++i) events.push_back(*seal_vault_event(*state->vault, AccountFavorited{true, ids[i]}));
    EXPECT_TRUE(append_local_events(*state->vault, std::move(events)));
    return ids;
  }
  static std::string secret_of(int i) { return "segredo " + std::to_string(i); }

  // The window's clock stands at `unix_seconds`; the SHA-1 code of six digits every 30 s of `secret` then.
  std::string code_at(std::string_view secret, std::int64_t unix_seconds) {
    app_->unix_clock = [unix_seconds] { return static_cast<double>(unix_seconds); };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
    return *totp_code(std::span(bytes, secret.size()), OtpAlgorithm::SHA1, 6, 30, unix_seconds);
  }
  // The text a copy left on the clipboard.
  std::optional<std::string> copied() const { return clipboard_->text; }

  // One frame; `keys` are held down during it (and released before the next), `text` typed in it.
  void frame(std::vector<int> keys = {}, std::string_view text = {}, std::vector<KeyPress> presses = {},
             std::vector<AccessibleAction> actions = {}) {
    ImGuiIO& io = ImGui::GetIO();
    for (int k : keys) io.KeysDown[k] = true;
    io.AddInputCharactersUTF8(std::string(text).c_str());
    nodes_ = test::draw_window_frame(*app_, {.actions = std::move(actions), .presses = std::move(presses)});
    for (int k : keys) io.KeysDown[k] = false;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  void ctrl_key(char symbol, int scancode) {
    ImGui::GetIO().KeyCtrl = true;
    frame({scancode}, {}, {KeyPress{.symbol = symbol, .scancode = scancode, .ctrl = true}});
    ImGui::GetIO().KeyCtrl = false;
    frame();
  }
  void click(ImVec2 at, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[button] = true;
    frame();
    io.MouseDown[button] = false;
    frame();
  }
  const AccessibleNode* node(AccessibleRole role, std::string_view name_prefix, int nth = 0) {
    for (const AccessibleNode& n : nodes_)
      if (n.role == role && std::string_view(n.name).starts_with(name_prefix) && nth-- == 0) return &n;
    return nullptr;
  }
  static ImVec2 centre(const AccessibleNode& n) { return ImVec2(n.x + n.width * 0.5f, n.y + n.height * 0.5f); }
  // Tab twice, past the search field to the add button; whether that button then shows the keyboard focus.
  bool tab_to_the_add_button() {
    frames(2);
    frame({SDL_SCANCODE_TAB});
    frames(2);
    frame({SDL_SCANCODE_TAB});
    frames(2);
    const AccessibleNode* add_button = node(AccessibleRole::PushButton, "Adicionar código");
    return add_button != nullptr && (add_button->states & accessible_state::focused) != 0;
  }
  SettingsConfirm::Kind confirm() const { return app_->settings_confirm.kind; }
  std::string search() const { return app_->search_query; }

  std::filesystem::path dir_;
  std::shared_ptr<test::FakeClipboardContent> clipboard_ = std::make_shared<test::FakeClipboardContent>();
  test::FakeClipboardInstalled clipboard_installed_{clipboard_};
  test::HeadlessGui gui_;
  std::optional<App> app_;
  std::vector<AccessibleNode> nodes_;
};

TEST_F(CodesScreen, ClickingTheSecondOfTwoRowsWithTheSameTitleCopiesTheSecondAccount) {
  const std::string_view first_secret = "12345678901234567890", second_secret = "segredo da segunda conta";
  const Uuid first = add("Banco", "ana", first_secret);
  const Uuid second = add("Banco", "ana", second_secret);
  const bool second_is_below = format_uuid(first) < format_uuid(second);  // rows go by id
  const std::string expected_code = code_at(second_is_below ? second_secret : first_secret, 59);
  ASSERT_NE(expected_code, code_at(second_is_below ? first_secret : second_secret, 59));
  frames(2);
  const AccessibleNode* row = node(AccessibleRole::PushButton, "Banco (ana): ", 1);
  ASSERT_NE(row, nullptr);
  click(centre(*row));
  ASSERT_TRUE(app_->selected.has_value()) << "the row's copy selects it";
  EXPECT_EQ(*app_->selected, second_is_below ? second : first);
  EXPECT_EQ(copied(), expected_code);
}

TEST_F(CodesScreen, TypingGThenIGivesGiAlsoAfterAnotherFieldWasEdited) {
  const Uuid id = add("GitHub", "ana");
  add("Gitea", "ana");
  app_->sheet = Sheet(EditSheet{.issuer = "GitHub", .label = "ana", .sites = {}, .error = {}, .account_id = id});
  frames(2);
  const AccessibleNode* issuer = node(AccessibleRole::Entry, "Serviço");
  ASSERT_NE(issuer, nullptr);
  frame({}, {}, {}, {AccessibleAction{issuer->id, AccessibleAction::Kind::Focus, {}}});
  frame({}, "x");
  frame({SDL_SCANCODE_ESCAPE});
  frames(2);
  ASSERT_FALSE(app_->sheet.has_value());
  ASSERT_FALSE(text_field_active());
  frame({}, "g");
  EXPECT_EQ(search(), "g");
  frame({}, "i");
  EXPECT_EQ(search(), "gi") << "the second letter does not replace the first";
  EXPECT_TRUE(text_field_active());
  frame({}, "t");
  EXPECT_EQ(search(), "git");
}

// Text typed while a widget shows the keyboard focus is that widget's, not a search; once Escape has
// taken the focus away, typing starts a search again.
TEST_F(CodesScreen, TypingStartsNoSearchWhileAButtonShowsTheKeyboardFocus) {
  add("Alfa", "");
  ASSERT_TRUE(tab_to_the_add_button());
  frame({}, "g");
  frames(1);
  EXPECT_EQ(search(), "");
  EXPECT_FALSE(text_field_active());
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);
  frame({}, "g");
  frames(1);
  EXPECT_EQ(search(), "g");
}

TEST_F(CodesScreen, DownInTheSearchFieldKeepsItActiveAndMovesTheSelection) {
  const Uuid a = add("Alfa", "", "segredo de alfa");
  add("Beta", "", "segredo de beta");
  const std::string alfa_code = code_at("segredo de alfa", 59);
  ASSERT_NE(alfa_code, code_at("segredo de beta", 59));
  frame({}, "a");
  ASSERT_TRUE(text_field_active());
  frame({SDL_SCANCODE_DOWN});
  frame();
  EXPECT_TRUE(text_field_active()) << "the field claims the arrow keys";
  ASSERT_TRUE(app_->selected.has_value());
  EXPECT_EQ(*app_->selected, a);
  // Enter in the field gives up its focus and copies the selected row.
  frame({SDL_SCANCODE_RETURN});
  frame();
  EXPECT_FALSE(text_field_active());
  EXPECT_EQ(copied(), alfa_code);
}

// On a fresh codes screen, where nothing was clicked or reached with Tab, each key that moves the
// current row brings the keyboard into the list: Enter copies that row and the search field does not
// start editing, the next Home or End moves the row again, and typing still starts a search.
TEST_F(CodesScreen, KeysThatMoveTheRowOnAFreshScreenBringTheKeyboardIntoTheList) {
  const std::vector<Uuid> order = add_many(3);
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(code_at(secret_of(i), 59));
  ASSERT_TRUE(codes[0] != codes[1] && codes[1] != codes[2] && codes[0] != codes[2]);
  struct Row {
    const char* name;
    std::vector<int> keys;
    int place;  // of the current row after the keys
  };
  const Row rows[] = {
      {"Down", {SDL_SCANCODE_DOWN}, 0},
      {"Down, Down", {SDL_SCANCODE_DOWN, SDL_SCANCODE_DOWN}, 1},
      {"Up", {SDL_SCANCODE_UP}, 0},
      {"End", {SDL_SCANCODE_END}, 2},
      {"Home", {SDL_SCANCODE_HOME}, 0},
      {"Page Down", {SDL_SCANCODE_PAGEDOWN}, 2},
      {"Page Up", {SDL_SCANCODE_PAGEUP}, 0},
  };
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  const auto enter_copies = [&](int place) {
    clipboard_->text.reset();
    frame({SDL_SCANCODE_RETURN});
    frame();
    EXPECT_EQ(app_->selected, order[static_cast<std::size_t>(place)]);
    EXPECT_EQ(copied(), codes[static_cast<std::size_t>(place)]);
    EXPECT_FALSE(text_field_active()) << "the search field took the Enter as the start of its editing";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The codes screen comes anew, as after an unlock.
    app_->shared->lock()->screen = Screen::Unlock;
    frames(2);
    app_->selected.reset();
    app_->shared->lock()->screen = Screen::Codes;
    frames(2);
    for (const int key : row.keys) {
      frame({key});
      frame();
    }
    enter_copies(row.place);
    const int other_end = row.place == 2 ? 0 : 2;
    frame({other_end == 0 ? SDL_SCANCODE_HOME : SDL_SCANCODE_END});
    frame();
    enter_copies(other_end);
    frame({}, "c");
    frame();
    EXPECT_EQ(search(), "c") << "typing starts a search";
    EXPECT_TRUE(text_field_active());
    frame({SDL_SCANCODE_ESCAPE});
    frame();
  }
}

// The codes screen can come while a field of the screen before it is being edited (the worker moves on
// by itself): keys and text of its first frame, in one batch, go to the search and then to the list.
TEST_F(CodesScreen, TextAndKeysOfTheFirstFrameAfterAScreenWithAnActiveFieldActOnTheFilteredList) {
  add("Banco Azul", "ana");
  const Uuid google = add("Google", "ana.souza");
  app_->shared->lock()->screen = Screen::CreatePassword;
  frames(2);
  ASSERT_TRUE(text_field_active()) << "the screen before has a field being edited";
  app_->shared->lock()->screen = Screen::Codes;
  frame({SDL_SCANCODE_G, SDL_SCANCODE_O, SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN}, "goo");
  EXPECT_EQ(search(), "goo") << "the typed text is not lost";
  ASSERT_TRUE(app_->selected.has_value());
  EXPECT_EQ(*app_->selected, google) << "Down and Enter chose in the list filtered by the text";
}

TEST_F(CodesScreen, ArrowKeysBelongToTheListNotToKeyboardNavigation) {
  const Uuid a = add("Alfa", "");
  const Uuid b = add("Beta", "");
  ASSERT_TRUE(tab_to_the_add_button()) << "Tab reaches the buttons";
  frame({SDL_SCANCODE_DOWN});
  frame();
  frame({SDL_SCANCODE_DOWN});
  frames(1);
  EXPECT_EQ(app_->selected, b);
  const AccessibleNode* add_button = node(AccessibleRole::PushButton, "Adicionar código");
  ASSERT_NE(add_button, nullptr);
  EXPECT_TRUE(add_button->states & accessible_state::focused) << "the arrows did not move the focus";
  frame({SDL_SCANCODE_UP});
  EXPECT_EQ(app_->selected, a);
  frame({SDL_SCANCODE_SPACE});
  frames(1);
  ASSERT_TRUE(app_->sheet.has_value()) << "Space activates the focused button";
  EXPECT_TRUE(std::holds_alternative<AddSheet>(*app_->sheet));
}

TEST_F(CodesScreen, EscapeClosesTheTopLayerARowMenuTogetherWithTheSearch) {
  const Uuid alfa = add("Alfa", "");
  frame({}, "alf");
  frame({SDL_SCANCODE_ESCAPE});  // leaves the field and empties the search
  frames(1);
  EXPECT_EQ(search(), "");

  // A row's menu over the top bar: Escape closes the menu, and leaves the search and the selection as it
  // does without a menu.
  app_->search_query = "al";
  frames(2);
  const AccessibleNode* row = node(AccessibleRole::PushButton, "Alfa: ");
  ASSERT_NE(row, nullptr);
  click(centre(*row), 1);
  ASSERT_NE(node(AccessibleRole::Menu, ""), nullptr) << "the secondary click opened the menu";
  app_->selected = alfa;
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);
  EXPECT_EQ(node(AccessibleRole::Menu, ""), nullptr);
  EXPECT_EQ(search(), "");
  EXPECT_FALSE(app_->selected.has_value());

  // A code sheet over the codes screen: Escape closes the sheet only.
  app_->search_query = "al";
  app_->sheet = Sheet(AddSheet{});
  frames(2);
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(search(), "al");

  // A confirmation over the settings: Escape closes the confirmation, then the settings.
  app_->settings_open = true;
  frames(1);
  app_->settings_confirm = SettingsConfirm(SettingsConfirm::SignOut);
  frames(2);
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  EXPECT_TRUE(app_->settings_open);
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);
  EXPECT_FALSE(app_->settings_open);
  EXPECT_EQ(search(), "al");
}

TEST_F(CodesScreen, TheMenuKeyOpensTheSelectedRowsMenuWhoseItemsWorkWithTheKeyboard) {
  add("Alfa", "");
  const Uuid beta = add("Beta", "");
  frames(2);
  frame({SDL_SCANCODE_DOWN});
  frame();
  frame({SDL_SCANCODE_DOWN});
  frames(1);
  ASSERT_EQ(app_->selected, beta);
  const auto press = [&](std::int32_t symbol, int scancode, bool shift = false) {
    ImGui::GetIO().KeyShift = shift;
    frame({scancode}, {}, {KeyPress{.symbol = symbol, .scancode = scancode, .shift = shift}});
    ImGui::GetIO().KeyShift = false;
    frames(2);
  };
  const auto menu_item_focused = [&](std::string_view name) {
    const AccessibleNode* item = node(AccessibleRole::MenuItem, name);
    return item != nullptr && (item->states & accessible_state::focused) != 0;
  };

  press(SDLK_APPLICATION, SDL_SCANCODE_APPLICATION);
  ASSERT_NE(node(AccessibleRole::Menu, ""), nullptr) << "the Menu key opened the menu";
  EXPECT_TRUE(menu_item_focused("Copiar código")) << "its first item has the keyboard focus";
  press(SDLK_DOWN, SDL_SCANCODE_DOWN);
  EXPECT_TRUE(menu_item_focused("Favoritar"));
  EXPECT_EQ(app_->selected, beta) << "the arrows move in the menu, not in the list";
  press(SDLK_RETURN, SDL_SCANCODE_RETURN);
  EXPECT_EQ(node(AccessibleRole::Menu, ""), nullptr) << "choosing an item closes the menu";
  {
    auto state = app_->shared->lock();
    EXPECT_TRUE(state->vault->accounts.at(beta).favorite) << "Enter chose the selected row's \"Favoritar\"";
    ASSERT_TRUE(state->toast.has_value());
    EXPECT_EQ(state->toast->text, "Adicionado aos favoritos.") << "the same Enter copied nothing";
  }

  press(SDLK_F10, SDL_SCANCODE_F10, true);
  ASSERT_NE(node(AccessibleRole::Menu, ""), nullptr) << "Shift+F10 opened the menu";
  EXPECT_NE(node(AccessibleRole::MenuItem, "Remover dos favoritos"), nullptr);
  press(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(node(AccessibleRole::Menu, ""), nullptr) << "Escape closes the menu";
  press(SDLK_F10, SDL_SCANCODE_F10);
  EXPECT_EQ(node(AccessibleRole::Menu, ""), nullptr) << "F10 alone is not the menu key";
}

TEST_F(CodesScreen, CtrlNOverAPendingConfirmationLeavesOneStableModal) {
  app_->settings_open = true;
  frames(1);
  app_->settings_confirm = SettingsConfirm(SettingsConfirm::SignOut);
  frames(2);
  ctrl_key('n', SDL_SCANCODE_N);
  frames(3);
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(confirm(), SettingsConfirm::SignOut) << "the confirmation stays open";
  EXPECT_EQ(std::count_if(nodes_.begin(), nodes_.end(), [](const AccessibleNode& n) { return n.role == AccessibleRole::Dialog; }),
            1);
}

// A confirmation kept while the settings are closed is no modal: Ctrl+N opens the add sheet, which stays
// the only modal when Ctrl+, brings the settings back behind it; the confirmation shows once it closed.
TEST_F(CodesScreen, AnAddSheetOverAKeptConfirmationIsTheOnlyModalUntilItCloses) {
  const auto dialogs = [&] {
    return std::count_if(nodes_.begin(), nodes_.end(), [](const AccessibleNode& n) { return n.role == AccessibleRole::Dialog; });
  };
  app_->settings_open = true;
  frames(1);
  app_->settings_confirm = SettingsConfirm(SettingsConfirm::SignOut);
  frames(2);
  ctrl_key(',', SDL_SCANCODE_COMMA);
  ASSERT_FALSE(app_->settings_open);
  ctrl_key('n', SDL_SCANCODE_N);
  ASSERT_TRUE(app_->sheet.has_value());
  ctrl_key(',', SDL_SCANCODE_COMMA);
  ASSERT_TRUE(app_->settings_open);
  for (int i = 0; i < 3; ++i) {
    frame();
    EXPECT_TRUE(app_->sheet.has_value());
    EXPECT_EQ(dialogs(), 1);
    EXPECT_EQ(node(AccessibleRole::Dialog, "Sair desta conta?"), nullptr);
  }
  frame({SDL_SCANCODE_ESCAPE}, {}, {KeyPress{.symbol = SDLK_ESCAPE, .scancode = SDL_SCANCODE_ESCAPE}});
  frames(2);
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_NE(node(AccessibleRole::Dialog, "Sair desta conta?"), nullptr);
  EXPECT_EQ(dialogs(), 1);
  EXPECT_TRUE(app_->settings_open) << "the Escape closed only the sheet";
}

TEST_F(CodesScreen, SecretFieldsAreEmptiedOnTheFrameAfterTheirScreenWasLeft) {
  app_->shared->lock()->screen = Screen::Unlock;
  app_->password_input = "senha";
  app_->recovery_input = "AAAA-BBBB";
  app_->recovery_mode = true;
  frames(2);
  EXPECT_EQ(app_->password_input, "senha") << "a failed unlock keeps the text";
  app_->shared->lock()->screen = Screen::Codes;
  frames(1);
  EXPECT_TRUE(app_->password_input.empty());
  EXPECT_TRUE(app_->recovery_input.empty());
  EXPECT_FALSE(app_->recovery_mode);

  app_->shared->lock()->screen = Screen::CreatePassword;
  frames(1);
  app_->password_input = "nova senha";
  app_->confirm_input = "nova senha";
  frames(1);
  app_->shared->lock()->screen = Screen::SignIn;
  frames(1);
  EXPECT_TRUE(app_->password_input.empty());
  EXPECT_TRUE(app_->confirm_input.empty());
}

// The list keeps every entry's names and last code between frames; none of it stays while the vault is
// locked or after the account signed out.
TEST_F(CodesScreen, TheListsNamesAndCodesGoWithALockOrASignOut) {
  struct Row {
    const char* name;
    std::function<void()> leave;
    Screen::Kind after;
  };
  const Row rows[] = {
      {"Ctrl+L", [&] { ctrl_key('l', SDL_SCANCODE_L); }, Screen::Unlock},
      {"sign-out by the worker", [&] {
         {
           auto state = app_->shared->lock();
           reset_vault(*state->vault);
           state->vault.reset();
           state->screen = Screen::SignIn;
         }
         frames(1);
       },
       Screen::SignIn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto state = app_->shared->lock();
      state->screen = Screen::Codes;
      state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
    }
    add("Banco", "ana");
    frames(2);
    ASSERT_TRUE(app_->codes_cache && app_->codes_cache->codes.size() == 1u) << "the list keeps its codes";
    row.leave();
    EXPECT_EQ(app_->shared->lock()->screen.kind, row.after);
    EXPECT_FALSE(app_->codes_cache) << "names and codes left in memory";
  }
}

TEST_F(CodesScreen, ShortcutsFollowTheKeySymbolNotItsPlace) {
  frames(1);
  // A layout where the key in L's place types another letter: nothing happens.
  ctrl_key('q', SDL_SCANCODE_L);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Codes);
  // The key that types "l" wherever it sits locks.
  ctrl_key('l', SDL_SCANCODE_O);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
}

// The shortcuts act on the codes screen behind the recovery-kit screen too: what they open waits for the
// kit to be done, and Ctrl+L locks (wiping the key that waits to be saved).
TEST_F(CodesScreen, TheShortcutsActBehindTheRecoveryKit) {
  app_->shared->lock()->fresh_recovery_key.emplace();
  frames(1);
  ctrl_key('n', SDL_SCANCODE_N);
  ctrl_key(',', SDL_SCANCODE_COMMA);
  EXPECT_TRUE(app_->sheet.has_value());
  EXPECT_TRUE(app_->settings_open);
  EXPECT_EQ(node(AccessibleRole::Dialog, ""), nullptr) << "nothing is drawn over the kit";
  ctrl_key('l', SDL_SCANCODE_L);
  auto state = app_->shared->lock();
  EXPECT_EQ(state->screen.kind, Screen::Unlock);
  EXPECT_FALSE(state->fresh_recovery_key.has_value());
}

// How many translucent black points `window` drew in the band below its panel that a drop shadow
// reaching `reach` (offset plus half the blur) covers. A modal's dimmed backdrop, which its window also
// holds, has its corners at the display's.
int shadow_points_below(const ImGuiWindow* window, float reach) {
  const ImRect panel = window->Rect();
  int points = 0;
  for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
    const bool black = (v.col & 0x00FFFFFFu) == 0 && (v.col >> 24) != 0;
    if (black && v.pos.y > panel.Max.y + 1.0f && v.pos.y <= panel.Max.y + reach + 1.0f &&
        v.pos.x > panel.Min.x - reach && v.pos.x < panel.Max.x + reach)
      ++points;
  }
  return points;
}

const ImGuiWindow* shown_window(std::string_view name) {
  for (const ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::string_view(w->Name).starts_with(name)) return w;
  return nullptr;
}

TEST_F(CodesScreen, CodeSheetsAndRowMenusCastAShadowTheSettingsConfirmationNone) {
  add("Alfa", "");
  app_->sheet = Sheet(AddSheet{});
  frames(3);
  const ImGuiWindow* sheet = shown_window("##code-sheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_GT(shadow_points_below(sheet, 16.0f + 24.0f), 0);
  app_->sheet.reset();
  frames(2);

  const AccessibleNode* row = node(AccessibleRole::PushButton, "Alfa: ");
  ASSERT_NE(row, nullptr);
  click(centre(*row), 1);
  ASSERT_FALSE(GImGui->OpenPopupStack.empty());
  const ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
  ASSERT_NE(menu, nullptr);
  EXPECT_GT(shadow_points_below(menu, 6.0f + 10.0f), 0);
  frame({SDL_SCANCODE_ESCAPE});
  frames(1);

  app_->settings_open = true;
  frames(2);
  app_->settings_confirm = SettingsConfirm(SettingsConfirm::SignOut);
  frames(3);
  const ImGuiWindow* confirmation = shown_window("##settings-confirm");
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(shadow_points_below(confirmation, 16.0f + 24.0f), 0);
}

// The scroll of the codes list's scroll area.
float list_scroll() {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).find("##codes-list") != std::string_view::npos) return w->Scroll.y;
  return -1.0f;
}

TEST_F(CodesScreen, ASelectedRowScrollsIntoViewOnlyWhenTheKeyboardMovedIt) {
  Uuid last{};
  for (int i = 0; i < 30; ++i) last = add("Serviço " + std::to_string(100 + i), "");
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  frames(2);
  app_->selected = last;
  frames(3);
  EXPECT_EQ(list_scroll(), 0.0f) << "a selection the keyboard did not move stays where it is";
  frame({SDL_SCANCODE_DOWN});  // on the last row already: moved by the keyboard
  frames(3);
  const float scrolled = list_scroll();
  EXPECT_GT(scrolled, 0.0f);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(230, 400);
  io.MouseWheel = 5.0f;
  frame();
  frames(3);
  EXPECT_LT(list_scroll(), scrolled) << "the wheel scrolls away from the selected row and it stays away";
}

// The records of the rows the last frame drew, in order.
std::vector<const AccessibleNode*> row_records(const std::vector<AccessibleNode>& nodes) {
  std::vector<const AccessibleNode*> rows;
  for (const AccessibleNode& n : nodes)
    if (n.role == AccessibleRole::PushButton && n.name.ends_with(". Clique para copiar.")) rows.push_back(&n);
  return rows;
}

// A long list draws the rows in view, and besides them its first and last row; the list tells a screen
// reader how many rows it holds and each row its place.
TEST_F(CodesScreen, ALongListRecordsTheRowsInViewAndBothEndsWithTheirPlaces) {
  constexpr int count = 2000;
  add_many(count);
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  frames(2);
  const AccessibleNode* list = node(AccessibleRole::List, "Códigos");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->set_size, static_cast<std::uint32_t>(count));
  const std::vector<const AccessibleNode*> rows = row_records(nodes_);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_LT(rows.size(), 20u) << "rows out of view were drawn";
  for (const AccessibleNode* row : rows) {
    SCOPED_TRACE(row->name);
    const int entry = std::stoi(std::string(row->name.view().substr(std::string("Conta ").size())));
    EXPECT_EQ(row->position, static_cast<std::uint32_t>(entry + 1)) << "its place in the list";
    EXPECT_EQ(row->set_size, static_cast<std::uint32_t>(count));
    EXPECT_EQ(row->parent, list->id);
    const bool in_view = (row->states & accessible_state::showing) != 0;
    EXPECT_EQ(in_view, row != rows.back()) << "the rows in view, then the last one";
  }
  EXPECT_EQ(rows.front()->position, 1u);
  EXPECT_EQ(rows.back()->position, static_cast<std::uint32_t>(count));
  EXPECT_EQ(rows[rows.size() - 2]->position, rows.size() - 1) << "the rows in view follow each other from the first";
}

// In a list far longer than its view, each key reaches its row, which shows in the next frame, and Enter
// copies that row's code.
TEST_F(CodesScreen, KeysReachRowsOutOfViewInTheNextFrameAndEnterCopiesThem) {
  constexpr int count = 2000;
  const std::vector<Uuid> order = add_many(count);
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  frames(2);
  int showing = 0;
  for (const AccessibleNode* row : row_records(nodes_))
    if ((row->states & accessible_state::showing) != 0) ++showing;
  const AccessibleNode* first = node(AccessibleRole::PushButton, "Conta 0: ");
  ASSERT_NE(first, nullptr);
  click(centre(*first));  // the first row is the current one
  ASSERT_EQ(app_->selected, order[0]);
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  // A page is the rows that fit the list, measured by the first Page Down: the rows that show whole.
  int page = 0;
  struct Row {
    const char* name;
    int key;
    std::function<int()> place;  // from 1, after the key; 0: one page below the first row
  };
  const Row rows[] = {
      {"End the last", SDL_SCANCODE_END, [] { return count; }},
      {"Up the one before", SDL_SCANCODE_UP, [] { return count - 1; }},
      {"Home the first", SDL_SCANCODE_HOME, [] { return 1; }},
      {"Page Down a page below", SDL_SCANCODE_PAGEDOWN, [] { return 0; }},
      {"Page Down again", SDL_SCANCODE_PAGEDOWN, [&] { return 1 + 2 * page; }},
      {"Page Up a page above", SDL_SCANCODE_PAGEUP, [&] { return 1 + page; }},
      {"End, then", SDL_SCANCODE_END, [] { return count; }},
      {"Page Up from the end", SDL_SCANCODE_PAGEUP, [&] { return count - page; }},
      {"Down on the last but a page", SDL_SCANCODE_DOWN, [&] { return count - page + 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frame({row.key});
    frame();  // the next frame
    int place = row.place();
    if (place == 0) {
      const auto at = std::find(order.begin(), order.end(), app_->selected.value_or(Uuid{}));
      ASSERT_NE(at, order.end());
      place = static_cast<int>(at - order.begin()) + 1;
      page = place - 1;
      EXPECT_TRUE(page == showing - 1 || page == showing) << page << " of " << showing << " rows showing";
      ASSERT_GE(page, 3);
    }
    const int entry = place - 1;
    EXPECT_EQ(app_->selected, order[static_cast<std::size_t>(entry)]);
    const AccessibleNode* shown = node(AccessibleRole::PushButton, "Conta " + std::to_string(entry) + ": ");
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->states & accessible_state::showing) << "brought into view";
    EXPECT_TRUE(shown->states & accessible_state::selected);
    EXPECT_EQ(shown->position, static_cast<std::uint32_t>(place));
    const std::string code = code_at(secret_of(entry), 59);
    frame({SDL_SCANCODE_RETURN});
    EXPECT_EQ(copied(), code);
  }
}

class KeyShowsTheRow : public CodesScreen, public ::testing::WithParamInterface<test::RowMoveCase> {
 protected:
  // The entries of the rows the last frame drew wholly inside the list.
  std::set<int> entries_inside() {
    const AccessibleNode* list = node(AccessibleRole::List, "Códigos");
    std::set<int> inside;
    if (list == nullptr) return inside;
    for (const AccessibleNode* row : row_records(nodes_))
      if (row->y >= list->y && row->y + row->height <= list->y + list->height) inside.insert(entry_of(*row));
    return inside;
  }
  static int entry_of(const AccessibleNode& row) {
    return std::stoi(std::string(row.name.view().substr(std::string("Conta ").size())));
  }
  const AccessibleNode* current_row() {
    for (const AccessibleNode* row : row_records(nodes_))
      if (row->states & accessible_state::selected) return row;
    return nullptr;
  }
};

// Whatever holds the keyboard (nothing, a clicked row, the search field, Escape after any of them), a key
// that moves the current row to a row out of view shows that row inside the list in the next frame, and
// Enter copies its code.
TEST_P(KeyShowsTheRow, InsideTheListInTheNextFrameAndEnterCopiesIt) {
  const auto& [before, key] = GetParam();
  constexpr int count = 45;
  add_many(count);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(-100, -100);
  frames(2);
  const AccessibleNode* list = node(AccessibleRole::List, "Códigos");
  ASSERT_NE(list, nullptr);
  const ImVec2 list_centre = centre(*list);
  if (test::starts_at_the_end(before, key)) {
    io.MousePos = list_centre;
    io.MouseWheel = -1000.0f;
    frame();
    io.MousePos = ImVec2(-100, -100);
    frames(2);
  }
  if (before.click) {
    // The row lowest in the view.
    const std::set<int> inside = entries_inside();
    ASSERT_FALSE(inside.empty());
    const AccessibleNode* low = node(AccessibleRole::PushButton, "Conta " + std::to_string(*inside.rbegin()) + ": ");
    ASSERT_NE(low, nullptr);
    click(centre(*low));
    io.MousePos = ImVec2(-100, -100);
    frames(2);
    ASSERT_NE(current_row(), nullptr);
  }
  if (before.search) {
    ctrl_key('f', SDL_SCANCODE_F);
    ASSERT_TRUE(text_field_active()) << "Ctrl+F gave the search field no keyboard";
  }
  if (before.escape) {
    frame({SDL_SCANCODE_ESCAPE});
    frame();
    ASSERT_EQ(current_row(), nullptr);
  }
  const std::set<int> inside_before = entries_inside();
  for (int press = 0; press < count; ++press) {
    frame({key.scancode});
    frame();  // the next frame
    const AccessibleNode* current = current_row();
    if (!key.past_view || (current != nullptr && !inside_before.contains(entry_of(*current)))) break;
  }
  const AccessibleNode* current = current_row();
  ASSERT_NE(current, nullptr) << "no row became current";
  const int entry = entry_of(*current);
  EXPECT_FALSE(inside_before.contains(entry)) << "Conta " << entry << " was in view: the move did not have to scroll";
  EXPECT_TRUE(entries_inside().contains(entry)) << "Conta " << entry << " is current but not inside the list";
  const std::string code = code_at(secret_of(entry), 59);
  frame({SDL_SCANCODE_RETURN});
  EXPECT_EQ(copied(), code);
}

INSTANTIATE_TEST_SUITE_P(CodesScreen, KeyShowsTheRow, test::every_row_move(), test::row_move_name);

// The section headers stay where the list puts them, each above its rows, and scroll with them.
TEST_F(CodesScreen, ALongListsSectionHeadersStandAboveTheirRows) {
  constexpr int count = 2000, favourites = 30;
  add_many(count, favourites);
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  frames(2);
  const auto heading = [&](const char* title) { return node(AccessibleRole::Heading, title); };
  ASSERT_NE(heading("Favoritos"), nullptr);
  EXPECT_TRUE(heading("Favoritos")->states & accessible_state::showing);
  const AccessibleNode* first = node(AccessibleRole::PushButton, "Conta 0: ");
  ASSERT_NE(first, nullptr);
  EXPECT_LE(heading("Favoritos")->y + heading("Favoritos")->height, first->y);

  // Down to the first row of "Todos": its header shows between the last favourite and it.
  for (int i = 0; i <= favourites; ++i) {
    frame({SDL_SCANCODE_DOWN});
    frame();
  }
  const AccessibleNode* todos = heading("Todos");
  const AccessibleNode* last_favourite = node(AccessibleRole::PushButton, "Conta 29: ");
  const AccessibleNode* first_other = node(AccessibleRole::PushButton, "Conta 30: ");
  ASSERT_NE(todos, nullptr);
  ASSERT_NE(last_favourite, nullptr);
  ASSERT_NE(first_other, nullptr);
  EXPECT_TRUE(todos->states & accessible_state::showing);
  EXPECT_TRUE(first_other->states & accessible_state::showing);
  EXPECT_EQ(first_other->position, static_cast<std::uint32_t>(favourites + 1));
  EXPECT_LE(last_favourite->y + last_favourite->height, todos->y);
  EXPECT_LE(todos->y + todos->height, first_other->y);
  EXPECT_LT(first_other->y - (last_favourite->y + last_favourite->height), 2 * first_other->height)
      << "the header and its spaces only between the groups";

  // At the end of the list both headers have scrolled away with their rows.
  frame({SDL_SCANCODE_END});
  frame();
  ASSERT_NE(heading("Favoritos"), nullptr);
  ASSERT_NE(heading("Todos"), nullptr);
  EXPECT_FALSE(heading("Favoritos")->states & accessible_state::showing);
  EXPECT_FALSE(heading("Todos")->states & accessible_state::showing);
}

TEST_F(CodesScreen, RowsShowTheCodesOfTheAppsWallClock) {
  add("Exemplo", "ana");  // the RFC 6238 SHA-1 secret, six digits, 30 s
  struct Row {
    double at;
    const char* code;
  };
  // RFC 6238 appendix B (SHA-1), the last six digits.
  const Row rows[] = {{59, "287 082"}, {1111111109, "081 804"}, {1234567890, "005 924"}, {2000000000, "279 037"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    app_->unix_clock = [at = row.at] { return at; };
    frames(2);
    EXPECT_NE(node(AccessibleRole::PushButton, std::string("Exemplo (ana): ") + row.code), nullptr);
  }
}

}  // namespace
}  // namespace brenlow
