// The codes screen as a screen reader meets it: the real window, signed in and unlocked with a seeded
// vault (tests/ui/codes_window_main.cpp), read and driven over AT-SPI by tests/support/atspi_driver.py,
// with the clipboard read by xclip and keys typed by xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/atspi_session.hpp"
#include "ui/x11_window.hpp"
#include "ui/codes_window_seed.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CodesScreenAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb, a session bus and at-spi-bus-launcher are needed";
    window_ = ChildProcess({BRENLOW_CODES_WINDOW, "--entries", "5"}, session_.env());
    ASSERT_EQ(window_.read_line(60s), std::optional<std::string>("ready"));
    const std::optional<xcb_window_t> found = x_.find_window({.pid = window_.pid(), .shown = true});
    ASSERT_TRUE(found) << "the harness's window";
    window_id_ = *found;
    // The seeded rows reach the tree with the next frame.
    ASSERT_EQ(driver({"find", "--role", "push button", "--name", "re:^Mastodon ", "--wait", "10"}).status, 0);
  }

  DriverResult driver(const std::vector<std::string>& args) { return run_atspi_driver(session_, args); }

  json tree() {
    DriverResult r = driver({"tree"});
    EXPECT_EQ(r.status, 0) << r.value.dump();
    return r.value.is_array() ? r.value : json::array();
  }

  std::vector<std::string> row_names() {
    std::vector<std::string> names;
    for (const json& row : tree())
      if (row["role"] == "push button" && std::string(row["name"]).ends_with(". Clique para copiar."))
        names.push_back(row["name"]);
    return names;
  }

  // Waits until the list shows exactly these rows (by the title at the start of each name).
  bool wait_rows(const std::vector<std::string>& titles) {
    std::vector<std::string> got;
    const bool shown = eventually([&] {
      got.clear();
      for (const std::string& name : row_names()) got.push_back(name.substr(0, name.find(':')));
      return got == titles;
    }, 5s, 100ms);
    if (shown) return true;
    ADD_FAILURE() << "rows: " << json(got).dump();
    return false;
  }

  static std::string spoken(const std::string& code) { return code.substr(0, 3) + " " + code.substr(3); }

  static bool has(const json& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  // Waits until the tree holds a node of this role and name.
  [[nodiscard]] ::testing::AssertionResult shown(const std::string& role, const std::string& name) {
    const DriverResult found = driver({"find", "--role", role, "--name", name, "--wait", "10"});
    if (found.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << " not in\n" << tree().dump(1);
  }
  [[nodiscard]] ::testing::AssertionResult pressed(const std::string& role, const std::string& name) {
    const DriverResult done = driver({"action", "--role", role, "--name", name, "--wait", "10"});
    if (done.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << ": " << done.value.dump();
  }
  // Real keys to the window.
  void keys(const std::string& names) {
    ASSERT_TRUE(x_.focus(window_id_));
    run_output("DISPLAY=" + session_.display() + " xdotool key --delay 60 " + names);
  }

  AtspiSession session_;
  ChildProcess window_;
  X11Client x_{session_.display()};
  xcb_window_t window_id_ = 0;
};

TEST_F(CodesScreenAccessibility, TreeReadsLikeTheScreen) {
  struct Row {
    const char* role;
    std::string name;  // exact, or a pattern for a row ("{code}" stands for the entry's code)
    int seed = -1;     // the seeded entry whose code the name carries
    std::vector<std::string> states;
  };
  const std::vector<Row> rows = {
      {"application", "Brenlow", -1, {}},
      {"frame", "Brenlow", -1, {"showing"}},
      {"entry", "Buscar códigos", -1, {"editable", "focusable", "showing"}},
      {"push button", "Adicionar código (Ctrl+N)", -1, {"enabled", "focusable", "showing"}},
      {"push button", "Ajustes (Ctrl+,)", -1, {"enabled", "focusable", "showing"}},
      {"push button", "Bloquear (Ctrl+L)", -1, {"enabled", "focusable", "showing"}},
      {"label", "Sincronizado", -1, {"showing"}},
      {"label", "5 códigos", -1, {"showing"}},
      {"list", "Códigos", -1, {"showing"}},
      {"push button", "Banco Azul (ana): {code}. Clique para copiar.", 2, {"enabled", "focusable", "showing"}},
      {"push button", "Dropbox: {code}. Clique para copiar.", 3, {"enabled", "focusable", "showing"}},
      {"push button", "GitHub (ana@exemplo.com): {code}. Clique para copiar.", 0, {"enabled", "showing"}},
      {"push button", "Google (ana.souza@exemplo.com): {code}. Clique para copiar.", 1, {"enabled", "showing"}},
      {"push button", "Mastodon (@ana@social.exemplo): {code}. Clique para copiar.", 4, {"enabled", "showing"}},
  };
  // The worker's sync round after opening the vault may still show "Sincronizando…" for a moment.
  ASSERT_TRUE(shown("label", "Sincronizado"));
  const json table = tree();
  ASSERT_EQ(table.size(), rows.size()) << table.dump(1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    const json& got = table[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got["role"], want.role);
    if (want.seed < 0) {
      EXPECT_EQ(got["name"], want.name);
    } else {
      bool matched = false;
      for (const std::string& code : seeded_codes_around_now(want.seed)) {
        std::string name = want.name;
        name.replace(name.find("{code}"), 6, spoken(code));
        matched = matched || got["name"] == name;
      }
      EXPECT_TRUE(matched) << got["name"];
      EXPECT_TRUE(has(got["interfaces"], "Action"));
      EXPECT_FALSE(has(got["states"], "selected"));
    }
    for (const std::string& s : want.states) EXPECT_TRUE(has(got["states"], s)) << s;
  }
}

TEST_F(CodesScreenAccessibility, RowActionCopiesItsCodeAndAnnouncesIt) {
  AtspiListener listener(session_, "announcement", 20s);
  ASSERT_TRUE(listener.ready());
  const DriverResult done = driver({"action", "--role", "push button", "--name", "re:^GitHub "});
  ASSERT_EQ(done.status, 0) << done.value.dump();
  const json toast = listener.wait_for([](const json& e) { return e.value("kind", "") == "announcement"; }, 10s);
  ASSERT_FALSE(toast.is_null());
  EXPECT_EQ(toast["text"], "Código copiado. Ele sai da área de transferência em 30 s.");
  const std::string clipboard = run_output("DISPLAY=" + session_.display() + " xclip -o -selection clipboard");
  EXPECT_TRUE(seeded_codes_around_now(0).contains(clipboard)) << clipboard;
  // The copied row is the selected one now.
  EXPECT_EQ(driver({"find", "--role", "push button", "--name", "re:^GitHub ", "--states", "selected", "--wait", "5"}).status,
            0);
}

TEST_F(CodesScreenAccessibility, SearchFieldTakesTextFromTheReaderAndFromTheKeyboard) {
  // Text set by the screen reader filters the list.
  EXPECT_EQ(driver({"set-text", "--role", "entry", "--name", "Buscar códigos", "--text", "azul"}).status, 0);
  EXPECT_TRUE(wait_rows({"Banco Azul (ana)"}));
  // With a search, the field's clear button shows; clicking it brings every row back.
  EXPECT_EQ(driver({"action", "--role", "push button", "--name", "Limpar busca", "--wait", "5"}).status, 0);
  EXPECT_TRUE(wait_rows({"Banco Azul (ana)", "Dropbox", "GitHub (ana@exemplo.com)", "Google (ana.souza@exemplo.com)",
                         "Mastodon (@ana@social.exemplo)"}));

  // The reader moves the focus into the field, and typed keys land there.
  EXPECT_EQ(driver({"focus", "--role", "entry", "--name", "Buscar códigos"}).status, 0);
  EXPECT_EQ(driver({"find", "--role", "entry", "--name", "Buscar códigos", "--states", "focused", "--wait", "5"}).status,
            0);
  ASSERT_TRUE(x_.focus(window_id_));
  run_output("DISPLAY=" + session_.display() + " xdotool type --delay 40 goo");
  EXPECT_TRUE(wait_rows({"Google (ana.souza@exemplo.com)"}));
  EXPECT_EQ(driver({"wait-text", "--role", "entry", "--name", "Buscar códigos", "--text", "goo", "--wait", "5"}).status,
            0);
}

// A screen reader names each sheet by the title it shows and each field by its label, and reads the
// delete confirmation's instruction.
TEST_F(CodesScreenAccessibility, SheetsAreNamedByTheirTitlesAndFieldsByTheirLabels) {
  const std::string link_field = "Link otpauth:// ou de exportação do Google Authenticator";
  const std::string link = "otpauth://totp/Acme:bia?secret=JBSWY3DPEHPK3PXP&issuer=Acme";
  const std::string second_link = "otpauth://totp/Beta:bia?secret=KRSXG5CTMVRXEZLU&issuer=Beta";
  struct Row {
    const char* title;
    std::string links;
  };
  for (const Row& row : {Row{"Confirmar código", link}, Row{"Importar códigos", link + "\n" + second_link}}) {
    SCOPED_TRACE(row.title);
    keys("ctrl+n");
    ASSERT_TRUE(shown("dialog", "Adicionar código"));
    ASSERT_TRUE(pressed("radio button", "Colar link"));
    ASSERT_EQ(driver({"set-text", "--role", "entry", "--name", link_field, "--text", row.links, "--wait", "10"}).status, 0);
    ASSERT_TRUE(pressed("push button", "Continuar"));
    EXPECT_TRUE(shown("dialog", row.title));
    keys("Escape");
    ASSERT_EQ(driver({"find", "--role", "push button", "--name", "Bloquear (Ctrl+L)", "--states", "showing", "--wait",
                      "10"})
                  .status,
              0);
  }

  // The edit sheet, through the row's menu.
  keys("g o o Down Menu Down Down Return");
  ASSERT_TRUE(shown("dialog", "Editar código"));
  for (const char* label : {"Serviço", "Conta", "Sites"}) EXPECT_TRUE(shown("entry", label)) << label;
  keys("Escape Escape");

  // The account's deletion, from the settings.
  keys("ctrl+comma");
  ASSERT_TRUE(pressed("push button", "Excluir conta…"));
  EXPECT_TRUE(shown("label", "Digite EXCLUIR para confirmar."));
}

}  // namespace
}  // namespace brenlow::test
