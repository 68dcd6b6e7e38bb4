/*
 * Drives screenshot, colour-scheme and save-dialog calls against fake portal services on private
 * buses, checking what comes back and how each call was made. Direct calls go through capture(),
 * which runs capture_screenshot on a fresh runtime. Relayed calls go through RelayedCall, whose
 * helper process hardens itself and prints each result and then its dumpable flag as lines. The
 * fakes print what they saw as lines too, so tests read both sides to match outcomes, caller
 * identity, request paths and tokens.
 */
#include "platform/linux/portal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bus_fixture.hpp"
#include "platform/same_user_probe.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenlow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A runtime that fails to start yields the text runtime, which matches no expected row, so such a
// failure shows up as a mismatch. Only the timeout case passes a limit shorter than the 10 s
// default.
Result<std::string, std::string> capture(const test::PrivateBus& bus, std::chrono::milliseconds limit = 10s) {
    auto outcome = run_on_fresh_runtime<Result<std::string, std::string>>([&](GlibRuntime& runtime) {
        return capture_screenshot(runtime, {.bus_address = bus.address(), .response_limit = limit});
    });
    if (!outcome) return fail(std::string("runtime"));
    return std::move(*outcome);
}

// Wraps a value as a D-Bus string variant ("s"); other rows use "o" and "v" to send a uri of the
// wrong type.
json file_uri(const std::string& value) { return {{"type", "s"}, {"value", value}}; }

// A fake portal on a private bus, and the helper making one portal call as the program does: hardened
// first thing, through its relay. The helper starts once the portal is on the bus.
struct RelayedCall {
    // Members start in declaration order: bus, then portal, then helper. The helper therefore
    // never runs before the fake service exists, and teardown runs in reverse.
    RelayedCall(const char* fake, const json& config, const char* kind)
        : portal(bus, fake, {config.dump()}), helper({test::helper_program(), "portal", kind}, bus.env()) {}
    test::PrivateBus bus;
    test::FakeService portal;
    test::ChildProcess helper;
};

