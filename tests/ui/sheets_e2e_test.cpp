// The code sheets in the real program on a private desktop, driven like a person (the accessibility
// tree, real keys and pointer clicks): add an entry by link, copy its code, lock and unlock, import a
// ten-entry export and leave one out, rename one, delete one; a second computer of the account then
// shows the same entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base32.hpp"
#include "core/import/proto_builder.hpp"  // tests/core
#include "core/otp.hpp"
#include "ui/pointer_hand.hpp"
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string email = "bia@example.com";
const std::string password = "cavalo correto bateria grampo";
const std::string link_field = "Link otpauth:// ou de exportação do Google Authenticator";

class SheetsEndToEnd : public ProgramDesktop {
protected:
    std::string clipboard() { return run_output("DISPLAY=" + session_.display() + " xclip -o -selection clipboard 2>/dev/null"); }

    // The codes of a base32 secret valid now and in the previous period (a copy near a period's end).
    static std::set<std::string> codes_now(const std::string& secret_base32) {
        const auto secret = base32_decode_lenient(secret_base32);
        std::set<std::string> codes;
        const std::int64_t now = std::time(nullptr);
        for (std::int64_t t : {now - 30, now}) {
            if (auto code = totp_code(secret->span(), OtpAlgorithm::SHA1, 6, 30, t)) codes.insert(*code);
        }
        return codes;
    }

    // The titles of the listed codes ("Serviço 1 (bia)"), in the list's order.
    std::vector<std::string> row_titles() {
        std::vector<std::string> titles;
        const DriverResult tree = run_atspi_driver(session_, {"tree", "--wait", "10"});
        if (!tree.value.is_array()) return titles;
        for (const json& node : tree.value) {
            const std::string name = node["name"];
            if (node["role"] != "push button" || !name.ends_with(". Clique para copiar.")) continue;
            titles.push_back(name.substr(0, name.find(':')));
        }
        return titles;
    }

    // Waits until the list shows exactly these titles.
    [[nodiscard]] ::testing::AssertionResult rows_are(const std::vector<std::string>& titles) {
        std::vector<std::string> got;
        if (eventually([&] { return (got = row_titles()) == titles; }, 30s, 200ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "rows: " << json(got).dump();
    }

    // A secondary click on a row opens its menu; then the menu item is chosen.
    void row_menu(const std::string& row, const std::string& item) {
        const DriverResult where = run_atspi_driver(session_, {"extents", "--role", "push button", "--name", row, "--wait", "10"});
        ASSERT_EQ(where.status, 0) << where.value.dump();
        const json screen = where.value["screen"];
        const int x = screen[0].get<int>() + screen[2].get<int>() / 2;
        const int y = screen[1].get<int>() + screen[3].get<int>() / 2;
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        xdotool({"click", "3"});
        ASSERT_TRUE(pressed("menu item", item));
    }

    // The clipboard offered by another program (xclip, stopped with the returned process), once it holds
    // `text`.
    [[nodiscard]] ChildProcess offer_on_clipboard(const std::string& text) {
        const fs::path file = dir_.path() / "clipboard.txt";
        std::ofstream(file, std::ios::binary) << text;
        ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()}, session_.env());
        eventually([&] { return clipboard().substr(0, 40) == text.substr(0, 40); }, 5s, 50ms);
        return owner;
    }

