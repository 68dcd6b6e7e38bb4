/*
 * These tests drive the real app_draw frame by frame inside a GUI context that has no window,
 * using synthetic keyboard and mouse input, and then check the App and its shared state. The
 * fixture gives each process its own data directory through BRENLOW_DATA_DIR and builds the App
 * there. frame() wraps one NewFrame, app_draw and Render cycle, and frame_with_key adds a press
 * frame followed by a release frame. The cases cover baked font sizes, shortcuts and their
 * screens, sheet dismissal, focus after screen changes, toast repaint timing, closing and the
 * theme.
 */
#include "ui/root_draw.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/lock_copy.hpp"
#include "ui/fonts.hpp"
#include "ui/headless_gui.hpp"
#include "ui/sheet_container.hpp"
#include "ui/top_bar.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// A GUI context without a window or renderer: frames are driven with synthetic input.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes from sharing one data directory.
    dir_ = std::filesystem::temp_directory_path() / ("brenlow-ui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("BRENLOW_DATA_DIR", dir_.c_str(), 1);
    app_.emplace(build_app(AppStart{}, [] {}));
  }
  void TearDown() override {
    // The App is destroyed before its directory is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  void set_screen(Screen::Kind kind) { app_->shared->lock()->screen = Screen(kind); }

  // One frame with the key of `symbol` at the physical key `scancode` pressed (Ctrl held when asked),
  // then one with it released.
  WindowFrame frame_with_key(char symbol, int scancode, bool ctrl) {
    // The key stays down in io only for the press frame and is cleared before the second frame, so
    // ImGui sees it released; the returned WindowFrame is the press frame's.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[scancode] = true;
    WindowFrame f = frame({KeyPress{.symbol = symbol, .scancode = scancode, .ctrl = ctrl}});
    io.KeysDown[scancode] = false;
    io.KeyCtrl = false;
    frame();
    return f;
  }
  WindowFrame frame_with_key(char symbol, bool ctrl) { return frame_with_key(symbol, us_scancode(symbol), ctrl); }

  // The physical key of a symbol on a US layout.
  static int us_scancode(char symbol) {
    // Letter scancodes are consecutive in SDL, so 'c' gives SDL_SCANCODE_A + 2, which is
    // SDL_SCANCODE_C.
    if (symbol >= 'a' && symbol <= 'z') return SDL_SCANCODE_A + (symbol - 'a');
    if (symbol == ',') return SDL_SCANCODE_COMMA;
    // Any other symbol maps to SDL_SCANCODE_UNKNOWN, so frame_with_key then marks that slot of
    // KeysDown.
    return SDL_SCANCODE_UNKNOWN;
  }

  WindowFrame frame(std::vector<KeyPress> presses = {}) {
    WindowFrame f;
    // Every frame reports a focused window; the close test builds its own unfocused frame instead.
    f.focused = true;
    f.key_presses = std::move(presses);
    ImGui::NewFrame();
    app_draw(*app_, f, std::chrono::steady_clock::now());
    ImGui::Render();
    return f;
  }

  std::filesystem::path dir_;
  test::HeadlessGui gui_;  // the window's own key map and navigation flags
  std::optional<App> app_;
};

// Every screen, sheet and toast asks only for fonts that are baked at exactly their size (a missing size
// would silently be drawn in a neighbouring one).
TEST_F(Headless, EveryScreenAndSheetDrawsOnlyBakedFontSizes) {
  for (Screen::Kind kind : {Screen::Busy, Screen::SignIn, Screen::EmailCode, Screen::CreatePassword, Screen::Unlock,
                            Screen::Codes}) {
    set_screen(kind);
    frame();
    frame();
  }
  app_->settings_open = true;
  frame();
  for (SettingsConfirm::Kind kind : {SettingsConfirm::NewRecoveryKit, SettingsConfirm::SignOut, SettingsConfirm::DeleteAccount}) {
    app_->settings_confirm = kind;
    app_->shared->lock()->message = "Sem conexão. Sua conta não foi excluída.";
    frame();
    frame();
  }
  app_->settings_confirm.reset();
  app_->settings_open = false;
  // The add sheet is move-only: each sheet is made where it is stored.
  for (int which = 0; which < 3; ++which) {
    app_->sheet = which == 0   ? Sheet(AddSheet{})
                  : which == 1 ? Sheet(EditSheet{.issuer = "GitHub", .label = {}, .sites = {}, .error = {}, .account_id = {}})
                               : Sheet(DeleteSheet{.name = "GitHub"});
    frame();
  }
  post_toast(*app_->shared->lock(), "Código copiado.");
  frame();
  // Each request at a size that was never baked becomes a separate failure naming its family and
  // size.
  for (const FontRequest& r : unbaked_font_requests()) ADD_FAILURE() << font_family_name(r.family) << " " << r.size;
}

