// The settings sheet and its confirmations: their texts decided without drawing, then the sheet driven
// headless in the codes screen (pointer, keys and accessibility requests, frame by frame) with what it
// writes (settings.json, the autostart entry) and what it sends to the worker.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/seal.hpp"
#include "core/temp_dir.hpp"
#include "core/vault.hpp"
#include "platform/linux/desktop_state.hpp"
#include "ui/headless_gui.hpp"
#include "ui/settings_sheet_rules.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// Each row pairs a minute count with the label it must give: zero reads "Nunca", 1 takes the
// singular, 60 becomes "1 hora", and 120 stays in minutes.
TEST(SettingsRules, AutoLockLabels) {
  const std::pair<std::uint32_t, const char*> rows[] = {
      {0, "Nunca"}, {1, "1 minuto"}, {2, "2 minutos"}, {5, "5 minutos"}, {60, "1 hora"}, {120, "120 minutos"}};
  for (const auto& [minutes, label] : rows) {
    // SCOPED_TRACE adds the minute count to any failure, so the failing row can be told apart from
    // the rest.
    SCOPED_TRACE(minutes);
    EXPECT_EQ(auto_lock_label(minutes), label);
  }
}

// Each UpdateStatus alternative gets a row, and Failed gets two. Each row checks both the text
// after "Brenlow 1.0.0" and the control: Spinner while checking or downloading, Install when
// available or ready, Check otherwise.
TEST(SettingsRules, VersionLineAndControlFollowTheUpdateStatus) {
  using Control = VersionRow::Control;
  struct Row {
    const char* name;
    UpdateStatus status;
    const char* line;
    Control control;
  };
  // The failure reason is put in the parentheses as given, so a reason ending in a period yields
  // ".)." in the last row.
  const Row rows[] = {
      {"idle", UpdateStatus::Idle{}, "Brenlow 1.0.0", Control::Check},
      {"checking", UpdateStatus::Checking{}, "Brenlow 1.0.0 · Procurando…", Control::Spinner},
      {"up to date", UpdateStatus::UpToDate{}, "Brenlow 1.0.0 · Você está na versão mais recente.", Control::Check},
      {"available", UpdateStatus::Available{Manifest{.version = "1.2.0", .url = {}, .sha256 = {}, .signature = {}, .notes = {}}},
       "Brenlow 1.0.0 · Versão 1.2.0 disponível.", Control::Install},
      {"downloading", UpdateStatus::Downloading{}, "Brenlow 1.0.0 · Baixando…", Control::Spinner},
      {"ready", UpdateStatus::Ready{}, "Brenlow 1.0.0 · Pronta para instalar.", Control::Install},
      {"failed", UpdateStatus::Failed{"x"}, "Brenlow 1.0.0 · Não deu certo agora (x).", Control::Check},
      {"failed in a build without a key", UpdateStatus::Failed{"Esta versão não procura atualizações."},
       "Brenlow 1.0.0 · Não deu certo agora (Esta versão não procura atualizações.).", Control::Check},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // version_row decides the text and the control from the status alone, without drawing
    // anything.
    const VersionRow got = version_row(row.status);
    EXPECT_EQ(got.description, row.line);
    EXPECT_EQ(got.control, row.control);
  }
}

