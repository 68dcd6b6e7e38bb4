/*
 * Tests the desktop-state monitor against fake session services on a private D-Bus. Each case
 * starts a Python fake configured by JSON, runs one monitor cycle or the repeating loop on a fresh
 * GLib runtime, and checks what lands in DesktopState. The rows fix which answers are stored and
 * which steps fall back. They also cover the per-call time limit, repeated cycles driven by
 * keep_going, and the single start of the process-wide monitor thread.
 */
#include "platform/linux/dbus_monitor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/bus_fixture.hpp"

namespace brenlow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The four values one cycle leaves in DesktopState, loaded into plain integers so rows can compare
// them field by field.
struct Expected {
    std::uint64_t idle_ms;
    std::uint8_t screensaver;
    std::uint8_t color_scheme;
    std::uint8_t tray_watcher;
};

// Runs one cycle against the fake services of `config` on a fresh bus.
Expected one_cycle(const json& config, std::chrono::milliseconds limit = 2000ms) {
    // Each call gets its own bus and fake service, so no row sees another row's services or
    // answers.
    test::PrivateBus bus;
    test::FakeService services(bus, "fake_desktop_services.py", {config.dump()});
    EXPECT_TRUE(services.ready());
    DesktopState state;
    // A value other than every starting value and every fallback shows which steps stored something.
    state.idle_ms = 7;
    state.screensaver_active = 9;
    state.color_scheme = 9;
    state.tray_watcher = 9;
    (void)run_on_fresh_runtime<bool>([&](GlibRuntime&) {
        GObjectRef<GDBusConnection> connection = open_bus_connection(bus.address());
        EXPECT_TRUE(connection);
        // If the connection fails, the cycle is skipped and the sentinels 7 and 9 stay. No row
        // expects them, so the row fails visibly as well.
        if (connection) run_monitor_cycle(connection.get(), state, limit);
        return true;
    });
    // The loads come after run_on_fresh_runtime has returned, so they see everything the cycle
    // stored.
    return {state.idle_ms.load(), state.screensaver_active.load(), state.color_scheme.load(), state.tray_watcher.load()};
}

