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
#include "support/atspi_session.hpp"
#include "support/local_backend.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string program = std::string(BRENLOW_BINARY_DIR) + "/brenlow";
const std::string email = "ana@example.com";
const std::string password = "cavalo correto bateria grampo";

// The path as a file URI: every byte but unreserved characters and "/" percent-encoded.
std::string file_uri(const std::string& path) {
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OnboardingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ready()) << "Xvfb, a session bus and at-spi-bus-launcher are needed";
        ASSERT_TRUE(registry_running()) << "the accessibility registry did not start";
        // Two sign-ins to one address within a minute.
        backend_.set_settings({{"email_min_interval", 0}});
        fs::create_directories(kit_.parent_path());
        fs::create_directories(bin_);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$STUB_OPEN_LOG\"\n";
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        portal_.emplace(session_.bus(), "fake_portal.py",
                        std::vector<std::string>{json{{"chooser", {{"uris", {file_uri(kit_.string())}}}}}.dump()});
        ASSERT_TRUE(portal_->ready());
    }

    // The accessibility registry is started on demand on the accessibility bus; it is started and waited
    // for here, before the window, so that neither the window nor the driver's first query misses it.
    bool registry_running() {
        GVariant* address = call_on_bus(session_.bus().address(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                        "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
        if (address == nullptr) return false;
        const gchar* text = nullptr;
        g_variant_get(address, "(&s)", &text);
        const std::string a11y_bus = text;
        g_variant_unref(address);
        // Started on demand on the accessibility bus.
        if (GVariant* started = call_on_bus(a11y_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "StartServiceByName", g_variant_new("(su)", "org.a11y.atspi.Registry", 0u),
                                            G_VARIANT_TYPE("(u)"))) {
            g_variant_unref(started);
        }
        for (int i = 0; i < 400; ++i) {
            GVariant* reply = call_on_bus(a11y_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"),
                                          G_VARIANT_TYPE("(b)"));
            gboolean has = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            if (has) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    ChildProcess start_program(const fs::path& data_dir) {
        return ChildProcess({program}, session_.env({{"BRENLOW_DATA_DIR", data_dir.string()},
                                                     {"BRENLOW_SUPABASE_URL", backend_.base_url()},
                                                     {"BRENLOW_SUPABASE_ANON_KEY", backend_.apikey()},
                                                     {"PATH", bin_.string() + ":/usr/bin:/bin"},
                                                     {"STUB_OPEN_LOG", (dir_.path() / "opened").string()}}));
    }

    // Waits until the window shows a widget of this role and name (and states).
    [[nodiscard]] ::testing::AssertionResult shown(const std::string& role, const std::string& name,
                                                   const std::string& states = "") {
        std::vector<std::string> args = {"find", "--role", role, "--name", name, "--wait", "30"};
        if (!states.empty()) args.insert(args.end(), {"--states", states});
        const DriverResult found = run_atspi_driver(session_, args);
        if (found.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << role << " " << name << ": " << found.value.dump() << "\n"
                                             << run_atspi_driver(session_, {"tree", "--wait", "5"}).value.dump();
    }
    [[nodiscard]] ::testing::AssertionResult pressed(const std::string& role, const std::string& name) {
        const DriverResult done = run_atspi_driver(session_, {"action", "--role", role, "--name", name, "--wait", "30"});
        if (done.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << role << " " << name << ": " << done.value.dump();
    }
    // Real key events to the program's window.
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ChildProcess tool(args, session_.env());
        auto [out, status] = tool.finish();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
    }
    void focus_window(const ChildProcess& window) {
        xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(window.pid()), "--name", "^Brenlow$",
                 "windowfocus", "--sync"});
    }
    void type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }
    void key(const std::string& name) { xdotool({"key", name}); }

    // The code of the newest sign-in e-mail, once the backend printed more than `seen` of them.
    std::string code_from_backend(std::size_t seen) {
        const std::regex line("EMAIL " + email + " code ([0-9]{6}) .*");
        for (int i = 0; i < 300; ++i) {
            std::vector<std::string> codes;
            for (const std::string& l : backend_.output_lines()) {
                std::smatch m;
                if (std::regex_match(l, m, line)) codes.push_back(m[1]);
            }
            if (codes.size() > seen) return codes.back();
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no sign-in e-mail";
        return {};
    }

    // Signs in from the sign-in screen with the newest code.
    void sign_in(const ChildProcess& window, std::size_t codes_seen) {
        ASSERT_TRUE(shown("entry", "voce@exemplo.com", "focused"));
        focus_window(window);
        type(email);
        key("Return");
        ASSERT_TRUE(shown("entry", "Código de 6 dígitos", "focused"));
        type(code_from_backend(codes_seen));
    }

    AtspiSession session_{"460x700x24"};
    LocalBackend backend_;
    TempDir dir_;
    fs::path kit_ = dir_.path() / "Meus kits" / "Kit de recuperação do Brenlow.html";
    fs::path bin_ = dir_.path() / "bin";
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
        for (int i = 0; i < 200 && !fs::exists(kit_); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(kit_));
        struct stat info {};
        ASSERT_EQ(::stat(kit_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        for (int i = 0; i < 100 && !fs::exists(dir_.path() / "opened"); ++i) std::this_thread::sleep_for(50ms);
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