TEST(SettingsRules, TheFootersShortcutsBreakOnlyBetweenTwoOfThem) {
  // One unit of width per byte: "Atalhos: Ctrl+N adicionar" is 25, " · " 4 (the dot takes two bytes).
  const auto bytes = [](std::string_view t) { return static_cast<float>(t.size()); };
  struct Row {
    const char* name;
    float width;
    std::vector<std::string> lines;
  };
  // At 78 the full line no longer fits, so the last shortcut moves down whole. At 42 the first two
  // fit exactly (25+4+13), and the other two take 33. At 5 no item fits, yet none is split: each
  // goes on a line of its own.
  const Row rows[] = {
      {"all on one line", 79,
       {"Atalhos: Ctrl+N adicionar · Ctrl+F buscar · Ctrl+L bloquear · Ctrl+, ajustes"}},
      {"one unit short of one line: the last shortcut goes down whole", 78,
       {"Atalhos: Ctrl+N adicionar · Ctrl+F buscar · Ctrl+L bloquear", "Ctrl+, ajustes"}},
      {"two by two", 42, {"Atalhos: Ctrl+N adicionar · Ctrl+F buscar", "Ctrl+L bloquear · Ctrl+, ajustes"}},
      {"narrower than every shortcut: one a line", 5,
       {"Atalhos: Ctrl+N adicionar", "Ctrl+F buscar", "Ctrl+L bloquear", "Ctrl+, ajustes"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // footer_shortcuts and footer_separator are the real footer data, so rewording any shortcut
    // moves these break points.
    EXPECT_EQ(lines_between_items(footer_shortcuts, footer_separator, row.width, bytes), row.lines);
  }
}

TEST(SettingsRules, TheSignOutQuestionNamesThePendingChanges) {
  // With zero pending changes the question speaks only of erasing this computer's vault.
  EXPECT_EQ(confirm_texts(SettingsConfirm::SignOut, 0).title, "Sair desta conta?");
  EXPECT_EQ(confirm_texts(SettingsConfirm::SignOut, 0).body,
            "O cofre deste computador é apagado. Seus códigos continuam na sua conta e voltam quando você entrar de novo.");
  const std::string rest = " ainda não chegou ao servidor e será perdida. Conecte-se e espere sincronizar para não perder.";
  // From one pending change up, the title becomes a warning of loss, and the body starts with the
  // count: "alteração" for 1, "alterações" for more.
  EXPECT_EQ(confirm_texts(SettingsConfirm::SignOut, 1).title, "Perder as alterações não sincronizadas?");
  EXPECT_EQ(confirm_texts(SettingsConfirm::SignOut, 1).body, "1 alteração" + rest);
  EXPECT_EQ(confirm_texts(SettingsConfirm::SignOut, 3).body, "3 alterações" + rest);
  // A kind with no confirmation gives empty texts.
  EXPECT_EQ(confirm_texts(SettingsConfirm::None, 3).title, "");
}

TEST(SettingsRules, OnlyTheExactWordDeletes) {
  // The comparison is exact: a lower-case word, a leading or trailing space, a prefix, an extra
  // letter, mixed case and the empty string all refuse.
  for (const char* typed : {"", "excluir", " EXCLUIR", "EXCLUIR ", "EXCLUI", "EXCLUIRR", "Excluir"}) {
    SCOPED_TRACE(typed);
    EXPECT_FALSE(delete_word_typed(typed));
  }
  EXPECT_TRUE(delete_word_typed("EXCLUIR"));
}

// Builds an App already in the codes screen with an unlocked, empty vault. It keeps the worker's
// end of the command channel so tests see what the sheet sends, then opens the settings and draws
// two frames before each test.
class SettingsSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRENLOW_DATA_DIR", data_dir_.c_str(), 1);
    app_.emplace(build_app(AppStart{}, [] {}));
    // The app's sender is replaced by one whose receiver the fixture holds, so sent() collects
    // every command the sheet issues.
    auto [sender, receiver] = make_command_channel();
    app_->commands = std::move(sender);
    commands_.emplace(std::move(receiver));
    {
      // The state lock lasts only to the end of this block, before any frame is drawn.
      auto state = app_->shared->lock();
      state->screen = Screen::Codes;
      state->account_email = "ana@example.com";
      state->store = std::make_shared<VaultStore>();
      // The vault has a fresh id and a random key over an empty store, so it starts with no
      // accounts and no pending changes.
      state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
    }
    app_->settings_open = true;
    frames(2);
  }
  // TearDown runs before members are destroyed, so the App goes while the GUI, the environment
  // overrides and the scratch directory still exist.
  void TearDown() override { app_.reset(); }

  // One frame; `keys` are held down during it (and released before the next).
  void frame(std::vector<int> keys = {}, std::vector<AccessibleAction> actions = {}, std::vector<KeyPress> presses = {}) {
    ImGuiIO& io = ImGui::GetIO();
    // A key is down only during this one frame. press() follows it with an empty frame, so the GUI
    // also sees the release.
    for (int k : keys) io.KeysDown[k] = true;
    // nodes_ is replaced on every frame, so node() and enabled() always read the last frame's
    // tree, and pointers into it go stale after the next frame.
    nodes_ = test::draw_window_frame(*app_, {.actions = std::move(actions), .presses = std::move(presses)});
    for (int k : keys) io.KeysDown[k] = false;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  void press(int key) {
    frame({key});
    frame();
  }
  const AccessibleNode* node(AccessibleRole role, std::string_view name) const {
    // A linear scan that returns the first node matching both role and name, or null when none
    // does.
    for (const AccessibleNode& n : nodes_)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }
  // A screen reader's click on the widget of this role and name, then a frame to settle.
  void click(AccessibleRole role, std::string_view name) {
    const AccessibleNode* n = node(role, name);
    // ASSERT_NE here returns only from click() itself. The calling test records the failure and
    // goes on.
    ASSERT_NE(n, nullptr) << name;
    // The action goes in with one frame, and the frame after it lets its effects show in nodes_.
    frame({}, {AccessibleAction{n->id, AccessibleAction::Kind::Click, {}}});
    frame();
  }
  bool enabled(AccessibleRole role, std::string_view name) const {
    const AccessibleNode* n = node(role, name);
    // A missing node counts as disabled.
    return n != nullptr && (n->states & accessible_state::enabled) != 0;
  }
  std::vector<Command> sent() {
    std::vector<Command> all;
    while (auto c = commands_->try_receive()) all.push_back(std::move(*c));
    return all;
  }
  SettingsConfirm::Kind confirm() const { return app_->settings_confirm.kind; }
  fs::path settings_file() const { return data_dir_ / "settings.json"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declaration order matters: data_dir_ is built from dir_, and every ScopedEnv is in place
  // before SetUp builds the App.
  test::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  // Autostart entries are written under this config directory, which is where the autostart test
  // looks for them.
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  // The path contains a space, so the autostart entry must quote it in its Exec line.
  test::ScopedEnv appimage_{"APPIMAGE", "/opt/Meu App/Brenlow.AppImage"};
  // No session bus: the desktop-state monitor keeps its starting values, which the tests set themselves.
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brenlow-test-bus"};
  test::HeadlessGui gui_;
  // Both optionals are filled in SetUp. The App is reset in TearDown so it is destroyed first.
  std::optional<App> app_;
  std::optional<CommandReceiver> commands_;
  std::vector<AccessibleNode> nodes_;
};

TEST_F(SettingsSheet, AThemeClickWritesSettingsOnceAndTheCurrentThemeWritesNothing) {
  ASSERT_FALSE(fs::exists(settings_file()));
  // The click stores Light in the shared settings and writes settings.json in the same frame.
  click(AccessibleRole::RadioButton, "Claro");
  EXPECT_EQ(app_->shared->lock()->settings.theme, Theme::Light);
  ASSERT_TRUE(fs::exists(settings_file()));
  EXPECT_NE(read(settings_file()).find("\"theme\": \"Light\""), std::string::npos) << read(settings_file());
  // Written in the frame of the change only: neither later frames nor the selected segment write again.
  fs::remove(settings_file());
  frames(3);
  // Clicking the segment that is already selected must not write, though it stays selected.
  click(AccessibleRole::RadioButton, "Claro");
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(node(AccessibleRole::RadioButton, "Claro")->states & accessible_state::selected);
}

TEST_F(SettingsSheet, ChoosingTheCurrentAutoLockWritesNothingAnotherIsStored) {
  // 10 is not a menu choice, so the button shows "10 minutos" and no menu item is marked selected.
  app_->shared->lock()->settings.auto_lock_minutes = 10;  // edited by hand: not one of the choices
  frames(1);
  click(AccessibleRole::PushButton, "Bloquear após: 10 minutos");
  ASSERT_NE(node(AccessibleRole::Menu, "Bloquear após"), nullptr) << "the list opened";
  for (const AccessibleNode& n : nodes_) {
    if (n.role == AccessibleRole::MenuItem) EXPECT_FALSE(n.states & accessible_state::selected) << n.name;
  }

  // 15 is a choice, so its item is marked selected once a frame has been drawn.
  app_->shared->lock()->settings.auto_lock_minutes = 15;
  frames(1);
  ASSERT_TRUE(node(AccessibleRole::MenuItem, "15 minutos")->states & accessible_state::selected);
  // Choosing the value already set closes the list without writing settings.json.
  click(AccessibleRole::MenuItem, "15 minutos");
  EXPECT_FALSE(fs::exists(settings_file())) << "the value that was already set";
  EXPECT_EQ(node(AccessibleRole::Menu, "Bloquear após"), nullptr) << "the list closed";

  click(AccessibleRole::PushButton, "Bloquear após: 15 minutos");
  // "Nunca" stores 0, writes the file, and renames the button to match.
  click(AccessibleRole::MenuItem, "Nunca");
  EXPECT_EQ(app_->shared->lock()->settings.auto_lock_minutes, 0u);
  EXPECT_NE(read(settings_file()).find("\"auto_lock_minutes\": 0"), std::string::npos);
  EXPECT_NE(node(AccessibleRole::PushButton, "Bloquear após: Nunca"), nullptr);
}

TEST_F(SettingsSheet, EscapeWithAConfirmationOpenClosesOnlyTheConfirmation) {
  click(AccessibleRole::PushButton, "Sair…");
  ASSERT_EQ(confirm(), SettingsConfirm::SignOut);
  ASSERT_NE(node(AccessibleRole::Dialog, "Sair desta conta?"), nullptr);
  // The first Escape clears only the confirmation, the second closes the settings, and neither
  // sends a command.
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  EXPECT_TRUE(app_->settings_open);
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(app_->settings_open);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsSheet, WithACodeSheetOverTheSettingsOneEscapeClosesOnlyTheSheet) {
  // A code sheet opened over the settings takes the first Escape for itself.
  app_->sheet = Sheet(EditSheet{.issuer = "GitHub", .label = {}, .sites = {}, .error = {}, .account_id = {}});
  frames(2);
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_TRUE(app_->settings_open) << "the same press did not close the settings";
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(app_->settings_open);
}

TEST_F(SettingsSheet, TheDeleteButtonIsEnabledOnlyByTheExactWordAndKeepsTheConfirmationOpen) {
  // A message already set, while offline, must show in the deletion dialog from its first frame.
  app_->shared->lock()->message = "Sem conexão. Verifique sua internet.";
  app_->shared->lock()->offline = true;
  click(AccessibleRole::PushButton, "Excluir conta…");
  ASSERT_EQ(confirm(), SettingsConfirm::DeleteAccount);
  EXPECT_NE(node(AccessibleRole::Label, "Sem conexão. Verifique sua internet."), nullptr)
      << "a message already in the line shows under the field at once";
  const AccessibleNode* field = node(AccessibleRole::Entry, "EXCLUIR");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->states & accessible_state::focused) << "the word's field has the keyboard";
  // The id is kept because nodes_, and the field's node with it, is replaced on every frame.
  const ImGuiID field_id = field->id;

  // The text is stored verbatim, spaces included, and only the last entry, the exact word, enables
  // the button.
  for (const char* typed : {"excluir", " EXCLUIR", "EXCLUIR ", "EXCLUIR"}) {
    SCOPED_TRACE(typed);
    // SetText goes in on one frame, and the following frame redraws with the new text.
    frame({}, {AccessibleAction{field_id, AccessibleAction::Kind::SetText, typed}});
    frames(1);
    EXPECT_EQ(app_->settings_confirm.typed, typed);
    EXPECT_EQ(enabled(AccessibleRole::PushButton, "Excluir conta"), std::string_view(typed) == "EXCLUIR");
  }
  click(AccessibleRole::PushButton, "Excluir conta");
  const auto commands = sent();
  // Exactly one DeleteAccount is sent, and the dialog stays open.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::DeleteAccount>(commands[0].value));
  EXPECT_EQ(confirm(), SettingsConfirm::DeleteAccount) << "stays open for the spinner and the outcome";

  // Busy: a spinner instead of the button, "Cancelar" still closes. The worker's failure shows in it.
  {
    auto state = app_->shared->lock();
    state->busy = true;
  }
  frames(1);
  // While busy, the button node is absent, not merely disabled.
  EXPECT_EQ(node(AccessibleRole::PushButton, "Excluir conta"), nullptr);
  {
    auto state = app_->shared->lock();
    state->busy = false;
    state->message = "Não foi possível excluir a conta. Tente novamente.";
  }
  frames(1);
  EXPECT_NE(node(AccessibleRole::Label, "Não foi possível excluir a conta. Tente novamente."), nullptr);
  // Once the worker is idle again with its failure message, the button is back and enabled, so the
  // user can retry.
  EXPECT_TRUE(enabled(AccessibleRole::PushButton, "Excluir conta"));
  click(AccessibleRole::PushButton, "Cancelar");
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsSheet, AConfirmationLeftOpenComesBackWithItsTextUntilTheAccountIsSignedOut) {
  // Holds Ctrl and the key for one frame, delivers the press with ctrl set, then releases Ctrl and
  // draws one more frame.
  const auto ctrl = [&](char symbol, int scancode) {
    ImGui::GetIO().KeyCtrl = true;
    frame({scancode}, {}, {KeyPress{.symbol = symbol, .scancode = scancode, .ctrl = true}});
    ImGui::GetIO().KeyCtrl = false;
    frames(1);
  };
  const auto shown_with_its_text = [&] {
    return node(AccessibleRole::Dialog, "Excluir sua conta?") != nullptr && app_->settings_confirm.typed == "EXCL";
  };
  click(AccessibleRole::PushButton, "Excluir conta…");
  // The typed text is set on the App directly, not through the field.
  app_->settings_confirm.typed = "EXCL";
  // Ctrl+, closes the settings and hides the dialog. Pressing it again reopens both, with "EXCL"
  // kept.
  ctrl(',', SDL_SCANCODE_COMMA);
  ASSERT_FALSE(app_->settings_open);
  EXPECT_EQ(node(AccessibleRole::Dialog, "Excluir sua conta?"), nullptr);
  ctrl(',', SDL_SCANCODE_COMMA);
  EXPECT_TRUE(shown_with_its_text()) << "the settings opened again show it";

  // Ctrl+L locks the app. The test then sets the codes screen back itself, standing in for an
  // unlock.
  ctrl('l', SDL_SCANCODE_L);
  ASSERT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
  app_->shared->lock()->screen = Screen::Codes;  // unlocked again
  frames(1);
  ctrl(',', SDL_SCANCODE_COMMA);
  EXPECT_TRUE(shown_with_its_text()) << "a lock closes the settings, not the confirmation";

  // Reaching the sign-in screen clears the confirmation and its typed text within one frame.
  app_->shared->lock()->screen = Screen::SignIn;  // signed out (the deletion went through, or a sign-out)
  frames(1);
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  EXPECT_TRUE(app_->settings_confirm.typed.empty());
  app_->shared->lock()->screen = Screen::Codes;  // the next account
  // Reopening the settings for the next account shows no leftover dialog.
  app_->settings_open = true;
  frames(2);
  EXPECT_EQ(node(AccessibleRole::Dialog, "Excluir sua conta?"), nullptr);
}

TEST_F(SettingsSheet, TheKitAndSignOutConfirmationsSendTheirCommandAndClose) {
  click(AccessibleRole::PushButton, "Gerar novo kit…");
  ASSERT_NE(node(AccessibleRole::Dialog, "Gerar um novo kit de recuperação?"), nullptr);
  // While busy, the confirming button is absent.
  app_->shared->lock()->busy = true;  // another command runs: no second renewal can be asked for
  frames(1);
  EXPECT_EQ(node(AccessibleRole::PushButton, "Gerar novo kit"), nullptr);
  app_->shared->lock()->busy = false;
  frames(1);
  click(AccessibleRole::PushButton, "Gerar novo kit");
  // Confirming sends one NewRecoveryKit and closes the confirmation.
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::NewRecoveryKit>(commands[0].value));

  // Two local changes not yet pushed: the question says they would be lost.
  {
    auto state = app_->shared->lock();
    // Each account added to the local vault counts as one unsynced change, so the question names
    // 2.
    for (const char* issuer : {"A", "B"}) {
      NewAccount entry;
      entry.issuer = issuer;
      entry.secret = SecretBytes(std::string_view("12345678901234567890"));
      ASSERT_TRUE(add_account(*state->vault, entry));
    }
    // busy is set in the same locked block, so "Sair" is already disabled when the dialog first
    // appears.
    state->busy = true;
  }
  click(AccessibleRole::PushButton, "Sair…");
  ASSERT_NE(node(AccessibleRole::Dialog, "Perder as alterações não sincronizadas?"), nullptr);
  EXPECT_NE(node(AccessibleRole::Label,
                 "2 alterações ainda não chegou ao servidor e será perdida. Conecte-se e espere sincronizar para não "
                 "perder."),
            nullptr);
  EXPECT_FALSE(enabled(AccessibleRole::PushButton, "Sair"));
  app_->shared->lock()->busy = false;
  frames(1);
  click(AccessibleRole::PushButton, "Sair");
  EXPECT_EQ(confirm(), SettingsConfirm::None);
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  // Once idle, confirming sends one SignOut and closes the confirmation.
  EXPECT_TRUE(std::holds_alternative<Command::SignOut>(commands[0].value));
}

