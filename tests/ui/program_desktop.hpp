#pragma once
// The real program on a private desktop, driven like a person: its window found and pressed through
// the accessibility tree, keys typed with xdotool, the sign-in code read from the local backend's e-mail
// line. The fixture of the end-to-end tests.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.hpp"
#include "support/atspi_session.hpp"
#include "support/local_backend.hpp"
#include "support/test_time.hpp"
#include "ui/codes_window.hpp"
#include "ui/x11_window.hpp"

namespace brenlow::test {

class ProgramDesktop : public ::testing::Test {
protected:
    ProgramDesktop() = default;
    // A desktop of another size (`WIDTHxHEIGHTxDEPTH`), such as one with room for a window manager's
    // frame around the window.
    explicit ProgramDesktop(const std::string& screen) : session_(screen) {}

    void SetUp() override {
        ASSERT_TRUE(session_.ready()) << "Xvfb, a session bus, at-spi-bus-launcher and its registry are needed";
        // Several sign-ins to one address within a minute.
        backend_.set_settings({{"email_min_interval", 0}});
        std::filesystem::create_directories(bin_);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$STUB_OPEN_LOG\"\n";
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }

    // The program with its own data directory, against the local backend; `more` adds or replaces
    // variables of its environment. With `errors`, its standard error goes to that file.
    ChildProcess start_program(const std::filesystem::path& data_dir,
                               std::map<std::string, std::optional<std::string>> more = {},
                               const std::filesystem::path& errors = {}) {
        more.insert({{"BRENLOW_DATA_DIR", data_dir.string()},
                     {"BRENLOW_SUPABASE_URL", backend_.base_url()},
                     {"BRENLOW_SUPABASE_ANON_KEY", backend_.apikey()},
                     {"PATH", bin_.string() + ":/usr/bin:/bin"},
                     {"STUB_OPEN_LOG", (dir_.path() / "opened").string()}});
        if (errors.empty()) return ChildProcess({program_}, session_.env(std::move(more)));
        // Through a shell that becomes the program once its standard error is redirected.
        return ChildProcess({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", program_, errors.string()},
                            session_.env(std::move(more)));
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
    // Whether the window shows such a widget now, without waiting for one.
    [[nodiscard]] bool shown_now(const std::string& role, const std::string& name, const std::string& states = "") {
        std::vector<std::string> args = {"find", "--role", role, "--name", name, "--wait", "0"};
        if (!states.empty()) args.insert(args.end(), {"--states", states});
        return run_atspi_driver(session_, args).status == 0;
    }
    // Waits until the window shows no widget of this role and name.
    [[nodiscard]] ::testing::AssertionResult gone(const std::string& role, const std::string& name) {
        const DriverResult done = run_atspi_driver(session_, {"gone", "--role", role, "--name", name, "--wait", "30"});
        if (done.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << role << " " << name << ": " << done.value.dump();
    }
    [[nodiscard]] ::testing::AssertionResult pressed(const std::string& role, const std::string& name) {
        const DriverResult done = run_atspi_driver(session_, {"action", "--role", role, "--name", name, "--wait", "30"});
        if (done.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << role << " " << name << ": " << done.value.dump();
    }
    // Real key and pointer events to the program's window.
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ChildProcess tool(args, session_.env());
        auto [out, status] = tool.finish();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
    }
    // The program's window on the screen, found by its process and title (0 when it never shows).
    xcb_window_t program_window(const ChildProcess& window) {
        return x_.find_window({.pid = window.pid(), .title = "Brenlow", .shown = true}).value_or(0);
    }
    // Gives the program's window the keyboard.
    void focus_window(const ChildProcess& window) {
        const xcb_window_t id = program_window(window);
        ASSERT_NE(id, 0u) << "the program's window is not on the screen";
        ASSERT_TRUE(x_.focus(id)) << "the program's window did not take the keyboard";
    }
    void type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }

    // The states of a widget that is shown now (empty when there is none).
    std::vector<std::string> states_of(const std::string& role, const std::string& name) {
        const DriverResult found = run_atspi_driver(session_, {"find", "--role", role, "--name", name, "--wait", "10"});
        if (found.status != 0 || !found.value.contains("states")) return {};
        return found.value["states"].get<std::vector<std::string>>();
    }

    // The recovery key printed in a saved kit (empty when there is none, or no such page yet).
    static std::string kit_key(const std::filesystem::path& kit) {
        std::ifstream in(kit, std::ios::binary);
        const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::smatch match;
        if (!std::regex_search(page, match, std::regex("<div class=\"key\">([A-Z2-7-]{64})</div>"))) return {};
        return match[1].str();
    }

    void key(const std::string& name) { xdotool({"key", name}); }

    // The code of the newest sign-in e-mail to `email`, once the backend printed more than `seen` of them.
    std::string code_from_backend(const std::string& email, std::size_t seen) {
        using namespace std::chrono_literals;
        const std::regex line("EMAIL " + email + " code ([0-9]{6}) .*");
        std::vector<std::string> codes;
        const bool came = eventually([&] {
            codes.clear();
            for (const std::string& l : backend_.output_lines()) {
                std::smatch m;
                if (std::regex_match(l, m, line)) codes.push_back(m[1]);
            }
            return codes.size() > seen;
        }, 30s, 100ms);
        if (came) return codes.back();
        ADD_FAILURE() << "no sign-in e-mail";
        return {};
    }

    // Signs in from the sign-in screen with the newest code.
    void sign_in(const ChildProcess& window, const std::string& email, std::size_t codes_seen) {
        ASSERT_TRUE(shown("entry", "voce@exemplo.com", "focused"));
        focus_window(window);
        type(email);
        key("Return");
        ASSERT_TRUE(shown("entry", "Código de 6 dígitos", "focused"));
        type(code_from_backend(email, codes_seen));
    }

    // A new account's master password typed twice on the create-password screen; waits for the kit.
    void create_password(const std::string& password) {
        ASSERT_TRUE(shown("password text", "Senha mestra (mín. 10 caracteres)", "focused"));
        type(password);
        key("Tab");
        type(password);
        key("Return");
        ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro"));
    }

    // The recovery-kit screen left through its switch and "Continuar".
    void confirm_kit_saved() {
        ASSERT_TRUE(pressed("check box", "Guardei minha chave num lugar seguro"));
        ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro", "checked"));
        ASSERT_TRUE(pressed("push button", "Continuar"));
    }

    // The colour of the window's bottom left corner (the background of every screen) once it is `want`
    // (the frames that paint it may still be coming); the last colour read when it never is.
    std::optional<Pixel> corner_colour(const ChildProcess& window, const std::string& name, Pixel want) {
        const xcb_window_t id = program_window(window);
        if (id == 0) return std::nullopt;
        const std::string path = (dir_.path() / (name + ".png")).string();
        const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        std::optional<Pixel> seen;
        do {
            ChildProcess grab({"import", "-window", std::to_string(id), path}, session_.env());
            static_cast<void>(grab.finish());
            if (Shot shot(path); shot.ok()) seen = shot.at(2, shot.height() - 3);
            if (seen && near(*seen, want)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return seen;
    }

    // The path as a file URI (what the portal's file chooser answers): every byte but unreserved
    // characters and "/" percent-encoded.
    static std::string file_uri(const std::string& path) {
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

    const std::string program_ = std::string(BRENLOW_BINARY_DIR) + "/brenlow";
    AtspiSession session_{"460x700x24"};
    X11Client x_{session_.display()};
    LocalBackend backend_;
    TempDir dir_;
    std::filesystem::path bin_ = dir_.path() / "bin";
};

}  // namespace brenlow::test
