// A new user from the first start to the codes screen, in the real window on a private desktop, driven
// like a person: keys typed with xdotool, buttons found and pressed through the accessibility tree, the
// code read from the local backend's e-mail line, the kit saved through the desktop portal's file chooser.
// A second computer (a second data directory) then signs in to the same account and unlocks it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/temp_dir.hpp"
#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string email = "ana@example.com";
const std::string password = "cavalo correto bateria grampo";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OnboardingEndToEnd : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(kit_.parent_path());
        portal_.emplace(session_.bus(), "fake_portal.py",
                        std::vector<std::string>{json{{"chooser", {{"uris", {file_uri(kit_.string())}}}}}.dump()});
        ASSERT_TRUE(portal_->ready());
    }

    void sign_in(const ChildProcess& window, std::size_t codes_seen) { ProgramDesktop::sign_in(window, email, codes_seen); }

    fs::path kit_ = dir_.path() / "Meus kits" / "Kit de recuperação do Brenlow.html";
    std::optional<FakeService> portal_;
};

TEST_F(OnboardingEndToEnd, NewUserSignsInCreatesThePasswordSavesTheKitLocksAndUnlocksThenASecondComputerUnlocks) {
    const fs::path first_dir = dir_.path() / "first";
    {
        ChildProcess window = start_program(first_dir);
        ASSERT_NO_FATAL_FAILURE(sign_in(window, 0));

        ASSERT_TRUE(shown("password text", "Senha mestra (mín. 10 caracteres)", "focused"));
        type(password);
        key("Tab");
        type(password);
        key("Return");

        // The recovery kit, saved through the portal's file chooser into a folder with spaces.
        ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro"));
        ASSERT_TRUE(pressed("push button", "re:Salvar kit"));
        eventually([&] { return fs::exists(kit_); }, 10s, 50ms);
        ASSERT_TRUE(fs::exists(kit_));
        struct stat info {};
        ASSERT_EQ(::stat(kit_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        eventually([&] { return fs::exists(dir_.path() / "opened"); }, 5s, 50ms);
        EXPECT_EQ(read_text(dir_.path() / "opened"), kit_.string() + "\n") << "the saved kit is opened";

        // The key printed in the kit unwraps the vault key, as the password does.
        const std::string page = read_text(kit_);
        std::smatch key_match;
        ASSERT_TRUE(std::regex_search(page, key_match, std::regex("<div class=\"key\">([A-Z2-7-]{64})</div>")));
        EXPECT_NE(page.find("<dd>" + email + "</dd>"), std::string::npos);
        auto store = VaultStore::open(first_dir / "vault.json");
        ASSERT_TRUE(store.has_value());
        const std::optional<WrappedVaultKeys> keys = load_wrapped_keys(**store);
        const std::optional<Uuid> owner = (*store)->read([](const Data& d) { return d.owner_user_id; });
        ASSERT_TRUE(keys && owner);
        auto by_recovery = unlock_with_recovery_key(key_match[1].str(), *keys, *owner);
        auto by_password = unlock_with_password(password, *keys, *owner);
        ASSERT_TRUE(by_recovery.has_value());
        ASSERT_TRUE(by_password.has_value());
        EXPECT_TRUE(*by_recovery == *by_password);

        ASSERT_TRUE(pressed("check box", "Guardei minha chave num lugar seguro"));
        ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro", "checked"));
        ASSERT_TRUE(pressed("push button", "Continuar"));
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

        // Locked with the keyboard, unlocked with the master password.
        focus_window(window);
        key("ctrl+l");
        ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
        type(password);
        key("Return");
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    }

    // A second computer of the same account.
    ChildProcess second = start_program(dir_.path() / "second");
    ASSERT_NO_FATAL_FAILURE(sign_in(second, 1));
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    type(password);
    key("Return");
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
}

}  // namespace
}  // namespace brenlow::test