TEST_F(SettingsSheet, TheUpdateControlChecksThenInstalls) {
  click(AccessibleRole::PushButton, "Procurar atualizações");
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::CheckUpdate>(commands[0].value));
  // A check from this button is marked manual.
  EXPECT_TRUE(std::get<Command::CheckUpdate>(commands[0].value).manual);

  // An Available status turns the control into "Atualizar e reiniciar", whose click sends one
  // InstallUpdate.
  app_->shared->lock()->update_status = UpdateStatus::Available{Manifest{.version = "1.2.0", .url = {}, .sha256 = {}, .signature = {}, .notes = {}}};
  frames(1);
  EXPECT_NE(node(AccessibleRole::Label, "Brenlow 1.0.0 · Versão 1.2.0 disponível."), nullptr);
  click(AccessibleRole::PushButton, "Atualizar e reiniciar");
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::InstallUpdate>(commands[0].value));
  EXPECT_FALSE(fs::exists(settings_file())) << "no setting changed";
}

TEST_F(SettingsSheet, TheSessionRowsFollowTheAccountAndTheSyncStatus) {
  EXPECT_NE(node(AccessibleRole::Label, "ana@example.com"), nullptr);
  // The re-sign-in button appears only once sync reports an expired session. Its click sends
  // ResendCode.
  EXPECT_EQ(node(AccessibleRole::PushButton, "Entrar novamente…"), nullptr);
  app_->shared->lock()->sync_status = SyncStatus::SessionExpired;
  frames(1);
  click(AccessibleRole::PushButton, "Entrar novamente…");
  const auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::ResendCode>(commands[0].value));
}

