// The accessibility tree of a small window as a screen reader sees it over AT-SPI: roles, names and
// states of every widget, requests carried out by the next frame, announcements, removed widgets, and
// no events while nothing changes. The window is tests/ui/a11y_window_main.cpp; the client is
// tests/support/atspi_driver.py on a private desktop.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/atspi_session.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string window_program = std::string(BRENLOW_BINARY_DIR) + "/tests/ui/brenlow_a11y_window";

class AccessibleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb, a session bus and at-spi-bus-launcher are needed";
    window_ = ChildProcess({window_program}, session_.env());
    ASSERT_EQ(window_.read_line(20s), std::optional<std::string>("ready"));
  }

  DriverResult driver(const std::vector<std::string>& args) { return run_atspi_driver(session_, args); }

  json tree() {
    DriverResult r = driver({"tree"});
    EXPECT_EQ(r.status, 0) << r.value.dump();
    return r.value.is_array() ? r.value : json::array();
  }

  // Waits until a node of this role and name has these states; false when it did not within 5 s.
  bool wait_states(const std::string& role, const std::string& name, const std::string& states) {
    return driver({"find", "--role", role, "--name", name, "--states", states, "--wait", "5"}).status == 0;
  }

  static const json* find_row(const json& rows, const std::string& role, const std::string& name) {
    for (const json& row : rows)
      if (row["role"] == role && row["name"] == name) return &row;
    return nullptr;
  }

  static bool has(const json& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  AtspiSession session_;
  ChildProcess window_;
};

