// The whole journey of a new user by pointer only, in the real program on a private desktop with a
// window manager, against the local backend: every button, switch, segment, row, menu item and list
// entry is pressed as a hand presses it (real motion towards the widget, a rest, the button held 80 to
// 150 ms), and only text is typed. What a person would see is checked: the screen reached (through the
// accessibility tree), the clipboard, settings.json, the window's pixels. Once with the Vulkan renderer
// (lavapipe) and once with the OpenGL one (the Vulkan loader made to fail).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/base32.hpp"
#include "core/otp.hpp"
#include "ui/codes_window.hpp"
#include "ui/pointer_hand.hpp"
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string email = "mao@exemplo.com";
const std::string password = "cavalo correto bateria grampo";
const std::string secret = "JBSWY3DPEHPK3PXP";
const std::string link = "otpauth://totp/Banco:ana?secret=" + secret + "&issuer=Banco";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether `path` comes to hold `part` within 10 s (scaled).
::testing::AssertionResult comes_to_hold(const fs::path& path, const std::string& part) {
    std::string text;
    if (eventually([&] { return (text = read_text(path)).find(part) != std::string::npos; }, 10s, 50ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds: " << text;
}

// The entry's code at `unix_seconds`.
std::string code_at(std::int64_t unix_seconds) {
    const auto key = base32_decode_lenient(secret);
    if (!key) return {};
    const auto code = totp_code(key->span(), OtpAlgorithm::SHA1, 6, 30, unix_seconds);
    return code ? *code : std::string();
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Renderer {
    const char* name;
    std::optional<std::string> vulkan_drivers;  // VK_ICD_FILENAMES
    bool falls_back;                            // the program says it uses OpenGL instead
};

void PrintTo(const Renderer& renderer, std::ostream* out) { *out << renderer.name; }

class PointerEndToEnd : public ProgramDesktop, public ::testing::WithParamInterface<Renderer> {
protected:
    // Room for the window manager's frame around the 460 x 700 window.
    PointerEndToEnd() : ProgramDesktop("800x900x24") {}

    void SetUp() override {
        ProgramDesktop::SetUp();
        if (HasFatalFailure()) return;
        window_manager_.emplace(session_);
        ASSERT_TRUE(window_manager_->ready()) << "openbox (scripts/setup installs it)";
    }

    // The regular clipboard's text once it holds something (within 10 s, scaled).
    std::string clipboard() {
        std::string text;
        eventually([&] {
            ChildProcess tool({"xclip", "-o", "-selection", "clipboard"}, session_.env());
            return !(text = tool.finish().first).empty();
        }, 10s, 100ms);
        return text;
    }

    std::optional<WindowManager> window_manager_;
    PointerHand hand_{session_};
};

TEST_P(PointerEndToEnd, SignInAddCopyMenuSettingsLockAndSignOutWithHeldPresses) {
    const fs::path data_dir = dir_.path() / "data";
    const fs::path errors = dir_.path() / "errors";
    ChildProcess window = start_program(data_dir, {{"VK_ICD_FILENAMES", GetParam().vulkan_drivers}}, errors);

    // Sign-in: the address typed into the field, then the button.
    ASSERT_TRUE(hand_.click("entry", "voce@exemplo.com"));
    ASSERT_TRUE(shown("entry", "voce@exemplo.com", "focused"));
    type(email);
    ASSERT_TRUE(hand_.click("push button", "Enviar código"));

    // The e-mail code: three digits, a click on the boxes, the other three.
    ASSERT_TRUE(shown("entry", "Código de 6 dígitos", "focused"));
    const std::string code = code_from_backend(email, 0);
    ASSERT_EQ(code.size(), 6u);
    type(code.substr(0, 3));
    ASSERT_TRUE(hand_.click("entry", "Código de 6 dígitos"));
    type(code.substr(3));

    // The master password, its confirmation and the button.
    ASSERT_TRUE(shown("password text", "Senha mestra (mín. 10 caracteres)", "focused"));
    type(password);
    ASSERT_TRUE(hand_.click("password text", "Confirme a senha"));
    type(password);
    ASSERT_TRUE(hand_.click("push button", "Criar cofre"));

    // The recovery kit: the switch, then "Continuar".
    ASSERT_TRUE(hand_.click("check box", "Guardei minha chave num lugar seguro"));
    ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro", "checked"));
    ASSERT_TRUE(hand_.click("push button", "Continuar"));

    // Add by link: the add sheet, "Colar link", the link typed, "Continuar", "Adicionar".
    ASSERT_TRUE(hand_.click("push button", "Adicionar código (Ctrl+N)"));
    ASSERT_TRUE(hand_.click("radio button", "Colar link"));
    ASSERT_TRUE(shown("entry", "Link otpauth:// ou de exportação do Google Authenticator", "focused,multi line"));
    type(link);
    ASSERT_TRUE(hand_.click("push button", "Continuar"));
    ASSERT_TRUE(hand_.click("push button", "Adicionar"));
    const std::string row = "re:^Banco \\(ana\\): ";
    ASSERT_TRUE(shown("push button", row));

    // A click on the row copies its code.
    const std::int64_t before_copy = unix_now();
    ASSERT_TRUE(hand_.click("push button", row));
    const std::string copied = clipboard();
    const std::int64_t after_copy = unix_now();
    EXPECT_TRUE(copied == code_at(before_copy) || copied == code_at(after_copy)) << copied;

    // The row's menu by a secondary click; "Favoritar" makes the entry a favourite.
    ASSERT_TRUE(hand_.click("push button", row, MouseButton::Secondary));
    ASSERT_TRUE(hand_.click("menu item", "Favoritar"));
    ASSERT_TRUE(shown("heading", "Favoritos"));
    ASSERT_TRUE(hand_.click("push button", row, MouseButton::Secondary));
    ASSERT_TRUE(shown("menu item", "Remover dos favoritos"));
    ASSERT_TRUE(hand_.click("menu item", "Copiar código"));

    // Settings: the light theme from its segment, five minutes from the drop-down.
    ASSERT_TRUE(hand_.click("push button", "Ajustes (Ctrl+,)"));
    ASSERT_TRUE(shown("radio button", "Automático", "checked"));
    const Pixel dark_bg = over(Palette::dark_palette().bg, Palette::dark_palette().bg);
    const std::optional<Pixel> dark = corner_colour(window, "dark", dark_bg);
    ASSERT_TRUE(dark);
    EXPECT_TRUE(near(*dark, dark_bg));
    ASSERT_TRUE(hand_.click("radio button", "Claro"));
    ASSERT_TRUE(shown("radio button", "Claro", "checked"));
    EXPECT_TRUE(comes_to_hold(data_dir / "settings.json", "\"theme\": \"Light\""));
    const Pixel light_bg = over(Palette::light_palette().bg, Palette::light_palette().bg);
    const std::optional<Pixel> light = corner_colour(window, "light", light_bg);
    ASSERT_TRUE(light);
    EXPECT_TRUE(near(*light, light_bg))
        << light->r << "," << light->g << "," << light->b;
    ASSERT_TRUE(hand_.click("push button", "re:^Bloquear após: "));
    ASSERT_TRUE(hand_.click("menu item", "5 minutos"));
    ASSERT_TRUE(shown("push button", "Bloquear após: 5 minutos"));
    EXPECT_TRUE(comes_to_hold(data_dir / "settings.json", "\"auto_lock_minutes\": 5,"));
    ASSERT_TRUE(hand_.click("push button", "Voltar (Esc)"));

    // Lock from the top bar, unlock with the password and the button.
    ASSERT_TRUE(hand_.click("push button", "Bloquear (Ctrl+L)"));
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    type(password);
    ASSERT_TRUE(hand_.click("push button", "Desbloquear"));
    ASSERT_TRUE(shown("push button", row));

    // Sign out from the settings and its confirmation.
    ASSERT_TRUE(hand_.click("push button", "Ajustes (Ctrl+,)"));
    ASSERT_TRUE(hand_.click("push button", "Sair…"));
    ASSERT_TRUE(hand_.click("push button", "Sair"));
    ASSERT_TRUE(shown("entry", "voce@exemplo.com"));
    eventually([&] { return !fs::exists(data_dir / "vault.json"); }, 5s, 50ms);
    EXPECT_FALSE(fs::exists(data_dir / "vault.json")) << "signing out removes the vault of this computer";

    window.stop();
    const bool said_opengl = read_text(errors).find("usando OpenGL") != std::string::npos;
    EXPECT_EQ(said_opengl, GetParam().falls_back) << read_text(errors);
}

INSTANTIATE_TEST_SUITE_P(Renderers, PointerEndToEnd,
                         ::testing::Values(Renderer{"Vulkan", std::nullopt, false},
                                           Renderer{"OpenGL", "/nonexistent.json", true}),
                         [](const ::testing::TestParamInfo<Renderer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenlow::test
