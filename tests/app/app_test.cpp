/*
 * The app's window-frame logic and its helpers are tested here. Table tests pin down the decisions
 * for auto-lock, close-to-tray and the toast animation. AppFixture builds an App on a temporary
 * data directory and runs app_frame_logic one frame at a time, checking the request flags and
 * screens in SharedState. Tests that replace start_worker capture the command receiver to see what
 * the worker would get. AppClipboard repeats copying, locking and quitting against a virtual X
 * display, with xclip reading the clipboard.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/lock_copy.hpp"
#include "app/screen_scan_start.hpp"
#include "core/vault.hpp"
#include "platform/linux/desktop_state.hpp"
#include "support/test_time.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Each row feeds minutes, screensaver state, desktop idle time and time since own input to
// auto_lock_due, and gives the expected result.
TEST(AutoLock, DecisionTable) {
  struct Row {
    const char* name;
    std::uint32_t minutes;
    std::uint8_t screensaver;
    std::uint64_t idle_ms;
    std::chrono::seconds since_input;
    bool due;
  };
  // At 5 minutes, desktop idle is due from 300'000 ms, and 299'999 is not. A known idle time
  // overrides own input: 1'000 ms idle is not due even after 100000 s without input. With
  // idle_unknown, own input decides at 300 s.
  const Row rows[] = {
      {"never", 0, 1, 10'000'000, 100000s, false},
      {"screensaver locks at once", 5, 1, 0, 0s, true},
      {"desktop idle just below", 5, 0, 299'999, 100000s, false},
      {"desktop idle reached", 5, 0, 300'000, 0s, true},
      {"desktop idle wins over own input", 5, 0, 1'000, 100000s, false},
      {"no desktop idle: own input below", 5, 0, idle_unknown, 299s, false},
      {"no desktop idle: own input reached", 5, 0, idle_unknown, 300s, true},
      {"screensaver value other than 1", 1, 2, 0, 0s, false},
      {"largest setting", 4294967295u, 0, idle_unknown, 100000s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auto_lock_due(row.minutes, row.screensaver, row.idle_ms, row.since_input), row.due);
  }
}

// Codes is always watched. Sign-in and e-mail code are watched only while a key is held. Unlock,
// create password and busy are never watched, even with a key.
TEST(AutoLock, WatchedScreens) {
  struct Row {
    const char* name;
    Screen::Kind screen;
    bool key_held;
    bool watched;
  };
  const Row rows[] = {
      {"codes", Screen::Codes, true, true},
      {"sign-in with the key held", Screen::SignIn, true, true},
      {"e-mail code with the key held", Screen::EmailCode, true, true},
      {"sign-in without a key", Screen::SignIn, false, false},
      {"e-mail code without a key", Screen::EmailCode, false, false},
      {"unlock", Screen::Unlock, false, false},
      {"create password", Screen::CreatePassword, true, false},
      {"busy", Screen::Busy, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auto_lock_watches(row.screen, row.key_held), row.watched);
  }
}

// The window hides only when the setting is on, a tray exists, the watcher value is not 2, and the
// session is not Wayland. A watcher value of 0 counts as present.
TEST(CloseOrHide, DecisionTable) {
  struct Row {
    const char* name;
    bool close_to_tray, tray;
    std::uint8_t watcher;
    bool wayland, hides;
  };
  const Row rows[] = {
      {"everything for hiding", true, true, 1, false, true},
      {"not probed counts as present", true, true, 0, false, true},
      {"tray host missing", true, true, 2, false, false},
      {"Wayland", true, true, 1, true, false},
      {"no tray", true, false, 1, false, false},
      {"setting off", false, true, 1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(close_hides_window(row.close_to_tray, row.tray, row.watcher, row.wayland), row.hides);
  }
}

TEST(Toast, AnimationTable) {
  struct Row {
    float t;
    bool expired;
    float opacity, slide;
  };
  // In from 0 to 0.18 s, with the slide going from 8 to 0. Full until the fade-out, which reaches
  // 0.5 at 2.65 s and 0 at 2.8 s. Expired from 2.81 s.
  const Row rows[] = {
      {0.0f, false, 0.0f, 8.0f},      {0.075f, false, 0.5f, 8.0f - 0.075f / 0.18f * 8.0f},
      {0.18f, false, 1.0f, 0.0f},     {1.0f, false, 1.0f, 0.0f},
      {2.65f, false, 0.5f, 0.0f},     {2.8f, false, 0.0f, 0.0f},
      {2.81f, true, 0.0f, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.t);
    const ToastLook look = toast_look(row.t);
    EXPECT_EQ(look.expired, row.expired);
    if (!row.expired) {
      EXPECT_NEAR(look.opacity, row.opacity, 1e-4);
      EXPECT_NEAR(look.slide, row.slide, 1e-4);
    }
  }
  // The slide is linear: 8 − 0.075 / 0.18 × 8 = 8 − 3.3333 = 4.6667.
  EXPECT_NEAR(toast_look(0.075f).slide, 4.6667f, 1e-3);
  const auto t0 = std::chrono::steady_clock::time_point{};
  // seconds_since gives a steady_clock span as float seconds: 2 s + 650 ms is 2.65.
  EXPECT_FLOAT_EQ(seconds_since(t0, t0 + 2s + 650ms), 2.65f);
}

// An App without a worker, on a temporary data directory.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory from the pid and the test name keeps runs and tests apart.
    // BRENLOW_DATA_DIR points the App at it, and wakes_ counts the wake callback's calls.
    dir_ = std::filesystem::temp_directory_path() /
           ("brenlow-app-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv("BRENLOW_DATA_DIR", dir_.c_str(), 1);
    app_.emplace(build_app(AppStart{}, [this] { ++wakes_; }));
  }
  void TearDown() override {
    // The App is destroyed before its directory is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
  WindowFrame frame_logic(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    WindowFrame f;
    app_frame_logic(*app_, f, now);
    return f;
  }

  std::filesystem::path dir_;
  std::optional<App> app_;
  std::atomic<int> wakes_{0};
};

// One frame consumes the show and lock requests, and the lock turns Codes into Unlock. A quit
// request is never consumed, so every later frame closes again.
TEST_F(AppFixture, RequestFlagsAreConsumedExceptQuit) {
  {
    auto s = app_->shared->lock();
    s->show_window_requested = true;
    s->lock_requested = true;
    s->screen = Screen(Screen::Codes);
  }
  WindowFrame f = frame_logic();
  EXPECT_TRUE(f.show);
  EXPECT_FALSE(f.close);
  EXPECT_EQ(*f.repaint_after, 1s);
  {
    auto s = app_->shared->lock();
    EXPECT_FALSE(s->show_window_requested);
    EXPECT_FALSE(s->lock_requested);
    EXPECT_EQ(s->screen.kind, Screen::Unlock);
    s->quit_requested = true;
  }
  EXPECT_TRUE(frame_logic().close);
  EXPECT_TRUE(app_->quitting);
  EXPECT_TRUE(frame_logic().close) << "the quit request stays set";
  EXPECT_TRUE(app_->shared->lock()->quit_requested);
}

// A show in the same frame cancels a hide. Both flags are cleared whatever the row.
TEST_F(AppFixture, HideRequestHidesUnlessAShowCameInTheSameFrame) {
  struct Row {
    const char* name;
    bool hide_requested, show_requested, hides, shows;
  };
  const Row rows[] = {
      {"hide", true, false, true, false},
      {"show", false, true, false, true},
      {"both: the scan ended before the hide was carried out", true, true, false, true},
      {"neither", false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto s = app_->shared->lock();
      s->hide_window_requested = row.hide_requested;
      s->show_window_requested = row.show_requested;
    }
    const WindowFrame f = frame_logic();
    EXPECT_EQ(f.hide, row.hides);
    EXPECT_EQ(f.show, row.shows);
    auto s = app_->shared->lock();
    EXPECT_FALSE(s->hide_window_requested);
    EXPECT_FALSE(s->show_window_requested);
  }
}

// The starter returns false, as if no thread could start: the old status is replaced, a wake is
// asked for, and the next frame shows the window instead of hiding it.
TEST_F(AppFixture, AScanThreadThatCannotStartLeavesTheWindowShown) {
  AddSheet sheet;
  sheet.status_message = "older";
  const int wakes_before = wakes_;
  {
    auto s = app_->shared->lock();
    start_screen_scan(sheet, *s, app_->shared, app_->wake, [](std::function<void()>) { return false; });
  }
  EXPECT_FALSE(sheet.scanning);
  EXPECT_EQ(sheet.status_message, "Não foi possível capturar a tela.");
  EXPECT_GT(wakes_, wakes_before);
  const WindowFrame f = frame_logic();
  EXPECT_FALSE(f.hide);
  EXPECT_TRUE(f.show);
}

TEST_F(AppFixture, AScreenScanHidesTheWindowAndAlwaysAsksForItBack) {
  // No session bus: the capture fails, which must still deliver and bring the window back.
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_bus ? old_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  AddSheet sheet;
  std::function<void()> scan;
  {
    auto s = app_->shared->lock();
    // The starter keeps the scan body instead of starting a thread, so the test can run it at a
    // chosen moment.
    start_screen_scan(sheet, *s, app_->shared, app_->wake, [&](std::function<void()> body) {
      scan = std::move(body);
      return true;
    });
  }
  EXPECT_TRUE(sheet.scanning);
  EXPECT_FALSE(sheet.status_message);
  {
    // While the scan is pending, the frame hides the window and does not show it.
    const WindowFrame f = frame_logic();
    EXPECT_TRUE(f.hide);
    EXPECT_FALSE(f.show);
  }
  ASSERT_TRUE(scan);
  scan();  // the scan thread's body, run here to its end
  // The bus variable is restored before the assertions, so a failure below does not leak it to
  // later tests.
  if (old_bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The failure still reaches the sheet's slot, and the next frame shows the window again.
  const QrScanResult result = sheet.scan_slot->take();
  ASSERT_TRUE(std::holds_alternative<QrScanError>(result));
  EXPECT_EQ(std::get<QrScanError>(result).message, "Não foi possível capturar a tela.");
  const WindowFrame f = frame_logic();
  EXPECT_TRUE(f.show);
}

// On screens other than Codes a lock keeps the screen but still empties the typed password.
TEST_F(AppFixture, LockingLeavesScreensOtherThanCodes) {
  for (Screen::Kind kind : {Screen::SignIn, Screen::Unlock, Screen::Busy}) {
    app_->shared->lock()->screen = Screen(kind);
    app_->shared->lock()->lock_requested = true;
    app_->password_input = "x";
    frame_logic();
    EXPECT_EQ(app_->shared->lock()->screen.kind, kind);
    EXPECT_TRUE(app_->password_input.empty());
  }
  // lock_vault on the e-mail code screen keeps the screen and drops a fresh recovery key that was
  // never shown.
  app_->shared->lock()->screen = Screen::email_code("a@b.c");
  {
    auto s = app_->shared->lock();
    s->fresh_recovery_key.emplace();
    lock_vault(*app_, *s);
    EXPECT_EQ(s->screen, Screen::email_code("a@b.c"));
    EXPECT_FALSE(s->fresh_recovery_key.has_value());
  }
}

// A lock leaves the message line and a settings confirmation as they are: the deletion's failure and its
// confirmation are still there once the vault is open again.
TEST_F(AppFixture, ALockKeepsTheMessageLineAndTheSettingsConfirmation) {
  app_->settings_confirm = SettingsConfirm(SettingsConfirm::DeleteAccount);
  app_->settings_confirm.typed = "EXCLUIR";
  auto s = app_->shared->lock();
  s->screen = Screen(Screen::Codes);
  s->message = "Sem conexão. Sua conta não foi excluída.";
  s->offline = true;
  lock_vault(*app_, *s);
  EXPECT_EQ(s->screen.kind, Screen::Unlock);
  EXPECT_EQ(s->message, std::optional<std::string>("Sem conexão. Sua conta não foi excluída."));
  EXPECT_TRUE(s->offline);
  EXPECT_EQ(app_->settings_confirm.kind, SettingsConfirm::DeleteAccount);
  EXPECT_EQ(app_->settings_confirm.typed, "EXCLUIR");
}

// 16 minutes is past the default 15. Unlock stays as it is, Codes stays at the present time, and
// Codes locks 16 minutes later. With 0 minutes it never locks, even 1000 h on.
TEST_F(AppFixture, AutoLockRunsOnlyOnTheCodesScreen) {
  const auto later = std::chrono::steady_clock::now() + 16min;  // past the default 15 minutes
  app_->shared->lock()->screen = Screen(Screen::Unlock);
  frame_logic(later);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
  app_->shared->lock()->screen = Screen(Screen::Codes);
  frame_logic(std::chrono::steady_clock::now());
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Codes);
  frame_logic(later);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
  app_->shared->lock()->screen = Screen(Screen::Codes);
  app_->shared->lock()->settings.auto_lock_minutes = 0;
  frame_logic(later + 1000h);
  EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Codes);
}

// Auto-lock on the e-mail code screen wipes the held vault key but keeps the screen.
TEST_F(AppFixture, AutoLockOnTheCodeScreenWipesAHeldKeyAndLeavesTheScreen) {
  const auto later = std::chrono::steady_clock::now() + 16min;
  {
    auto state = app_->shared->lock();
    state->screen = Screen::email_code("ana@example.com");
    state->vault = std::make_shared<Vault>(nullptr, Uuid{}, Key32{});
  }
  frame_logic(later);
  auto state = app_->shared->lock();
  EXPECT_EQ(state->screen, Screen::email_code("ana@example.com"));
  EXPECT_FALSE(state->vault->vault_key.has_value()) << "the master password is needed again";
}

TEST_F(AppFixture, TheWorkerGetsOpenVaultThenTheDeepLink) {
  std::optional<CommandReceiver> receiver;
  AppStart start{.deep_link = std::string("brenlow://auth-callback?code=abc")};
  // The fake starter keeps the receiver and reports success, so the queued commands can be read
  // directly.
  start.start_worker = [&](SharedStateHandle, CommandReceiver r, WakeUi, CommandSender) {
    receiver.emplace(std::move(r));
    return true;
  };
  app_.emplace(build_app(std::move(start), [] {}));
  ASSERT_TRUE(receiver);
  auto first = receiver->try_receive();
  auto second = receiver->try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<Command::OpenVault>(first->value));
  ASSERT_TRUE(std::holds_alternative<Command::AuthCallback>(second->value));
  EXPECT_EQ(std::get<Command::AuthCallback>(second->value).link, "brenlow://auth-callback?code=abc");
  EXPECT_FALSE(receiver->try_receive());
  EXPECT_FALSE(app_->tray_available->load());
}

// This App is made the primary instance, and a hand-over without a link must raise show, call wake
// and make the next frame show.
TEST_F(AppFixture, TheInstanceServerRaisesShowAndWakesTheWindow) {
  auto listener = become_primary_instance(dir_, *make_instance_token());
  ASSERT_TRUE(listener);
  app_.emplace(build_app(AppStart{.listener = std::move(listener)}, [this] { ++wakes_; }));
  EXPECT_TRUE(forward_to_running_instance(dir_, std::nullopt));
  EXPECT_TRUE(app_->shared->lock()->show_window_requested);
  EXPECT_GE(wakes_.load(), 1);
  EXPECT_TRUE(frame_logic().show);
}

TEST_F(AppFixture, HandOversFloodingInWhileTheWorkerIsBusyLeaveItOnlyTheNewestLinks) {
  std::optional<CommandReceiver> receiver;  // the worker, busy: it takes nothing while the links come
  AppStart start{.listener = become_primary_instance(dir_, *make_instance_token())};
  ASSERT_TRUE(start.listener);
  start.start_worker = [&](SharedStateHandle, CommandReceiver r, WakeUi, CommandSender) {
    receiver.emplace(std::move(r));
    return true;
  };
  app_.emplace(build_app(std::move(start), [] {}));
  const auto link = [](int i) { return "brenlow://auth-callback?code=" + std::to_string(i); };
  // 300 rounds of a show-only hand-over followed by a link, with the receiver never drained in
  // between. Only links 296 to 299 remain, so older ones are dropped.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(forward_to_running_instance(dir_, std::nullopt));
    ASSERT_TRUE(forward_to_running_instance(dir_, link(i)));
  }
  ASSERT_TRUE(receiver);
  std::vector<std::string> links;
  while (auto command = receiver->try_receive()) {
    if (auto* callback = std::get_if<Command::AuthCallback>(&command->value)) links.push_back(callback->link);
  }
  EXPECT_EQ(links, (std::vector<std::string>{link(296), link(297), link(298), link(299)}));
  EXPECT_TRUE(frame_logic().show);
}

TEST_F(AppFixture, TrayCallbacksRaiseTheirRequests) {
  struct Row {
    const char* id;
    bool show, lock, quit;
  };
  const Row rows[] = {{"open", true, false, false}, {"lock", false, true, false}, {"quit", false, false, true},
                      {"other", false, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    *app_->shared->lock() = SharedState{};
    const int before = wakes_;
    on_tray_menu_event(app_->shared, app_->wake, row.id);
    auto s = app_->shared->lock();
    EXPECT_EQ(s->show_window_requested, row.show);
    EXPECT_EQ(s->lock_requested, row.lock);
    EXPECT_EQ(s->quit_requested, row.quit);
    EXPECT_EQ(wakes_, before + 1) << "a repaint also for an unknown id";
  }
  *app_->shared->lock() = SharedState{};
  const int before = wakes_;
  // Neither the Left event with its flag false nor the Right event with its flag true raises show
  // or wakes. Only the Left event with true does both.
  on_tray_icon_event(app_->shared, app_->wake, {TrayIconEvent::Button::Left, false});
  on_tray_icon_event(app_->shared, app_->wake, {TrayIconEvent::Button::Right, true});
  EXPECT_FALSE(app_->shared->lock()->show_window_requested);
  EXPECT_EQ(wakes_, before);
  on_tray_icon_event(app_->shared, app_->wake, {TrayIconEvent::Button::Left, true});
  EXPECT_TRUE(app_->shared->lock()->show_window_requested);
  EXPECT_EQ(wakes_, before + 1);
}

// Copying, locking and quitting against a real X clipboard, with xclip as the other program.
class AppClipboard : public AppFixture {
 protected:
  // The X display comes from Xvfb, and WAYLAND_DISPLAY is unset. The default opener and the short
  // clear delay are set before the App is built.
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty());
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    set_clipboard_opener(nullptr);
    set_clipboard_clear_delay(clear_delay_);
    AppFixture::SetUp();
  }
  void TearDown() override {
    AppFixture::TearDown();
    set_clipboard_opener(nullptr);
    // The 30 s default is put back for later tests; the toast checked in copy() names that value.
    set_clipboard_clear_delay(30s);
  }
  static std::string clipboard() { return test::run_output("xclip -o -selection clipboard 2>/dev/null"); }

  void copy(const std::string& code) {
    auto s = app_->shared->lock();
    copy_code(*app_, Uuid{}, code, *s);
    ASSERT_TRUE(s->toast.has_value());
    EXPECT_EQ(s->toast->text, "Código copiado. Ele sai da área de transferência em 30 s.");
  }

  test::Xvfb xvfb_;
  // Long enough for a read of the clipboard by another program (xclip) to end before it on a busy machine.
  const std::chrono::milliseconds clear_delay_ = test::scaled(3s);
};

TEST_F(AppClipboard, CopiedCodeIsClearedAfterTheDelay) {
  const auto copied_at = std::chrono::steady_clock::now();
  copy("482910");
  EXPECT_EQ(clipboard(), "482910");
  EXPECT_TRUE(app_->last_copy.has_value());
  std::string now;
  // The clipboard is polled every 50 ms for up to 15 s until it is empty, and clearing must not
  // come before clear_delay_.
  test::eventually([&] { return (now = clipboard()).empty(); }, 15s, 50ms);
  EXPECT_EQ(now, "");
  EXPECT_GE(std::chrono::steady_clock::now() - copied_at, clear_delay_);
}

// A lock empties the clipboard at once and also forgets the pending copy, so no later clear is
// left waiting.
TEST_F(AppClipboard, LockClearsAtOnce) {
  copy("482910");
  {
    auto s = app_->shared->lock();
    lock_vault(*app_, *s);
  }
  EXPECT_EQ(clipboard(), "");
  std::lock_guard l(app_->pending_copy->mutex);
  EXPECT_FALSE(app_->pending_copy->text.has_value());
}

// Both paths are checked: a frame with quit requested, and app_on_exit after a second copy.
TEST_F(AppClipboard, QuitAndExitClearAtOnce) {
  copy("111111");
  app_->shared->lock()->quit_requested = true;
  frame_logic();
  EXPECT_EQ(clipboard(), "");
  copy("222222");
  app_on_exit(*app_);
  EXPECT_EQ(clipboard(), "");
}

TEST_F(AppClipboard, CopyWithoutAClipboardPostsTheFailureToast) {
  // The opener returns no backend, so the copy must post the failure toast and record neither a
  // last copy nor a pending one.
  set_clipboard_opener([] { return std::unique_ptr<ClipboardBackend>(); });
  auto s = app_->shared->lock();
  copy_code(*app_, Uuid{}, "123456", *s);
  EXPECT_EQ(s->toast->text, "Não foi possível copiar.");
  EXPECT_FALSE(app_->last_copy.has_value());
  std::lock_guard l(app_->pending_copy->mutex);
  EXPECT_FALSE(app_->pending_copy->text.has_value());
}

}  // namespace
}  // namespace brenlow