TEST_F(SettingsSheet, TheAutostartSwitchWritesAndRemovesTheEntryAndAFailureIsAToast) {
  // The entry's path is built from the XDG_CONFIG_HOME set by the fixture.
  const fs::path entry = dir_.path() / "config" / "autostart" / "app.brenlow.Brenlow.desktop";
  ASSERT_FALSE(node(AccessibleRole::CheckBox, "Abrir ao entrar na sessão")->states & accessible_state::checked);
  click(AccessibleRole::CheckBox, "Abrir ao entrar na sessão");
  ASSERT_TRUE(fs::exists(entry));
  // The AppImage path is quoted because of its space, and --hidden is appended.
  EXPECT_NE(read(entry).find("Exec=\"/opt/Meu App/Brenlow.AppImage\" --hidden\n"), std::string::npos) << read(entry);
  EXPECT_TRUE(node(AccessibleRole::CheckBox, "Abrir ao entrar na sessão")->states & accessible_state::checked);
  EXPECT_FALSE(fs::exists(settings_file())) << "autostart is not a stored setting";
  click(AccessibleRole::CheckBox, "Abrir ao entrar na sessão");
  EXPECT_FALSE(fs::exists(entry));

  // A directory where the entry would go: the write fails, the switch shows the real state again.
  fs::create_directories(dir_.path() / "config" / "autostart" / "app.brenlow.Brenlow.tmp" / "x");
  click(AccessibleRole::CheckBox, "Abrir ao entrar na sessão");
  EXPECT_EQ(app_->shared->lock()->toast->text, "Não foi possível alterar a inicialização.");
  EXPECT_FALSE(fs::exists(entry));
  // After the failure the switch reads unchecked again, matching the absent entry.
  EXPECT_FALSE(node(AccessibleRole::CheckBox, "Abrir ao entrar na sessão")->states & accessible_state::checked);
}