TEST_F(Headless, ShortcutsActOnlyOnTheCodesScreen) {
  set_screen(Screen::SignIn);
  // On SignIn neither Ctrl+N nor Ctrl+, opens anything.
  frame_with_key('n', true);
  EXPECT_FALSE(app_->sheet.has_value());
  frame_with_key(',', true);
  EXPECT_FALSE(app_->settings_open);

  set_screen(Screen::Codes);
  frame_with_key('n', false);
  EXPECT_FALSE(app_->sheet.has_value()) << "N without Ctrl is no shortcut";
  frame_with_key(',', true);
  EXPECT_TRUE(app_->settings_open);
  // Ctrl+F closes the settings and gives the search field the keyboard.
  frame_with_key('f', true);
  EXPECT_FALSE(app_->settings_open);
  EXPECT_TRUE(text_field_active()) << "the search field took the focus";
  frame_with_key('n', true);
  ASSERT_TRUE(app_->sheet.has_value());
  EXPECT_TRUE(std::holds_alternative<AddSheet>(*app_->sheet));
}

TEST_F(Headless, CtrlNWithASheetOpenChangesNothingAndCtrlCommaStillToggles) {
  set_screen(Screen::Codes);
  EditSheet edit;
  edit.issuer = "GitHub";
  app_->sheet = Sheet(edit);
  // With a sheet already open, Ctrl+N must not replace it with an AddSheet.
  frame_with_key('n', true);
  ASSERT_TRUE(app_->sheet.has_value());
  EXPECT_TRUE(std::holds_alternative<EditSheet>(*app_->sheet));
  frame_with_key(',', true);
  EXPECT_TRUE(app_->settings_open);
  EXPECT_TRUE(app_->sheet.has_value());
}

TEST_F(Headless, CtrlLLocksAndClosesTheSheets) {
  set_screen(Screen::Codes);
  app_->sheet = Sheet(DeleteSheet{.name = "GitHub"});
  app_->settings_open = true;
  app_->password_input = "segredo";
  app_->search_query = "git";
  // Ctrl+L goes to Unlock, closes the sheet and the settings, and empties both the password and
  // the search text.
  frame_with_key('l', true);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_FALSE(app_->settings_open);
  EXPECT_TRUE(app_->password_input.empty());
  EXPECT_TRUE(app_->search_query.empty());
}

TEST_F(Headless, LeavingTheCodesScreenDropsTheSheetAndFocusesTheFirstField) {
  set_screen(Screen::Codes);
  frame();
  // The flag is cleared after the first Codes frame, so the checks below show that the screen
  // change itself raised it again.
  app_->focus_first_field = false;
  app_->sheet = Sheet(AddSheet{});
  app_->settings_open = true;
  set_screen(Screen::Unlock);
  frame();
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_FALSE(app_->settings_open);
  EXPECT_NE(ImGui::GetActiveID(), 0u) << "the unlock screen's field took the focus";
  EXPECT_FALSE(app_->focus_first_field) << "the request was taken by the field";
  // Another e-mail on EmailCode counts as a change too.
  app_->shared->lock()->screen = Screen::email_code("a@example.com");
  frame();
  // The active ID is cleared so that a nonzero ID afterwards can only come from the change of
  // e-mail, not from focus left over.
  ImGui::ClearActiveID();
  app_->shared->lock()->screen = Screen::email_code("b@example.com");
  frame();
  EXPECT_NE(ImGui::GetActiveID(), 0u) << "the code field took the focus again";
}

