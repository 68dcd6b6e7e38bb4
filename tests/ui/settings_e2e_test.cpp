// The settings sheet in the real program on a private desktop, driven like a person (the accessibility
// tree and real keys) against the local backend: the light theme (what the window shows, settings.json,
// a restart), the autostart entry and the web link; then a new recovery kit saved through the desktop
// portal, signing out, signing in again and deleting the account.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "net/update.hpp"
#include "ui/codes_window.hpp"
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string password = "cavalo correto bateria grampo";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until `path` exists and holds `part`; returns its text then (or what it held last).
std::string wait_for_text(const fs::path& path, const std::string& part) {
    std::string text;
    eventually([&] { return (text = read_text(path)).find(part) != std::string::npos; }, 10s, 50ms);
    return text;
}

class SettingsEndToEnd : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(kit_.parent_path());
        portal_.emplace(session_.bus(), "fake_portal.py",
                        std::vector<std::string>{json{{"chooser", {{"uris", {file_uri(kit_.string())}}}}}.dump()});
        ASSERT_TRUE(portal_->ready());
    }

    // The program with its configuration (the autostart entry's place) inside the test's directory.
    ChildProcess start(const fs::path& data_dir) {
        return start_program(data_dir, {{"XDG_CONFIG_HOME", config_.string()}, {"HOME", home_.string()}});
    }

    // A new account from the sign-in screen to its codes screen; the first kit is left unsaved.
    void new_account(const ChildProcess& window, const std::string& email) {
        ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
        ASSERT_NO_FATAL_FAILURE(create_password(password));
        ASSERT_NO_FATAL_FAILURE(confirm_kit_saved());
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    }

    void open_settings() {
        ASSERT_TRUE(pressed("push button", "Ajustes (Ctrl+,)"));
        ASSERT_TRUE(shown("heading", "Ajustes"));
    }

    // Saves the pending kit through the portal's file chooser; returns its key once the file is there.
    std::string save_kit() {
        fs::remove(kit_);
        if (!pressed("push button", "re:Salvar kit")) return {};
        eventually([&] { return !kit_key(kit_).empty(); }, 10s, 50ms);
        return kit_key(kit_);
    }

    // Whether a recovery key opens the vault key stored in this data directory.
    static bool key_opens_vault(const std::string& recovery_key, const fs::path& data_dir) {
        auto store = VaultStore::open(data_dir / "vault.json");
        if (!store) return false;
        const std::optional<WrappedVaultKeys> keys = load_wrapped_keys(**store);
        const std::optional<Uuid> owner = (*store)->read([](const Data& d) { return d.owner_user_id; });
        return keys && owner && unlock_with_recovery_key(recovery_key, *keys, *owner).has_value();
    }

    fs::path config_ = dir_.path() / "config";
    fs::path home_ = dir_.path() / "home";
    fs::path kit_ = dir_.path() / "Kits" / "Kit de recuperação do Brenlow.html";
    std::optional<FakeService> portal_;
};

TEST_F(SettingsEndToEnd, LightThemeSurvivesARestartAutostartWritesItsEntryAndTheUpdateCheckAndLinkAnswer) {
    const fs::path data_dir = dir_.path() / "data";
    const Color dark = Palette::dark_palette().bg;
    const Color light = Palette::light_palette().bg;
    {
        ChildProcess window = start(data_dir);
        ASSERT_NO_FATAL_FAILURE(new_account(window, "clara@example.com"));
        ASSERT_NO_FATAL_FAILURE(open_settings());
        ASSERT_TRUE(shown("radio button", "Automático", "checked"));
        const std::optional<Pixel> before = corner_colour(window, "before", over(dark, dark));
        ASSERT_TRUE(before);
        EXPECT_TRUE(near(*before, over(dark, dark))) << before->r << "," << before->g << "," << before->b;

        ASSERT_TRUE(pressed("radio button", "Claro"));
        ASSERT_TRUE(shown("radio button", "Claro", "checked"));
        const std::string settings = wait_for_text(data_dir / "settings.json", "\"theme\": \"Light\"");
        EXPECT_NE(settings.find("\"theme\": \"Light\""), std::string::npos) << settings;
        const std::optional<Pixel> after = corner_colour(window, "after", over(light, light));
        ASSERT_TRUE(after);
        EXPECT_TRUE(near(*after, over(light, light))) << after->r << "," << after->g << "," << after->b;

        // Autostart: the entry appears with the program's path quoted in its Exec line, and goes again.
        const fs::path entry = config_ / "autostart" / "app.brenlow.Brenlow.desktop";
        ASSERT_TRUE(shown("check box", "Abrir ao entrar na sessão"));
        ASSERT_TRUE(pressed("check box", "Abrir ao entrar na sessão"));
        ASSERT_TRUE(shown("check box", "Abrir ao entrar na sessão", "checked"));
        const std::string exec_line = "Exec=\"" + program_ + "\" --hidden\n";
        EXPECT_NE(wait_for_text(entry, exec_line).find(exec_line), std::string::npos) << read_text(entry);
        EXPECT_EQ(read_text(data_dir / "settings.json"), settings) << "autostart is not a stored setting";

        // A build without an update key (the default) says so when asked to look for updates.
        if (built_in_update_public_key().empty()) {
            ASSERT_TRUE(pressed("push button", "Procurar atualizações"));
            EXPECT_TRUE(shown("label", "Brenlow 1.0.0 · Não deu certo agora (Esta versão não procura atualizações.)."));
        }

        // The footer's web address opens in the desktop's browser.
        ASSERT_TRUE(pressed("link", "https://brenlow.app"));
        EXPECT_NE(wait_for_text(dir_.path() / "opened", "https://brenlow.app\n").find("https://brenlow.app\n"),
                  std::string::npos);
    }

    // After a restart the window is light from its first screen on, and the file still says so.
    ChildProcess again = start(data_dir);
    ASSERT_TRUE(shown("frame", "Brenlow"));
    const std::optional<Pixel> restarted = corner_colour(again, "restarted", over(light, light));
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(near(*restarted, over(light, light))) << restarted->r << "," << restarted->g << "," << restarted->b;
    EXPECT_NE(read_text(data_dir / "settings.json").find("\"theme\": \"Light\""), std::string::npos);
    EXPECT_TRUE(fs::exists(config_ / "autostart" / "app.brenlow.Brenlow.desktop"));
}