// Tab goes through every control in order, scrolling each into view, and Space acts on it: the controls
// keep their identity while the sheet scrolls under them.
TEST_F(SettingsSheet, TabReachesEveryControlInTurnAndSpaceActs) {
  // Fourteen entries for fourteen presses. The last two show focus wrapping from the link back to
  // the first controls.
  const std::vector<std::string> order = {
      "Voltar (Esc)", "Automático", "Claro", "Escuro", "Abrir ao entrar na sessão", "Bloquear após: 15 minutos",
      "Gerar novo kit…", "Procurar atualizações", "Atualizações automáticas", "Sair…", "Excluir conta…",
      "https://brenlow.app", "Voltar (Esc)", "Automático"};
  for (const std::string& expected : order) {
    SCOPED_TRACE(expected);
    press(SDL_SCANCODE_TAB);
    std::vector<const AccessibleNode*> focused;
    for (const AccessibleNode& n : nodes_)
      if (n.states & accessible_state::focused) focused.push_back(&n);
    // Exactly one node may be focused after each press.
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_EQ(focused[0]->name, expected);
    EXPECT_GE(focused[0]->y, 0.0f);
    EXPECT_LE(focused[0]->y + focused[0]->height, 700.0f) << "scrolled into view";
  }
  // After the loop, focus is on "Automático", at index 1. Eight more presses go through Claro,
  // Escuro, the autostart switch, the lock button, the kit, updates and automatic updates, landing
  // on "Sair…".
  for (int i = 0; i < 8; ++i) press(SDL_SCANCODE_TAB);
  press(SDL_SCANCODE_SPACE);
  // Space on "Sair…" only opens its confirmation and sends nothing.
  EXPECT_EQ(confirm(), SettingsConfirm::SignOut);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsSheet, TheCloseToTrayRowNeedsATrayAndNoWayland) {
  EXPECT_EQ(node(AccessibleRole::CheckBox, "Fechar para a bandeja"), nullptr) << "no tray";
  // A tray alone is not enough. The row also needs WAYLAND_DISPLAY unset and a tray watcher value
  // the sheet accepts.
  app_->tray_available->store(true);
  {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    frames(1);
    EXPECT_EQ(node(AccessibleRole::CheckBox, "Fechar para a bandeja"), nullptr) << "Wayland, even empty";
  }
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // With the watcher at 1 the row shows, and with 2 it hides again.
  desktop_state().tray_watcher.store(1);
  frames(1);
  ASSERT_NE(node(AccessibleRole::CheckBox, "Fechar para a bandeja"), nullptr);
  click(AccessibleRole::CheckBox, "Fechar para a bandeja");
  // The click turns the option off, so it was on before, and the change is written to
  // settings.json.
  EXPECT_FALSE(app_->shared->lock()->settings.close_to_tray);
  EXPECT_NE(read(settings_file()).find("\"close_to_tray\": false"), std::string::npos);
  desktop_state().tray_watcher.store(2);  // the tray host is gone
  frames(1);
  EXPECT_EQ(node(AccessibleRole::CheckBox, "Fechar para a bandeja"), nullptr);
  // The watcher value is put back to 0 before the test ends, so later tests do not start with it
  // changed.
  desktop_state().tray_watcher.store(0);
}