TEST(DbusMonitor, CycleReadsEachServiceAndFallsBackPerStep) {
    struct Row {
        const char* name;
        json config;
        Expected expected;
    };
    // A portal reply of type "u" with value 1, which the rows expect to be stored as color_scheme
    // 1.
    const json dark = {{"type", "u"}, {"value", 1}};
    // With nothing running: idle_unknown, screensaver 0, color 0, tray_watcher 2. A GNOME
    // screensaver answer, even false, wins over freedesktop's, which counts only when GNOME
    // errors. Color scheme takes only a "u" of 1 or 2, also inside a nested variant; 3, "s" and
    // "i" give 0.
    const std::vector<Row> rows = {
        {"nothing running", json::object(), {idle_unknown, 0, 0, 2}},
        {"all answer", {{"idle", 61000}, {"gnome_ss", true}, {"portal", dark}, {"watcher", true}}, {61000, 1, 1, 1}},
        {"gnome screensaver answers first", {{"gnome_ss", false}, {"fdo_ss", true}}, {idle_unknown, 0, 0, 2}},
        {"freedesktop screensaver when gnome fails", {{"gnome_ss", "error"}, {"fdo_ss", true}}, {idle_unknown, 1, 0, 2}},
        {"both screensavers fail", {{"gnome_ss", "error"}, {"fdo_ss", "error"}}, {idle_unknown, 0, 0, 2}},
        {"idle of the wrong type", {{"idle", "string"}}, {idle_unknown, 0, 0, 2}},
        {"idle error", {{"idle", "error"}}, {idle_unknown, 0, 0, 2}},
        {"light", {{"portal", {{"type", "u"}, {"value", 2}}}}, {idle_unknown, 0, 2, 2}},
        {"nested variant", {{"portal", {{"type", "u"}, {"value", 1}, {"nested", true}}}}, {idle_unknown, 0, 1, 2}},
        {"value 3", {{"portal", {{"type", "u"}, {"value", 3}}}}, {idle_unknown, 0, 0, 2}},
        {"string", {{"portal", {{"type", "s"}, {"value", "1"}}}}, {idle_unknown, 0, 0, 2}},
        {"signed integer", {{"portal", {{"type", "i"}, {"value", 1}}}}, {idle_unknown, 0, 0, 2}},
        {"portal error", {{"portal", "error"}}, {idle_unknown, 0, 0, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Expected got = one_cycle(row.config);
        EXPECT_EQ(got.idle_ms, row.expected.idle_ms);
        EXPECT_EQ(got.screensaver, row.expected.screensaver);
        EXPECT_EQ(got.color_scheme, row.expected.color_scheme);
        EXPECT_EQ(got.tray_watcher, row.expected.tray_watcher);
    }
}

TEST(DbusMonitor, ServicesThatNeverAnswerCostTheLimitAndTheCycleGoesOn) {
    const auto started = std::chrono::steady_clock::now();
    // Three calls hang under a 300 ms limit, each waiting out the limit in turn. That is 3 × 300
    // ms = 900 ms at least, while the freedesktop screensaver and the watcher still answer.
    const Expected got = one_cycle({{"idle", "hang"}, {"gnome_ss", "hang"}, {"fdo_ss", true}, {"portal", "hang"},
                                    {"watcher", true}},
                                   300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.idle_ms, idle_unknown);
    EXPECT_EQ(got.screensaver, 1);  // the freedesktop screensaver after the GNOME one timed out
    EXPECT_EQ(got.color_scheme, 0);
    EXPECT_EQ(got.tray_watcher, 1);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
}

// The bus is stopped halfway, so the later cycles show the fallbacks rather than the last answers.
TEST(DbusMonitor, CyclesRepeatAndABusThatGoesAwayGivesTheFallbacks) {
    test::PrivateBus bus;
    test::FakeService services(bus, "fake_desktop_services.py", {json{{"idle", 5}, {"watcher", true}}.dump()});
    ASSERT_TRUE(services.ready());
    DesktopState state;
    std::atomic<int> cycles{0};
    std::atomic<bool> stopped_bus{false};
    // monitor_desktop_state keeps cycling until keep_going returns false, so it runs on its own
    // thread and the test joins it.
    std::thread monitor([&] {
        (void)run_on_fresh_runtime<bool>([&](GlibRuntime& runtime) {
            monitor_desktop_state(runtime, state,
                                  {.bus_address = bus.address(),
                                   .call_limit = 500ms,
                                   .pause = 20ms,
                                   .keep_going = [&] {
                                       // keep_going is asked once per cycle. On the second call
                                       // the live values (watcher 1, idle 5) are checked and the
                                       // bus is stopped. On the fourth call 4 < 4 fails, so there
                                       // are exactly four calls.
                                       ++cycles;
                                       if (cycles == 2) {
                                           EXPECT_EQ(state.tray_watcher.load(), 1);
                                           EXPECT_EQ(state.idle_ms.load(), 5u);
                                           bus.stop();
                                           stopped_bus = true;
                                       }
                                       return cycles < 4;
                                   }});
            return true;
        });
    });
    monitor.join();
    EXPECT_TRUE(stopped_bus);
    EXPECT_EQ(cycles.load(), 4);
    EXPECT_EQ(state.tray_watcher.load(), 2);
    EXPECT_EQ(state.idle_ms.load(), idle_unknown);
}

// With an unreachable address, monitor_desktop_state returns instead of looping and writes
// nothing. idle stays idle_unknown and the others stay 0, unlike the tray_watcher fallback of 2.
TEST(DbusMonitor, NoBusLeavesTheStartingValues) {
    DesktopState state;
    bool returned = false;
    (void)run_on_fresh_runtime<bool>([&](GlibRuntime& runtime) {
        MonitorOptions options;
        options.bus_address = "unix:path=/nonexistent/bus";
        monitor_desktop_state(runtime, state, options);
        returned = true;
        return true;
    });
    EXPECT_TRUE(returned);
    EXPECT_EQ(state.idle_ms.load(), idle_unknown);
    EXPECT_EQ(state.screensaver_active.load(), 0);
    EXPECT_EQ(state.color_scheme.load(), 0);
    EXPECT_EQ(state.tray_watcher.load(), 0);
}

// The process-wide monitor: started once, whatever the number of concurrent first callers.
TEST(DbusMonitor, StartedOnceByConcurrentCallers) {
    test::PrivateBus bus;
    test::FakeService services(bus, "fake_desktop_services.py", {json{{"watcher", true}}.dump()});
    ASSERT_TRUE(services.ready());
    // Points the session bus at the private bus, where the fake watcher answers, so a stored 1
    // shows the monitor connected there.
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([] { start_dbus_thread_once(); });
    for (auto& caller : callers) caller.join();
    // Polls for up to 200 × 20 ms = 4 s for the first cycle to store the watcher.
    for (int i = 0; i < 200 && desktop_state().tray_watcher.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(desktop_state().tray_watcher.load(), 1);
    int monitors = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "brenlow-dbus") ++monitors;
    }
    EXPECT_EQ(monitors, 1);
}

}  // namespace
}  // namespace brenlow
