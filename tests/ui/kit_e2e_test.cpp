// The recovery kit in the real program on a private desktop with a window manager, used as a person does
// (the pointer, keys, the accessibility tree, the clipboard, the files): the copied key stays on the
// clipboard, the kit screen waits while the save dialog is open, a kit saved under a name that is a link
// lands in the file the link names, and a new kit left unsaved when the program is stopped by a signal
// is recalled at the next unlock.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/kit_mark.hpp"
#include "ui/pointer_hand.hpp"
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string email = "lia@example.com";
const std::string password = "cavalo correto bateria grampo";
const std::string confirm = "Guardei minha chave num lugar seguro";

class KitEndToEnd : public ProgramDesktop {
protected:
    // Room for the window manager's frame around the 460 x 700 window.
    KitEndToEnd() : ProgramDesktop("800x900x24") {}

    void SetUp() override {
        ProgramDesktop::SetUp();
        if (HasFatalFailure()) return;
        window_manager_.emplace(session_);
        ASSERT_TRUE(window_manager_->ready()) << "openbox (scripts/setup installs it)";
        // The name chosen in the dialog is a link to the kit kept in another folder, which holds an older kit.
        fs::create_directories(kept_.parent_path());
        std::ofstream(kept_) << "an older kit";
        fs::create_symlink(kept_, kit_);
        // The chooser answers with the kit's path once the test lets it (the person is still choosing).
        portal_.emplace(session_.bus(), "fake_portal.py",
                        std::vector<std::string>{
                            json{{"chooser", {{"uris", {file_uri(kit_.string())}}, {"release", chosen_.string()}}}}
                                .dump()});
        ASSERT_TRUE(portal_->ready());
    }

    // Whether a widget shown now has this state.
    bool has_state(const std::string& role, const std::string& name, const std::string& state) {
        const std::vector<std::string> states = states_of(role, name);
        return std::ranges::find(states, state) != states.end();
    }

    // The regular clipboard's text (empty when it holds none).
    std::string clipboard() {
        ChildProcess reader({"xclip", "-selection", "clipboard", "-o"}, session_.env());
        return reader.finish().first;
    }

    fs::path kit_ = dir_.path() / "Kit de recuperação do Brenlow.html";
    fs::path kept_ = dir_.path() / "Documentos" / "kit.html";
    fs::path chosen_ = dir_.path() / "chosen";
    std::optional<FakeService> portal_;
    std::optional<WindowManager> window_manager_;
    PointerHand hand_{session_};
};

TEST_F(KitEndToEnd, TheKitScreenWaitsForTheSaveDialogAndAKitLeftUnsavedBySignalIsRecalledAtTheNextUnlock) {
    const fs::path data_dir = dir_.path() / "data";
    {
        ChildProcess window = start_program(data_dir);
        ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
        ASSERT_NO_FATAL_FAILURE(create_password(password));

        // "Copiar" puts the key on the clipboard, for a password manager it is pasted into later.
        ASSERT_TRUE(hand_.click("push button", "re:Copiar$"));
        std::string copied;
        eventually([&] { return !(copied = clipboard()).empty(); }, 10s, 100ms);
        ASSERT_TRUE(std::regex_match(copied, std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << copied;

        // "Salvar kit…": while the person is still choosing where, the switch and "Continuar" wait, and
        // pressing the switch changes nothing.
        ASSERT_TRUE(hand_.click("push button", "re:Salvar kit"));
        ASSERT_TRUE(portal_->read_line().has_value()) << "the dialog was asked for";
        ASSERT_TRUE(shown("check box", confirm));
        eventually([&] { return !has_state("check box", confirm, "enabled"); }, 5s, 100ms);
        EXPECT_FALSE(has_state("check box", confirm, "enabled"));
        EXPECT_FALSE(has_state("push button", "Continuar", "enabled"));
        ASSERT_TRUE(hand_.click("check box", confirm));

        // The file is chosen (after the press above was taken): the kit is written, the switch is still off,
        // and the person can go on.
        std::ofstream(chosen_) << "ok";
        eventually([&] { return !kit_key(kit_).empty(); }, 10s, 50ms);
        ASSERT_FALSE(kit_key(kit_).empty());
        EXPECT_TRUE(fs::is_symlink(kit_)) << "the kit went to the file the link names";
        EXPECT_EQ(kit_key(kept_), kit_key(kit_));
        ASSERT_TRUE(shown("check box", confirm, "enabled"));
        EXPECT_FALSE(has_state("check box", confirm, "checked")) << "the press while the dialog was open did nothing";
        ASSERT_TRUE(hand_.click("check box", confirm));
        ASSERT_TRUE(shown("check box", confirm, "checked"));
        ASSERT_TRUE(shown("push button", "Continuar", "enabled"));
        ASSERT_TRUE(hand_.click("push button", "Continuar"));
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
        EXPECT_EQ(copied, kit_key(kit_));

        // Neither going on nor a lock takes the copied key off the clipboard.
        EXPECT_EQ(clipboard(), copied) << "after Continuar";
        ASSERT_TRUE(hand_.click("push button", "Bloquear (Ctrl+L)"));
        ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
        EXPECT_EQ(clipboard(), copied) << "after a lock";
        focus_window(window);
        type(password);
        key("Return");
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

        // A new kit from the settings; before it is saved the program is stopped by a signal.
        ASSERT_TRUE(hand_.click("push button", "Ajustes (Ctrl+,)"));
        ASSERT_TRUE(hand_.click("push button", "Gerar novo kit…"));
        ASSERT_TRUE(shown("dialog", "Gerar um novo kit de recuperação?"));
        ASSERT_TRUE(hand_.click("push button", "Gerar novo kit"));
        ASSERT_TRUE(shown("check box", confirm));
        ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
        static_cast<void>(window.finish());
    }

    // The next start (this desktop keeps no sign-in: the e-mail code again): the unlock says the kit was not
    // saved.
    EXPECT_TRUE(fs::exists(data_dir / kit_mark_file));
    ChildProcess window = start_program(data_dir);
    ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 1));
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    AtspiListener listener(session_, "announcement", 60s);
    ASSERT_TRUE(listener.ready());
    focus_window(window);
    type(password);
    key("Return");
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    EXPECT_FALSE(listener
                     .wait_for([](const json& e) {
                         return e.value("text", "") == "O kit de recuperação não foi salvo. Gere um novo em Ajustes.";
                     },
                               20s)
                     .is_null());
}

}  // namespace
}  // namespace brenlow::test