TEST_F(SettingsSheet, TheSheetAndEachConfirmationFitTheSmallestWindow) {
  // 380 x 520 is the window's minimum: every control lies inside it, the confirmation's panel too.
  ImGui::GetIO().DisplaySize = ImVec2(380, 520);
  {
    auto state = app_->shared->lock();
    state->message = "Não foi possível excluir a conta. Tente novamente.";
  }
  frames(2);
  // Checks only the horizontal extent of every accessible node against the narrow width.
  const auto inside = [&](const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(nodes_.empty());
    for (const AccessibleNode& n : nodes_) {
      SCOPED_TRACE(n.name);
      EXPECT_GE(n.x, 0.0f);
      EXPECT_LE(n.x + n.width, 380.0f);
    }
  };
  inside("the sheet");
  for (const char* opener : {"Gerar novo kit…", "Sair…", "Excluir conta…"}) {
    SCOPED_TRACE(opener);
    click(AccessibleRole::PushButton, opener);
    frames(2);
    ASSERT_NE(confirm(), SettingsConfirm::None);
    inside(opener);
    // The confirmation's panel is taken as the last entry of the popup stack in ImGui's internals.
    const ImGuiContext& g = *GImGui;
    ASSERT_FALSE(g.OpenPopupStack.empty());
    const ImGuiWindow* panel = g.OpenPopupStack.back().Window;
    const ImRect rect = panel->Rect();
    EXPECT_GE(rect.Min.x, 0.0f);
    EXPECT_LE(rect.Max.x, 380.0f);
    EXPECT_GE(rect.Min.y, 0.0f);
    EXPECT_LE(rect.Max.y, 520.0f);
    // Nothing drawn is cut off by the panel's own clipping: its content fits inside the panel.
    EXPECT_LE(panel->ContentSize.x, panel->InnerRect.GetWidth() - 2.0f * panel->WindowPadding.x + 0.5f);
    EXPECT_FALSE(panel->ScrollbarX);
    // Escape closes each confirmation before the next opener is clicked, so every opener starts
    // from the bare sheet.
    press(SDL_SCANCODE_ESCAPE);
    ASSERT_EQ(confirm(), SettingsConfirm::None);
  }
}

}  // namespace
}  // namespace brenlow