TEST(AtspiSessionTest, TheRegistryRunsOnceTheSessionIsReady) {
  AtspiSession session;
  ASSERT_TRUE(session.ready());
  // One query, no waiting: what a driver's first call finds.
  GVariant* address = call_on_bus(session.bus().address(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  ASSERT_NE(address, nullptr);
  const gchar* text = nullptr;
  g_variant_get(address, "(&s)", &text);
  const std::string a11y_bus = text;
  g_variant_unref(address);
  GVariant* reply = call_on_bus(a11y_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"), G_VARIANT_TYPE("(b)"));
  ASSERT_NE(reply, nullptr);
  gboolean running = FALSE;
  g_variant_get(reply, "(b)", &running);
  g_variant_unref(reply);
  EXPECT_TRUE(running) << "the accessibility registry runs before anyone asked for it";
}

TEST_F(AccessibleWindowTest, TreeShowsEveryWidgetWithRoleNameAndStates) {
  struct Row {
    const char* role;
    const char* name;
    int depth;
    std::vector<std::string> states;   // all present
    std::vector<std::string> absent;   // none present
    std::vector<std::string> interfaces;
    std::vector<std::string> no_interfaces;
  };
  const std::vector<Row> rows = {
      {"application", "Brenlow", 0, {}, {}, {}, {}},
      {"frame", "Brenlow", 1, {"showing", "visible", "enabled"}, {}, {"Component"}, {}},
      {"push button", "Contar", 2, {"enabled", "focusable", "showing"}, {}, {"Action", "Component"}, {"Text"}},
      {"label", "Contagem: 0", 2, {"showing"}, {}, {}, {"Action"}},
      {"entry", "Nome", 2, {"editable", "enabled", "single line"}, {}, {"Text", "EditableText"}, {"Action"}},
      {"password text", "Senha", 2, {"editable", "enabled"}, {}, {}, {"Text", "EditableText"}},
      {"check box", "Avisos", 2, {"checkable", "enabled"}, {"checked"}, {"Action"}, {}},
      {"list", "Contas", 2, {"showing"}, {}, {}, {}},
      {"list item", "Conta 1", 3, {"selectable", "showing"}, {"selected"}, {"Action"}, {}},
      {"list item", "Conta 2", 3, {"selectable"}, {"selected"}, {"Action"}, {}},
      {"list item", "Conta 3", 3, {"selectable"}, {"selected"}, {"Action"}, {}},
      {"push button", "Remover conta", 2, {"enabled"}, {}, {"Action"}, {}},
      {"push button", "Esconder", 2, {"enabled"}, {}, {"Action"}, {}},
      {"entry", "Notas", 2, {"editable", "enabled", "multi line"}, {"single line"}, {"Text", "EditableText"}, {}},
  };
  const json table = tree();
  ASSERT_EQ(table.size(), rows.size()) << table.dump(1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    const json& got = table[i];
    SCOPED_TRACE(std::string(want.role) + " " + want.name);
    EXPECT_EQ(got["role"], want.role);
    EXPECT_EQ(got["name"], want.name);
    EXPECT_EQ(got["depth"], want.depth);
    for (const auto& s : want.states) EXPECT_TRUE(has(got["states"], s)) << s;
    for (const auto& s : want.absent) EXPECT_FALSE(has(got["states"], s)) << s;
    for (const auto& s : want.interfaces) EXPECT_TRUE(has(got["interfaces"], s)) << s;
    for (const auto& s : want.no_interfaces) EXPECT_FALSE(has(got["interfaces"], s)) << s;
  }
}

TEST_F(AccessibleWindowTest, ExtentsPlaceWidgetsInsideTheWindowOnTheScreen) {
  const DriverResult frame = driver({"extents", "--role", "frame", "--name", "Brenlow"});
  const DriverResult button = driver({"extents", "--role", "push button", "--name", "Contar"});
  ASSERT_EQ(frame.status, 0) << frame.value.dump();
  ASSERT_EQ(button.status, 0) << button.value.dump();
  const json& f = frame.value["screen"];
  const json& b = button.value["screen"];
  const json& bw = button.value["window"];
  EXPECT_EQ(f[2], 460);
  EXPECT_EQ(f[3], 700);
  EXPECT_GT(f[0].get<int>(), 0) << "the window sits centred on the 640 x 800 screen";
  // On the screen: the window's place plus the button's place in the window, inside the window.
  EXPECT_EQ(b[0].get<int>(), f[0].get<int>() + bw[0].get<int>());
  EXPECT_EQ(b[1].get<int>(), f[1].get<int>() + bw[1].get<int>());
  EXPECT_GT(b[2].get<int>(), 0);
  EXPECT_GT(b[3].get<int>(), 0);
  EXPECT_LE(bw[0].get<int>() + b[2].get<int>(), 460);
  EXPECT_LE(bw[1].get<int>() + b[3].get<int>(), 700);
}

TEST_F(AccessibleWindowTest, RequestsReachTheirWidgetOnTheNextFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> request;       // driver arguments
    std::vector<std::string> then_role_name; // the node that shows the effect
    const char* states;
  };
  const std::vector<Case> cases = {
      {"click counts", {"action", "--role", "push button", "--name", "Contar"}, {"label", "Contagem: 1"}, "showing"},
      {"click flips the switch", {"action", "--role", "check box", "--name", "Avisos"}, {"check box", "Avisos"}, "checked"},
      {"click selects a row", {"action", "--role", "list item", "--name", "Conta 2"}, {"list item", "Conta 2"}, "selected"},
      {"focus reaches the field", {"focus", "--role", "entry", "--name", "Nome"}, {"entry", "Nome"}, "focused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverResult done = driver(c.request);
    EXPECT_EQ(done.status, 0) << done.value.dump();
    EXPECT_EQ(done.value.value("done", false), true);
    EXPECT_TRUE(wait_states(c.then_role_name[0], c.then_role_name[1], c.states));
  }
  // The window itself saw each request once.
  std::set<std::string> lines;
  for (int i = 0; i < 3; ++i)
    if (auto line = window_.read_line(2s)) lines.insert(*line);
  EXPECT_EQ(lines, (std::set<std::string>{"clicked Contar", "toggled Avisos", "selected Conta 2"}));
}

TEST_F(AccessibleWindowTest, ClicksFasterThanFramesAllCount) {
  EXPECT_EQ(driver({"action", "--role", "push button", "--name", "Contar", "--repeat", "3"}).status, 0);
  EXPECT_TRUE(wait_states("label", "Contagem: 3", "showing"));
}

TEST_F(AccessibleWindowTest, TextIsSetInTheEntryAndNeverReadFromThePasswordField) {
  DriverResult set = driver({"set-text", "--role", "entry", "--name", "Nome", "--text", "olá, mundo"});
  EXPECT_EQ(set.status, 0) << set.value.dump();
  EXPECT_EQ(window_.read_line(5s), std::optional<std::string>("set Nome"));
  DriverResult read = driver({"get-text", "--role", "entry", "--name", "Nome"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.value.value("text", ""), "olá, mundo");

  // Characters inserted faster than frames are drawn build on each other; a deletion follows them.
  EXPECT_EQ(driver({"insert-text", "--role", "entry", "--name", "Nome", "--text", "Oi! ", "--position", "0"}).status, 0);
  EXPECT_EQ(driver({"wait-text", "--role", "entry", "--name", "Nome", "--text", "Oi! olá, mundo", "--wait", "5"}).status,
            0);
  EXPECT_EQ(driver({"delete-text", "--role", "entry", "--name", "Nome", "--start", "7", "--end", "8"}).status, 0);
  EXPECT_EQ(driver({"wait-text", "--role", "entry", "--name", "Nome", "--text", "Oi! olá mundo", "--wait", "5"}).status,
            0);

  // The password field takes typed keys only: no text to read or set over the bus.
  DriverResult secret = driver({"get-text", "--role", "password text", "--name", "Senha"});
  EXPECT_EQ(secret.status, 2) << secret.value.dump();
  DriverResult set_secret = driver({"set-text", "--role", "password text", "--name", "Senha", "--text", "x"});
  EXPECT_EQ(set_secret.status, 2) << set_secret.value.dump();
}

TEST_F(AccessibleWindowTest, AnnouncementArrivesAtAListener) {
  AtspiListener listener(session_, "announcement", 10s);
  ASSERT_TRUE(listener.ready());
  EXPECT_EQ(driver({"action", "--role", "push button", "--name", "Contar"}).status, 0);
  const json event = listener.wait_for([](const json& e) { return e.value("kind", "") == "announcement"; }, 5s);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["text"], "Contado 1");
  // Meanwhile the window shows it as a notification with the text as its label, for a while.
  const json table = tree();
  const json* note = find_row(table, "notification", "");
  ASSERT_NE(note, nullptr) << table.dump(1);
  EXPECT_TRUE(has((*note)["states"], "showing"));
  ASSERT_NE(find_row(table, "label", "Contado 1"), nullptr);
  EXPECT_EQ(table.back()["name"], "Contado 1") << "the notification is the window's last child";
  // Announced once, not on every frame after it.
  EXPECT_TRUE(listener.next(700ms).is_null());
  EXPECT_TRUE(eventually([&] { return find_row(tree(), "notification", "") == nullptr; }, 20s, 100ms));
}

TEST_F(AccessibleWindowTest, RemovedWidgetLeavesTheTreeWithOneEvent) {
  AtspiListener listener(session_, "children-changed", 10s);
  ASSERT_TRUE(listener.ready());
  EXPECT_EQ(driver({"action", "--role", "push button", "--name", "Remover conta"}).status, 0);
  const json removed = listener.wait_for([](const json& e) { return e.value("detail", "") == "remove"; }, 5s);
  ASSERT_FALSE(removed.is_null());
  EXPECT_EQ(removed["detail1"], 2) << "the third row's index in the list";
  const json table = tree();
  EXPECT_EQ(find_row(table, "list item", "Conta 3"), nullptr);
  EXPECT_NE(find_row(table, "list item", "Conta 2"), nullptr);
  EXPECT_TRUE(listener.next(500ms).is_null()) << "no further change";
}

TEST_F(AccessibleWindowTest, UnchangedFramesEmitNoEvents) {
  // The toolkit gives the first button the keyboard focus on a frame after the first one (the window's
  // idle frames may be a second apart): the window has settled once that is published.
  ASSERT_TRUE(wait_states("push button", "Contar", "focused"));
  AtspiListener listener(
      session_, "state-changed,property-change,children-changed,bounds-changed,text-changed,announcement", 15s);
  ASSERT_TRUE(listener.ready());
  // The window draws twenty frames a second; none of them changes anything.
  EXPECT_TRUE(listener.next(1500ms).is_null());
  // One change gives its own event and nothing else.
  EXPECT_EQ(driver({"action", "--role", "check box", "--name", "Avisos"}).status, 0);
  const json event = listener.next(5s);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["kind"], "state-changed");
  EXPECT_EQ(event["detail"], "checked");
  EXPECT_EQ(event["detail1"], 1);
  EXPECT_TRUE(listener.next(700ms).is_null());
}

TEST_F(AccessibleWindowTest, HiddenWindowShowsNoWidgets) {
  EXPECT_EQ(driver({"action", "--role", "push button", "--name", "Esconder"}).status, 0);
  ASSERT_EQ(window_.read_line(10s), std::optional<std::string>("hidden"));
  // While hidden: the frame is not showing and has no children.
  EXPECT_TRUE(eventually([&] {
    const json table = tree();
    return table.size() == 2 && !has(table[1]["states"], "showing");
  }, 5s, 100ms));
  // Shown again, everything comes back.
  ::kill(window_.pid(), SIGUSR1);
  EXPECT_EQ(window_.read_line(10s), std::optional<std::string>("shown"));
  EXPECT_TRUE(wait_states("push button", "Contar", "showing"));
  EXPECT_TRUE(wait_states("frame", "Brenlow", "showing"));
}

}  // namespace
}  // namespace brenlow::test
