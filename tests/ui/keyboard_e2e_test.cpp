// The keyboard on the real window, signed in and unlocked with a seeded vault (tests/ui/codes_window_main.cpp),
// as a person uses it: real key events (xdotool) in the keyboard layouts people have (setxkbmap on the
// test's X server), what the window then shows (its accessibility tree, read by tests/support/atspi_driver.py,
// and its pixels) and what lands on the clipboard (xclip).
#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.hpp"
#include "support/atspi_session.hpp"
#include "support/test_time.hpp"
#include "ui/codes_window_seed.hpp"
#include "ui/theme.hpp"
#include "ui/x11_window.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The seeded entries in the list's order, with their seed index.
struct ListedEntry {
  const char* title;  // the start of the row's accessible name
  int seed;
};
const ListedEntry listed[] = {{"Banco Azul", 2}, {"Dropbox", 3},  {"GitHub", 0},
                              {"Google", 1},     {"Mastodon", 4}, {"Nuvem Cinza", 5}};

class KeyboardOnTheWindow : public ::testing::Test {
 protected:
  // Starts the window with `layout` (setxkbmap's arguments; empty: the X server's own) and gives it the
  // keyboard focus.
  void start(const std::string& layout = {}) {
    ASSERT_TRUE(session_.ready()) << "Xvfb, a session bus and at-spi-bus-launcher are needed";
    if (!layout.empty()) set_layout(layout);
    // Its settings write nothing outside the test (the autostart entry goes to the configuration home).
    window_ = ChildProcess({BRENLOW_CODES_WINDOW, "--entries", "6"},
                           session_.env({{"XDG_CONFIG_HOME", config_.path().string()}}));
    ASSERT_EQ(window_.read_line(60s), std::optional<std::string>("ready"));
    ASSERT_TRUE(shown("push button", "re:^Nuvem Cinza "));
    window_id_ = x_.find_window({.pid = window_.pid(), .wm_class = "app.brenlow.Brenlow", .shown = true}).value_or(0);
    ASSERT_NE(window_id_, 0u) << "the window is not on the screen";
    ASSERT_TRUE(x_.focus(window_id_)) << "the window took no keyboard";
  }

  // setxkbmap on the test's X server, checked.
  void set_layout(const std::string& layout) {
    run("setxkbmap " + layout);
    const std::string query = run("setxkbmap -query");
    ASSERT_NE(query.find("layout:"), std::string::npos) << query;
  }

  std::string run(const std::string& command) { return run_output("DISPLAY=" + session_.display() + " " + command); }
  void x(const std::string& args) { run("xdotool " + args); }
  // Real key events: xdotool's key names ("Tab", "ctrl+l", "Cyrillic_de").
  void keys(const std::string& names) { x("key --delay 90 " + names); }
  void type(const std::string& text) { x("type --delay 90 '" + text + "'"); }
  std::string clipboard() { return run("xclip -selection clipboard -o 2>/dev/null"); }