TEST_F(SettingsEndToEnd, NewKitSavedThenSignOutThenSignInAgainAndDeleteTheAccount) {
    const std::string email = "duda@example.com";
    const fs::path data_dir = dir_.path() / "data";
    ChildProcess window = start(data_dir);
    ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
    ASSERT_NO_FATAL_FAILURE(create_password(password));
    const std::string first_key = save_kit();
    ASSERT_FALSE(first_key.empty());
    ASSERT_NO_FATAL_FAILURE(confirm_kit_saved());
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    ASSERT_TRUE(key_opens_vault(first_key, data_dir));

    // A new kit: asked for, confirmed, saved; the new key opens the vault and the old one no longer does.
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_TRUE(pressed("push button", "Gerar novo kit…"));
    ASSERT_TRUE(shown("dialog", "Gerar um novo kit de recuperação?"));
    ASSERT_TRUE(pressed("push button", "Gerar novo kit"));
    ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro"));
    const std::string second_key = save_kit();
    ASSERT_FALSE(second_key.empty());
    EXPECT_NE(second_key, first_key);
    struct stat info {};
    ASSERT_EQ(::stat(kit_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(key_opens_vault(second_key, data_dir));
    EXPECT_FALSE(key_opens_vault(first_key, data_dir));
    ASSERT_NO_FATAL_FAILURE(confirm_kit_saved());

    // Signing out: the question, then the sign-in screen and nothing of the account left on disk.
    ASSERT_TRUE(shown("heading", "Ajustes"));
    ASSERT_TRUE(pressed("push button", "Sair…"));
    ASSERT_TRUE(shown("dialog", "Sair desta conta?"));
    ASSERT_TRUE(pressed("push button", "Sair"));
    ASSERT_TRUE(shown("entry", "voce@exemplo.com"));
    EXPECT_FALSE(fs::exists(data_dir / "vault.json"));
    EXPECT_FALSE(fs::exists(data_dir / "session.bin"));

    // Signing in again unlocks the account's vault with the master password.
    ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 1));
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    type(password);
    key("Return");
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    ASSERT_EQ(backend_.control("GET", "/users")["users"].size(), 1u);

    // Deleting the account: the word typed, the button, then the sign-in screen with "Conta excluída.".
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_TRUE(pressed("push button", "Excluir conta…"));
    ASSERT_TRUE(shown("dialog", "Excluir sua conta?"));
    ASSERT_TRUE(shown("entry", "EXCLUIR", "focused"));
    ASSERT_TRUE(shown("push button", "Excluir conta"));
    const std::vector<std::string> before_word = states_of("push button", "Excluir conta");
    EXPECT_EQ(std::count(before_word.begin(), before_word.end(), "enabled"), 0) << "disabled until the word is typed";
    focus_window(window);
    type("EXCLUIR");
    ASSERT_TRUE(shown("push button", "Excluir conta", "enabled"));
    AtspiListener listener(session_, "announcement", 60s);
    ASSERT_TRUE(listener.ready());
    ASSERT_TRUE(pressed("push button", "Excluir conta"));
    ASSERT_TRUE(shown("entry", "voce@exemplo.com"));
    EXPECT_FALSE(listener.wait_for([](const json& e) { return e.value("text", "") == "Conta excluída."; }, 20s).is_null());
    EXPECT_TRUE(backend_.control("GET", "/users")["users"].empty());
    EXPECT_FALSE(fs::exists(data_dir / "vault.json"));
    EXPECT_FALSE(fs::exists(data_dir / "session.bin"));
}

}  // namespace
}  // namespace brenlow::test