    // Waits until the backend holds `count` events of the account (everything was pushed).
    [[nodiscard]] ::testing::AssertionResult pushed(std::size_t count) {
        const std::string user = backend_.create_user(email).user_id;
        std::size_t rows = 0;
        if (eventually([&] { return (rows = backend_.events(user)["rows"].size()) == count; }, 30s, 200ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << rows << " events on the backend";
    }
};

TEST_F(SheetsEndToEnd, AddCopyLockImportRenameDeleteThenASecondComputerShowsTheSameEntries) {
    std::vector<std::string> titles;
    {
        ChildProcess window = start_program(dir_.path() / "first");
        ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
        ASSERT_TRUE(shown("password text", "Senha mestra (mín. 10 caracteres)", "focused"));
        type(password);
        key("Tab");
        type(password);
        key("Return");
        ASSERT_TRUE(pressed("check box", "Guardei minha chave num lugar seguro"));
        ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro", "checked"));
        ASSERT_TRUE(pressed("push button", "Continuar"));
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

        // One entry by link, typed into the link field, confirmed.
        focus_window(window);
        key("ctrl+n");
        ASSERT_TRUE(pressed("radio button", "Colar link"));
        ASSERT_TRUE(shown("entry", link_field, "focused"));
        type("otpauth://totp/Acme:bia?secret=JBSWY3DPEHPK3PXP&issuer=Acme");
        ASSERT_TRUE(pressed("push button", "Continuar"));
        ASSERT_TRUE(shown("push button", "Voltar"));
        ASSERT_TRUE(pressed("push button", "Adicionar"));
        ASSERT_TRUE(shown("push button", "re:^Acme \\(bia\\): "));

        // Its code copied: the clipboard holds the code of now (or of the period that just ended).
        ASSERT_TRUE(pressed("push button", "re:^Acme \\(bia\\): "));
        std::string copied;
        eventually([&] { return !(copied = clipboard()).empty(); }, 10s, 100ms);
        EXPECT_TRUE(codes_now("JBSWY3DPEHPK3PXP").contains(copied)) << copied;

        // Ctrl+L locks and takes the code off the clipboard; the password unlocks.
        focus_window(window);
        key("ctrl+l");
        ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
        std::string after_lock = copied;
        eventually([&] { return (after_lock = clipboard()).empty(); }, 5s, 100ms);
        EXPECT_EQ(after_lock, "");
        type(password);
        key("Return");
        ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

        // A ten-entry export pasted as a link; one left out in the review.
        std::string payload;
        for (int i = 1; i <= 10; ++i) {
            payload += entry_field(Entry{.secret = "secret-of-entry-" + std::to_string(i),
                                         .name = "bia",
                                         .issuer = "Serviço " + std::to_string(i)});
        }
        payload += batch_fields(1, 0);
        focus_window(window);
        key("ctrl+n");
        ASSERT_TRUE(pressed("radio button", "Colar link"));
        ASSERT_TRUE(shown("entry", link_field));
        ASSERT_EQ(run_atspi_driver(session_, {"set-text", "--role", "entry", "--name", link_field, "--text",
                                              export_link(payload)})
                      .status,
                  0);
        ASSERT_TRUE(pressed("push button", "Continuar"));
        ASSERT_TRUE(shown("push button", "Importar 10 códigos"));
        ASSERT_TRUE(pressed("check box", "Importar Serviço 4"));
        ASSERT_TRUE(shown("push button", "Importar 9 códigos"));
        ASSERT_TRUE(pressed("push button", "Importar 9 códigos"));
        ASSERT_TRUE(shown("push button", "re:^Serviço 9 \\(bia\\): "));

        // One renamed through its row's menu, one deleted.
        ASSERT_NO_FATAL_FAILURE(row_menu("re:^Serviço 1 \\(bia\\): ", "Editar…"));
        ASSERT_TRUE(shown("entry", "Serviço"));
        ASSERT_EQ(run_atspi_driver(session_, {"set-text", "--role", "entry", "--name", "Serviço", "--text", "Banco Um"}).status,
                  0);
        ASSERT_TRUE(pressed("push button", "Salvar"));
        ASSERT_TRUE(shown("push button", "re:^Banco Um \\(bia\\): "));
        ASSERT_NO_FATAL_FAILURE(row_menu("re:^Serviço 2 \\(bia\\): ", "Apagar…"));
        ASSERT_TRUE(shown("label", "re:^“Serviço 2 \\(bia\\)” sai do cofre"));
        ASSERT_TRUE(pressed("push button", "Apagar"));

        const std::vector<std::string> expected = {"Acme (bia)",         "Banco Um (bia)",     "Serviço 3 (bia)",
                                                   "Serviço 5 (bia)",    "Serviço 6 (bia)",    "Serviço 7 (bia)",
                                                   "Serviço 8 (bia)",    "Serviço 9 (bia)",    "Serviço 10 (bia)"};
        ASSERT_TRUE(rows_are(expected));
        titles = expected;
        // 1 added, 9 imported, 1 renamed, 1 deleted.
        ASSERT_TRUE(pushed(12));
    }

    // A second computer of the account: signed in and unlocked, its sync shows the same nine entries.
    ChildProcess second = start_program(dir_.path() / "second");
    ASSERT_NO_FATAL_FAILURE(sign_in(second, email, 1));
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    type(password);
    key("Return");
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    EXPECT_TRUE(rows_are(titles));
}

// An export of more codes than an import takes is refused with its reason; one of 10,000 opens a review that
// draws only the rows in view and tells screen readers how many it holds, and real keys reach rows below
// the view.
TEST_F(SheetsEndToEnd, AHugeExportIsRefusedAndALongReviewReachesItsRowsByKeyboard) {
    const auto numbered_export = [](int count) { return export_link(numbered_entries(1, count) + batch_fields(1, 0)); };
    WindowManager window_manager(session_);
    ASSERT_TRUE(window_manager.ready());
    ChildProcess window = start_program(dir_.path() / "data");
    ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
    ASSERT_NO_FATAL_FAILURE(create_password(password));
    ASSERT_NO_FATAL_FAILURE(confirm_kit_saved());
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

    // 10,001 codes pasted with Ctrl+V: refused, and the sheet says why.
    {
        ChildProcess owner = offer_on_clipboard(numbered_export(10001));
        focus_window(window);
        key("ctrl+n");
        ASSERT_TRUE(shown("push button", "Ler da tela"));
        key("ctrl+v");
        ASSERT_TRUE(shown("label", "Mais de 10.000 códigos de uma vez; importe em partes."));
    }

    // 10,000 codes: the review lists them all for screen readers, drawing only the rows in view.
    ChildProcess owner = offer_on_clipboard(numbered_export(10000));
    focus_window(window);
    key("ctrl+v");
    ASSERT_TRUE(shown("push button", "Importar 10000 códigos"));
    const DriverResult list = run_atspi_driver(session_, {"find", "--role", "list", "--name", "Códigos lidos"});
    ASSERT_EQ(list.status, 0) << list.value.dump();
    EXPECT_EQ(list.value.value("rows", 0), 10000);
    const DriverResult tree = run_atspi_driver(session_, {"tree"});
    int rows_drawn = 0;
    for (const json& node : tree.value)
        if (node["role"] == "check box" && node["name"].get<std::string>().starts_with("Importar n")) ++rows_drawn;
    EXPECT_LT(rows_drawn, 20);
    const DriverResult first = run_atspi_driver(session_, {"find", "--role", "check box", "--name", "Importar n1"});
    EXPECT_EQ(first.value.value("attributes", json::object()), (json{{"posinset", "1"}, {"setsize", "10000"}}));

    // Tab from the sheet's close button walks into the rows; the twelfth lies below the view and scrolls in,
    // and Space turns it off.
    focus_window(window);
    ASSERT_TRUE(press_until_focused(session_, [&] { key("Tab"); }, "check box", "Importar n12"));
    ASSERT_TRUE(shown("check box", "Importar n12", "focused,showing"));
    const DriverResult twelfth = run_atspi_driver(session_, {"find", "--role", "check box", "--name", "Importar n12"});
    EXPECT_EQ(twelfth.value.value("attributes", json::object()).value("posinset", ""), "12");
    key("space");
    ASSERT_TRUE(shown("push button", "Importar 9999 códigos"));

    // Escape closes the sheet at once.
    key("Escape");
    ASSERT_TRUE(gone("push button", "Importar 9999 códigos"));
}

}  // namespace
}  // namespace brenlow::test