  DriverResult driver(const std::vector<std::string>& args) { return run_atspi_driver(session_, args); }
  // Waits until the tree holds a node of this role and name (with these states).
  [[nodiscard]] ::testing::AssertionResult shown(const std::string& role, const std::string& name,
                                                 const std::string& states = "") {
    std::vector<std::string> args = {"find", "--role", role, "--name", name, "--wait", "10"};
    if (!states.empty()) args.insert(args.end(), {"--states", states});
    if (driver(args).status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << " [" << states << "] not in\n" << tree_text();
  }
  // The tree as lines of role, name and states, for failure messages.
  std::string tree_text() {
    std::string text;
    for (const json& node : driver({"tree"}).value) {
      text += node.value("role", "") + " '" + node.value("name", "") + "'";
      for (const json& state : node["states"])
        if (state == "focused" || state == "checked" || state == "selected") text += " " + state.get<std::string>();
      text += "\n";
    }
    return text;
  }
  [[nodiscard]] ::testing::AssertionResult pressed(const std::string& role, const std::string& name) {
    const DriverResult done = driver({"action", "--role", role, "--name", name, "--wait", "10"});
    if (done.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << role << " " << name << ": " << done.value.dump();
  }
  // Waits until the entry's text reads `text`.
  [[nodiscard]] ::testing::AssertionResult text_is(const std::string& role, const std::string& name,
                                                   const std::string& text) {
    if (driver({"wait-text", "--role", role, "--name", name, "--text", text, "--wait", "10"}).status == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " reads "
                                         << driver({"get-text", "--role", role, "--name", name}).value.dump()
                                         << ", not " << text;
  }

  // Waits until the widget's checked state is `checked`.
  [[nodiscard]] ::testing::AssertionResult checked_becomes(const std::string& role, const std::string& name,
                                                           bool checked) {
    const bool became = eventually(
        [&] {
          for (const json& node : driver({"tree"}).value) {
            if (node["role"] != role || node["name"] != name) continue;
            const bool now = std::find(node["states"].begin(), node["states"].end(), "checked") != node["states"].end();
            if (now == checked) return true;
          }
          return false;
        },
        5s, 100ms);
    if (became) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " is not " << (checked ? "checked" : "unchecked") << "\n"
                                         << tree_text();
  }
  // Waits until the clipboard holds one of `codes`.
  [[nodiscard]] ::testing::AssertionResult clipboard_holds(const std::set<std::string>& codes) {
    std::string now;
    if (eventually([&] { return codes.contains(now = clipboard()); }, 5s, 100ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the clipboard holds '" << now << "'";
  }

  AtspiSession session_{"640x800x24"};
  X11Client x_{session_.display()};
  TempDir config_;
  ChildProcess window_;
  xcb_window_t window_id_ = 0;
};

// Enter and Space activate the widget that shows the keyboard focus, as in the desktop's toolkits: a
// button reached with Tab; a switch, a segment and a drop-down focused by a screen reader.
TEST_F(KeyboardOnTheWindow, EnterAndSpaceActivateTheFocusedButtonSwitchAndSegment) {
  start();
  keys("Tab Tab");  // the search field, then "Adicionar código"
  for (const char* key : {"Return", "space"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(shown("push button", "Adicionar código (Ctrl+N)", "focused"));
    keys(key);
    EXPECT_TRUE(shown("dialog", "Adicionar código"));
    keys("Escape");  // the sheet closes; the button keeps the focus
  }
  keys("ctrl+comma");
  struct Row {
    const char* key;
    const char* role;
    const char* name;
    bool checked;  // once activated
  };
  const Row rows[] = {
      {"Return", "check box", "Atualizações automáticas", true},
      {"space", "check box", "Atualizações automáticas", false},
      {"Return", "radio button", "Claro", true},
      {"space", "radio button", "Automático", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.key);
    ASSERT_EQ(driver({"focus", "--role", row.role, "--name", row.name, "--wait", "10"}).status, 0);
    ASSERT_TRUE(shown(row.role, row.name, "focused"));
    keys(row.key);
    EXPECT_TRUE(checked_becomes(row.role, row.name, row.checked));
  }
  // The drop-down, reached with Tab, opens its list.
  for (const char* key : {"Return", "space"}) {
    SCOPED_TRACE(std::string("drop-down ") + key);
    ASSERT_TRUE(press_until_focused(session_, [&] { keys("Tab"); }, "push button", "re:^Bloquear após: "));
    keys(key);
    EXPECT_TRUE(shown("menu", "Bloquear após"));
    keys("Escape");
  }
}

// A sheet's dimmed backdrop is a button for the keyboard and for screen readers as it is for the pointer:
// the sheet's last stop of the Tab key (so Shift+Tab reaches it first), shown focused to readers, closed
// by Enter or Space on it, or by a reader's press, without acting on anything in the sheet.
TEST_F(KeyboardOnTheWindow, ASheetsBackdropIsAButtonThatTheKeyboardAndAReaderPressToCloseTheSheet) {
  start();
  const std::string backdrop = "Fechar painel";
  struct Row {
    const char* name;
    const char* title;            // of the sheet's dialog
    std::function<void()> open;
    const char* reach;            // the key pressed until the backdrop shows the focus; none: a reader presses it
    const char* key;              // then pressed on it
    const char* after;            // a button shown once the sheet closed
  };
  const Row rows[] = {
      {"add sheet: Tab round to it, Enter", "Adicionar código", [&] { keys("ctrl+n"); }, "Tab", "Return",
       "Adicionar código (Ctrl+N)"},
      {"add sheet: Shift+Tab to it, Space", "Adicionar código", [&] { keys("ctrl+n"); }, "shift+Tab", "space",
       "Adicionar código (Ctrl+N)"},
      {"add sheet: a reader presses it", "Adicionar código", [&] { keys("ctrl+n"); }, nullptr, nullptr,
       "Adicionar código (Ctrl+N)"},
      {"sign-out confirmation: Tab to it, Space", "Sair desta conta?",
       [&] {
         keys("ctrl+comma");
         ASSERT_TRUE(pressed("push button", "Sair…"));
       },
       "Tab", "space", "Sair…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.open();
    ASSERT_TRUE(shown("dialog", row.title));
    ASSERT_TRUE(shown("push button", backdrop, "showing,enabled,focusable"));
    if (row.reach != nullptr) {
      ASSERT_TRUE(press_until_focused(session_, [&] { keys(row.reach); }, "push button", backdrop));
      keys(row.key);
    } else {
      ASSERT_TRUE(pressed("push button", backdrop));
    }
    EXPECT_EQ(driver({"gone", "--role", "dialog", "--name", row.title, "--wait", "10"}).status, 0) << tree_text();
    EXPECT_EQ(driver({"gone", "--role", "push button", "--name", backdrop, "--wait", "10"}).status, 0);
    EXPECT_TRUE(shown("push button", row.after)) << "the screen under the sheet, which acted on nothing";
  }
  keys("Escape");  // the settings
  EXPECT_TRUE(shown("push button", "re:^Nuvem Cinza ")) << "still signed in, with every entry";
}

// Enter (or the keypad's Enter) on a row reached with Tab copies that row's code, not the selected row's;
// Tab then shows the focus on the next row.
TEST_F(KeyboardOnTheWindow, EnterOnARowReachedWithTabCopiesThatRowsCode) {
  start();
  keys("Down");  // selects the first row
  ASSERT_TRUE(shown("push button", "re:^Banco Azul ", "selected"));
  // Tab through the top bar and the rows to the third row.
  ASSERT_TRUE(press_until_focused(session_, [&] { keys("Tab"); }, "push button", "re:^GitHub \\(ana@exemplo\\.com\\):"));
  keys("Return");
  EXPECT_TRUE(clipboard_holds(seeded_codes_around_now(0))) << "the code of the focused row, not the selected one";
  EXPECT_TRUE(shown("push button", "re:^GitHub ", "selected"));
  keys("Tab");
  EXPECT_TRUE(shown("push button", "re:^Google ", "focused"));
  // The keypad's Enter alike.
  keys("KP_Enter");
  EXPECT_TRUE(clipboard_holds(seeded_codes_around_now(1)));
  EXPECT_TRUE(shown("push button", "re:^Google ", "selected"));
}

// After "Gerar novo kit" is confirmed from the keyboard, the recovery-kit screen answers Tab and Space at
// once: Tab reaches "Copiar", Space copies the new key.
TEST_F(KeyboardOnTheWindow, TabAndSpaceWorkOnTheNewKitScreenConfirmedFromTheKeyboard) {
  start();
  keys("ctrl+comma");
  ASSERT_TRUE(shown("push button", "Voltar (Esc)"));
  ASSERT_TRUE(press_until_focused(session_, [&] { keys("Tab"); }, "push button", "Gerar novo kit…"));
  keys("space");
  ASSERT_TRUE(shown("push button", "Cancelar", "focused"));
  keys("Tab");
  ASSERT_TRUE(shown("push button", "Gerar novo kit", "focused"));
  keys("space");
  ASSERT_TRUE(shown("check box", "Guardei minha chave num lugar seguro"));
  keys("Tab");
  EXPECT_TRUE(shown("push button", "re:Copiar$", "focused"));
  keys("space");
  std::string copied;
  eventually([&] { return !(copied = clipboard()).empty(); }, 5s, 100ms);
  EXPECT_TRUE(std::regex_match(copied, std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << copied;
}

// In the manual form Tab goes from "Conta" to the secret's field and only then to its eye button, so a
// secret typed after Tab lands in the field (and its spaces do not flip the eye).
TEST_F(KeyboardOnTheWindow, ManualEntryTabsFromTheAccountToTheSecretThenToItsEye) {
  start();
  keys("ctrl+n");
  ASSERT_TRUE(pressed("radio button", "Digitar"));
  ASSERT_TRUE(shown("entry", "GitHub", "focused"));
  type("Acme");
  keys("Tab");
  type("ana");
  keys("Tab");
  ASSERT_TRUE(shown("password text", "QWEP RT4K HJ6V NB2L", "focused"));
  type("JBSW Y3DP");
  keys("Tab");
  EXPECT_TRUE(shown("push button", "Mostrar segredo", "focused"));
  keys("space");
  ASSERT_TRUE(shown("push button", "Ocultar segredo"));
  EXPECT_TRUE(text_is("entry", "QWEP RT4K HJ6V NB2L", "JBSW Y3DP"));
}

// "Limpar busca" is a stop of the Tab key after the field, which Space clicks; a screen reader's click
// while the field is being edited empties it for good (the next letter starts a new search).
TEST_F(KeyboardOnTheWindow, ClearSearchIsATabStopAndWorksFromAReaderWhileTheFieldIsEdited) {
  start();
  type("goo");
  ASSERT_TRUE(shown("entry", "Buscar códigos", "focused"));
  ASSERT_TRUE(pressed("push button", "Limpar busca"));
  ASSERT_TRUE(text_is("entry", "Buscar códigos", ""));
  type("d");
  EXPECT_TRUE(text_is("entry", "Buscar códigos", "d"));
  EXPECT_TRUE(shown("push button", "re:^Dropbox:"));

  keys("Tab");
  ASSERT_TRUE(shown("push button", "Limpar busca", "focused"));
  keys("space");
  EXPECT_TRUE(text_is("entry", "Buscar códigos", ""));
  EXPECT_TRUE(shown("push button", "re:^Nuvem Cinza "));
  EXPECT_TRUE(shown("entry", "Buscar códigos", "focused")) << "the field takes the keyboard back";
}

// The accent rings in a row of pixels: runs of pixels whose colour leans to the accent's orange.
int accent_runs(const unsigned char* rgb, int width, int y, int from, int to) {
  int runs = 0;
  bool in_run = false;
  for (int px = from; px < to && px < width; ++px) {
    const unsigned char* p = rgb + (static_cast<std::size_t>(y) * width + px) * 3;
    const bool accent = p[0] > 100 && p[0] - p[2] > 60;
    if (accent && !in_run) ++runs;
    in_run = accent;
  }
  return runs;
}

// The search field reached with Tab shows one focus ring: its box's outline, no second one inside it.
TEST_F(KeyboardOnTheWindow, TheSearchFieldShowsOneFocusRing) {
  start();
  keys("Tab Tab");  // the field, then "Adicionar código": the keyboard's focus shows
  keys("shift+Tab");
  ASSERT_TRUE(shown("entry", "Buscar códigos", "focused"));
  const std::string path = (config_.path() / "search-ring.png").string();
  // Across the box's middle, from the window's edge to the start of the hint text: the box's outline only,
  // once the frame after the focus change is drawn.
  int runs = -1;
  eventually([&] {
    run("import -window " + std::to_string(window_id_) + " " + path);
    int width = 0, height = 0, channels = 0;
    unsigned char* rgb = stbi_load(path.c_str(), &width, &height, &channels, 3);
    if (rgb == nullptr) return false;
    runs = accent_runs(rgb, width, 28, 0, 48);
    stbi_image_free(rgb);
    return runs == 1;
  });
  EXPECT_EQ(runs, 1);
}

// With a layout that types no Latin letters (Russian, Greek) the window's shortcuts act on the key that
// types l, n, f and ',' in the Latin layout beside it (without one, on the keys at those places on a US
// keyboard); with Latin layouts (AZERTY, Dvorak) they still follow the key's symbol.
TEST_F(KeyboardOnTheWindow, ShortcutsFollowTheLatinLayoutOfTheKey) {
  start();
  struct Row {
    const char* layout;
    const char *l, *comma, *n, *f;  // the keys' names in that layout
  };
  const Row rows[] = {
      {"-layout ru,us", "Cyrillic_de", "Cyrillic_be", "Cyrillic_te", "Cyrillic_a"},
      {"-layout gr,us", "Greek_lamda", "comma", "Greek_nu", "Greek_phi"},
      {"-layout ru", "Cyrillic_de", "Cyrillic_be", "Cyrillic_te", "Cyrillic_a"},  // no Latin layout: US places
      {"-layout fr", "l", "comma", "n", "f"},
      {"-layout us -variant dvorak", "l", "comma", "n", "f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    set_layout(row.layout);
    keys(std::string("ctrl+") + row.f);
    EXPECT_TRUE(shown("entry", "Buscar códigos", "focused"));
    keys("Escape");
    keys(std::string("ctrl+") + row.n);
    EXPECT_TRUE(shown("dialog", "Adicionar código"));
    keys("Escape");
    keys(std::string("ctrl+") + row.comma);
    EXPECT_TRUE(shown("push button", "Voltar (Esc)"));
    keys(std::string("ctrl+") + row.comma);
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
    keys(std::string("ctrl+") + row.l);
    EXPECT_TRUE(shown("password text", "Senha mestra"));
    // Unlocked again, the password typed in a US layout.
    set_layout("-layout us");
    ASSERT_TRUE(shown("password text", "Senha mestra", "focused"));
    type("senha mestra longa");
    keys("Return");
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));
  }
}

// The text fields' own shortcuts follow the key's symbol too: on AZERTY Ctrl+A (the key that types a)
// selects all and Ctrl+Q does not; on Dvorak Ctrl+V (the key that types v) pastes; with a Russian layout
// active, the keys that type a and v in the Latin layout beside it do.
TEST_F(KeyboardOnTheWindow, TextFieldShortcutsFollowTheKeysSymbol) {
  start();
  ChildProcess owner({"xclip", "-selection", "clipboard", "-quiet"},
                     session_.env(), std::string("goo"));  // offers "goo" until stopped
  ASSERT_TRUE(eventually([&] { return clipboard() == "goo"; })) << "the clipboard is owned";
  struct Row {
    const char* layout;
    const char* select_all;
    const char* other;  // a key at the US place of an editing shortcut's letter, which is not that letter here
    const char* paste;
  };
  const Row rows[] = {
      {"-layout fr", "ctrl+a", "ctrl+q", "ctrl+v"},               // q is at a's place
      {"-layout us -variant dvorak", "ctrl+a", "ctrl+semicolon", "ctrl+v"},  // ; is at z's place
      {"-layout ru,us", "ctrl+Cyrillic_ef", "ctrl+Cyrillic_shorti", "ctrl+Cyrillic_em"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    set_layout(row.layout);
    ASSERT_EQ(driver({"focus", "--role", "entry", "--name", "Buscar códigos", "--wait", "10"}).status, 0);
    ASSERT_TRUE(shown("entry", "Buscar códigos", "focused"));
    keys(row.paste);
    EXPECT_TRUE(text_is("entry", "Buscar códigos", "goo"));
    keys(row.other);
    keys("BackSpace");
    EXPECT_TRUE(text_is("entry", "Buscar códigos", "go"));
    keys(row.select_all);
    keys("BackSpace");
    EXPECT_TRUE(text_is("entry", "Buscar códigos", ""));
    keys("Escape");
  }
}

}  // namespace
}  // namespace brenlow::test