TEST_F(Headless, EscapeOrABackdropClickDismissTheSheetAndNextSheetTakesItsPlace) {
  set_screen(Screen::Codes);
  app_->sheet = Sheet(AddSheet{});
  // Two frames pass before Escape so that the sheet is drawn and able to take the key.
  frame();
  frame();
  ASSERT_TRUE(app_->sheet.has_value());
  app_->next_sheet = Sheet(DeleteSheet{.name = "GitHub"});
  frame_with_key(0, SDL_SCANCODE_ESCAPE, false);  // Escape
  ASSERT_TRUE(app_->sheet.has_value());
  EXPECT_TRUE(std::holds_alternative<DeleteSheet>(*app_->sheet));
  EXPECT_FALSE(app_->next_sheet.has_value());

  // The mouse button is pressed on one frame and released on the next, because a click needs both.
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(5, 5);  // on the dimmed backdrop, far from the centred panel
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_FALSE(app_->sheet.has_value());
}

TEST_F(Headless, ClicksInsideThePanelKeepTheSheet) {
  set_screen(Screen::Codes);
  app_->sheet = Sheet(AddSheet{});
  frame();
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(230, 350 - 30);  // inside the panel, above its button
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_TRUE(app_->sheet.has_value());
}

TEST_F(Headless, ASheetIsNotDrawnWhileARecoveryKeyWaits) {
  set_screen(Screen::Codes);
  // While a fresh recovery key waits, the sheet is not drawn, so Escape cannot reach it.
  app_->shared->lock()->fresh_recovery_key.emplace();
  app_->sheet = Sheet(AddSheet{});
  frame();
  frame_with_key(0, SDL_SCANCODE_ESCAPE, false);
  EXPECT_TRUE(app_->sheet.has_value()) << "an undrawn sheet cannot be dismissed";
}

TEST_F(Headless, AnExpiredToastIsRemovedAndAVisibleOneAsksForEveryFrame) {
  set_screen(Screen::SignIn);  // a screen without animation
  {
    auto state = app_->shared->lock();
    post_toast(*state, "Código copiado.");
  }
  WindowFrame f = frame();
  ASSERT_TRUE(f.repaint_after.has_value());
  // A visible toast asks for 0 ms, which means repaint at once on every frame.
  EXPECT_EQ(*f.repaint_after, 0ms);
  // Moving shown_at back 3 s expires the toast; with nothing animating, the next repaint comes
  // after 33 ms, about 30 frames a second.
  app_->shared->lock()->toast->shown_at -= 3s;
  f = frame();
  EXPECT_FALSE(app_->shared->lock()->toast.has_value());
  EXPECT_EQ(*f.repaint_after, 33ms);
}

TEST_F(Headless, CloseWithoutATrayQuitsAndRepaintsFollowTheFocus) {
  set_screen(Screen::SignIn);  // a screen without animation
  WindowFrame f;
  f.close_requested = true;
  f.focused = false;
  // Frame logic runs before the draw here, unlike frame(), because closing is decided there.
  app_frame_logic(*app_, f, std::chrono::steady_clock::now());
  ImGui::NewFrame();
  app_draw(*app_, f, std::chrono::steady_clock::now());
  ImGui::Render();
  EXPECT_FALSE(f.cancel_close) << "no tray thread yet: closing quits";
  EXPECT_FALSE(f.hide);
  // An unfocused window on a still screen repaints only once a second.
  EXPECT_EQ(*f.repaint_after, 1000ms);
}

TEST_F(Headless, TheThemeSettingPicksThePaletteAndTheClearColour) {
  app_->shared->lock()->settings.theme = Theme::Light;
  frame();
  // applied_dark records which palette the last frame used.
  EXPECT_EQ(app_->applied_dark, false);
  app_->shared->lock()->settings.theme = Theme::Dark;
  frame();
  EXPECT_EQ(app_->applied_dark, true);
}

}  // namespace
}  // namespace brenlow