// A portal that identifies its callers as the real one does (through /proc/PID/root, which fails for a
// non-dumpable process) answers a process hardened as the program starts: the calls come from its relay,
// which the portal can identify, while the process itself stays non-dumpable.
TEST(Portal, AHardenedProcessIsStillIdentifiedByThePortal) {
    const struct {
        const char* name;
        const char* fake;
        json config;
        const char* expected;
        std::vector<std::string> callers;  // as the portal saw them, call by call
    } rows[] = {
        {"a screenshot", "fake_portal.py", {{"uri", file_uri("file:///tmp/shot.png")}}, "capture /tmp/shot.png",
         {"caller dumpable"}},
        {"the colour scheme, twice", "fake_desktop_services.py", {{"portal", {{"type", "u"}, {"value", 1}}}},
         "color-scheme 1", {"caller dumpable", "caller dumpable"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json config = row.config;
        // Hands the fake portal the helper program, which it uses to identify each caller; every
        // identification comes back as a caller line.
        config["identify_callers"] = test::helper_program();
        RelayedCall call(row.fake, config, row.fake == std::string("fake_portal.py") ? "screenshot" : "color-scheme");
        ASSERT_TRUE(call.portal.ready());
        test::FakeService& portal = call.portal;
        test::ChildProcess& helper = call.helper;
        // The helper prints its result first and then its own dumpable flag, which must still be 0
        // after the call.
        EXPECT_EQ(helper.read_line(), row.expected);
        EXPECT_EQ(helper.read_line(), "dumpable 0");
        std::vector<std::string> callers;
        // Reads portal lines, skipping any others, until as many caller lines as expected have
        // arrived. A 5 s silence ends the loop, and the comparison then shows what is missing.
        while (callers.size() < row.callers.size()) {
            const std::optional<std::string> line = portal.read_line(5s);
            if (!line) break;
            if (line->starts_with("caller ")) callers.push_back(*line);
        }
        EXPECT_EQ(callers, row.callers);
    }
}

// A portal that holds its answer (a slow one, or another program of the user that took its name) keeps
// no window open: the process stays non-dumpable for the whole call, and the answer still arrives.
TEST(Portal, AHeldAnswerFindsTheProcessNonDumpableAndStillArrives) {
    const json config = {{"identify_callers", test::helper_program()},
                         {"chooser", {{"hold", 3}, {"uris", {"file:///home/ana/Kit.html"}}}}};
    RelayedCall call("fake_portal.py", config, "save-dialog");
    ASSERT_TRUE(call.portal.ready());
    test::FakeService& portal = call.portal;
    test::ChildProcess& helper = call.helper;
    // The portal reports identifying the relay before it starts holding its answer, so every probe
    // below falls within the hold.
    ASSERT_EQ(portal.read_line(20s), "caller dumpable") << "the relay is identified";
    ASSERT_EQ(portal.read_line(20s), "holding");
    // Probed over the whole hold, until the portal lets the answer go.
    int probes = 0;
    std::optional<std::string> after_hold;
    while (!after_hold) {
        // Each probe forks a reader without the trace privilege, and that read must fail every
        // time while the answer is held.
        EXPECT_FALSE(test::memory_readable_by_same_user(helper.pid())) << "probe " << probes;
        ++probes;
        after_hold = portal.read_line(100ms);
    }
    EXPECT_TRUE(after_hold->starts_with("chooser ")) << *after_hold;
    // More than three probes, 100 ms apart, show the check covered the hold and not only its end.
    EXPECT_GT(probes, 3);
    EXPECT_EQ(helper.read_line(), "chosen /home/ana/Kit.html");
    EXPECT_EQ(helper.read_line(), "dumpable 0");
}

// The relay carries each outcome back as it is: the captured file, the user's cancel, a refused call.
TEST(Portal, OutcomesComeBackThroughTheRelayAsTheyAre) {
    const struct {
        const char* name;
        json config;
        const char* expected;
    } rows[] = {
        {"a file", {{"uri", file_uri("file:///tmp/Captura%20de%20tela.png")}}, "capture /tmp/Captura de tela.png"},
        {"cancelled", {{"code", 1}, {"uri", file_uri("file:///tmp/shot.png")}}, "error A captura foi cancelada."},
        {"refused", {{"when", "refuse"}}, "error A captura de tela não está disponível neste sistema."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayedCall call("fake_portal.py", row.config, "screenshot");
        ASSERT_TRUE(call.portal.ready());
        EXPECT_EQ(call.helper.read_line(), row.expected);
        EXPECT_EQ(call.helper.read_line(), "dumpable 0");
    }
}

// A relay that ends while a request waits for its Response ends the request instead of leaving it waiting.
TEST(Portal, ARelayThatEndsWhileARequestWaitsInterruptsIt) {
    // The portal never answers, so the request stays pending until the relay dies.
    RelayedCall call("fake_portal.py", {{"when", "never"}}, "screenshot");
    ASSERT_TRUE(call.portal.ready());
    test::FakeService& portal = call.portal;
    test::ChildProcess& helper = call.helper;
    ASSERT_TRUE(portal.read_line(20s).value_or("").starts_with("request "));
    pid_t relay = 0;
    const std::string task = std::to_string(helper.pid());
    // The relay is read as the child listed for the helper's main thread, whose task id equals its
    // pid.
    std::ifstream("/proc/" + task + "/task/" + task + "/children") >> relay;
    ASSERT_GT(relay, 0);
    ASSERT_EQ(::kill(relay, SIGKILL), 0);
    EXPECT_EQ(helper.read_line(), "error A captura foi interrompida.");
    EXPECT_EQ(helper.read_line(), "dumpable 0");
}

TEST(Portal, AnswersAndFailuresGiveTheirResults) {
    struct Row {
        const char* name;
        json config;
        Result<std::string, std::string> expected;
    };
    // Codes 1 and 2 both give the cancel text. A uri that is absent, an object path or wrapped in
    // a further variant gives no file. Any scheme other than lower-case file, even FILE, gives no
    // local file.
    const std::vector<Row> rows = {
        {"answer after the reply", {{"uri", file_uri("file:///tmp/Captura%20de%20tela.png")}}, "/tmp/Captura de tela.png"},
        {"answer before the reply", {{"when", "before"}, {"uri", file_uri("file:///tmp/a.png")}}, "/tmp/a.png"},
        {"cancelled", {{"code", 1}, {"uri", file_uri("file:///tmp/a.png")}}, fail(std::string("A captura foi cancelada."))},
        {"failed", {{"code", 2}}, fail(std::string("A captura foi cancelada."))},
        {"no uri", {{"uri", nullptr}}, fail(std::string("A captura não devolveu um arquivo."))},
        {"uri as object path", {{"uri", {{"type", "o"}, {"value", "/tmp/a"}}}},
         fail(std::string("A captura não devolveu um arquivo."))},
        {"uri in a nested variant", {{"uri", {{"type", "v"}, {"value", "file:///tmp/a.png"}}}},
         fail(std::string("A captura não devolveu um arquivo."))},
        {"not a file uri", {{"uri", file_uri("https://example.invalid/a.png")}},
         fail(std::string("A captura não devolveu um arquivo local."))},
        {"capital scheme", {{"uri", file_uri("FILE:///tmp/a.png")}},
         fail(std::string("A captura não devolveu um arquivo local."))},
        {"call refused", {{"when", "refuse"}}, fail(std::string("A captura de tela não está disponível neste sistema."))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh bus and portal per row keeps one row's answer from reaching the next.
        test::PrivateBus bus;
        test::FakeService portal(bus, "fake_portal.py", {row.config.dump()});
        ASSERT_TRUE(portal.ready());
        EXPECT_EQ(capture(bus), row.expected);
    }
}

TEST(Portal, RequestCarriesTheTokenOnTheCallersPathAndIsNotInteractive) {
    test::PrivateBus bus;
    test::FakeService portal(bus, "fake_portal.py", {json{{"uri", file_uri("file:///tmp/a.png")}}.dump()});
    ASSERT_TRUE(portal.ready());
    ASSERT_TRUE(capture(bus).has_value());
    const std::optional<std::string> line = portal.read_line();
    ASSERT_TRUE(line.has_value());
    // "request <path> <token> <interactive> <option names>"
    std::istringstream words(*line);
    std::string request, path, token, interactive;
    words >> request >> path >> token >> interactive;
    EXPECT_EQ(token.rfind("brenlow", 0), 0u);
    // Skips the seven letters of the brenlow prefix; everything after it must be digits.
    EXPECT_TRUE(std::all_of(token.begin() + 7, token.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // The path embeds the caller's unique bus name in the form portal_request_path gives below,
    // and it ends with the token.
    EXPECT_EQ(path.rfind("/org/freedesktop/portal/desktop/request/1_", 0), 0u);
    EXPECT_EQ(path.substr(path.size() - token.size()), token);
    EXPECT_EQ(interactive, "False");
    // The whole bracketed list must match, so exactly these two option names are sent.
    EXPECT_NE(line->find("['handle_token', 'interactive']"), std::string::npos);
}

TEST(Portal, ResponseFromAnotherConnectionIsIgnored) {
    test::PrivateBus bus;
    // The fake also sends a Response naming another file, and the result must still be the real
    // capture.
    test::FakeService portal(
        bus, "fake_portal.py",
        {json{{"forge", "file:///home/user/precious.txt"}, {"uri", file_uri("file:///tmp/real.png")}}.dump()});
    ASSERT_TRUE(portal.ready());
    EXPECT_EQ(capture(bus), (Result<std::string, std::string>("/tmp/real.png")));
}

TEST(Portal, NoAnswerTimesOutAndABusThatGoesAwayInterrupts) {
    {
        test::PrivateBus bus;
        test::FakeService portal(bus, "fake_portal.py", {json{{"when", "never"}}.dump()});
        ASSERT_TRUE(portal.ready());
        // A 300 ms limit with no answer gives the timeout text.
        EXPECT_EQ(capture(bus, 300ms), fail(std::string("A captura demorou demais.")));
    }
    {
        test::PrivateBus bus;
        test::FakeService portal(bus, "fake_portal.py", {json{{"when", "never"}}.dump()});
        ASSERT_TRUE(portal.ready());
        // Stopping the bus after 500 ms, well inside the 10 s limit, must give the interruption
        // text rather than the timeout one. The thread is joined before the bus leaves scope.
        std::thread stopper([&] {
            std::this_thread::sleep_for(500ms);
            bus.stop();
        });
        EXPECT_EQ(capture(bus, 10s), fail(std::string("A captura foi interrompida.")));
        stopper.join();
    }
}

TEST(Portal, NoPortalOrNoBus) {
    test::PrivateBus bus;
    // A bus with no portal on it reports the feature unavailable. A bus that cannot be reached at
    // all gives the generic failure below.
    EXPECT_EQ(capture(bus), fail(std::string("A captura de tela não está disponível neste sistema.")));
    auto outcome = run_on_fresh_runtime<Result<std::string, std::string>>([](GlibRuntime& runtime) {
        return capture_screenshot(runtime, {.bus_address = "unix:path=/nonexistent/bus"});
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, fail(std::string("Não foi possível capturar a tela.")));
}

TEST(Portal, FileUriPathsArePercentDecoded) {
    EXPECT_EQ(decode_file_uri_path("/tmp/Captura%20de%20tela.png"), "/tmp/Captura de tela.png");
    // An escape cut short, as in %2, or with non-hex digits, as in %zz, stays literal, while the
    // %41 beside it becomes A. A lone %FF is not valid UTF-8 and becomes the replacement
    // character, whereas %C3%81 forms one valid character. %00 becomes a real NUL, hence the
    // explicit length of 8.
    EXPECT_EQ(decode_file_uri_path("/tmp/a%2"), "/tmp/a%2");
    EXPECT_EQ(decode_file_uri_path("/tmp/a%zz%41"), "/tmp/a%zzA");
    EXPECT_EQ(decode_file_uri_path("/tmp/%FF.png"), "/tmp/\xEF\xBF\xBD.png");
    EXPECT_EQ(decode_file_uri_path("/tmp/%C3%81rea"), "/tmp/Área");
    EXPECT_EQ(decode_file_uri_path("/tmp/a%00b"), std::string("/tmp/a\0b", 8));
    // The unique name :1.87 loses its colon and has its dot turned into an underscore.
    EXPECT_EQ(portal_request_path(":1.87", "brenlow5"), "/org/freedesktop/portal/desktop/request/1_87/brenlow5");
}

}  // namespace
}  // namespace brenlow
