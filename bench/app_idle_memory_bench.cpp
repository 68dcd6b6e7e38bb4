// Memory of the window idle on the codes screen for an hour of simulated time: the App's frame logic and
// drawing (with the accessibility records and the frame tiles the window keeps) run without a window, frame
// after frame at the pace the App asks for, with the frame clock and the codes' wall clock stepped together,
// so the 20 entries' codes and countdowns change as they would in an hour, and the status chip shows the
// worker's sync round of every minute (Syncing for a moment, then Synced). The window has the keyboard focus
// (a frame every 33 ms; UNFOCUSED=1: one a second); auto-lock is off so that the codes stay on screen.
// SIMULATED_SECONDS sets the length (3,600 by default). BRIDGE=1 also hands every frame to the accessibility
// bridge, as the program does on a desktop with an accessibility bus (run it under a session bus and
// at-spi-bus-launcher, as bench/a11y_bridge_bench.sh does). Prints the resident set and the allocator's bytes
// in use after a simulated minute of warm-up and at the end, every ten simulated minutes on the way.
// Target: growth within 1 MiB.
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/frame_damage.hpp"
#include "core/seal.hpp"
#include "core/vault.hpp"
#include "memory_figures.hpp"
#include "platform/linux/accessibility_bridge.hpp"
#include "platform/linux/runtime.hpp"
#include "ui/code_row.hpp"
#include "ui/headless_gui.hpp"
#include "ui/theme.hpp"

namespace {

using namespace brenlow;
using namespace std::chrono_literals;

constexpr double kWarmUpSeconds = 60;
constexpr double kReportEverySeconds = 600;

double env_number(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atof(text) : fallback;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double total_seconds = env_number("SIMULATED_SECONDS", 3600);
    const bool focused = env_number("UNFOCUSED", 0) == 0;
    AccessibilityBridge bridge;
    if (env_number("BRIDGE", 0) != 0) {
        silence_library_logs();
        bridge = AccessibilityBridge::start();
        if (!bridge.wait_ready()) {
            std::fprintf(stderr, "no accessibility bus for BRIDGE=1\n");
            return 1;
        }
    }
    const auto dir = std::filesystem::temp_directory_path() / ("brenlow-idle-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("BRENLOW_DATA_DIR", dir.c_str(), 1);

    test::HeadlessGui gui;
    App app = build_app(AppStart{}, [] {});
    {
        auto state = app.shared->lock();
        state->settings.auto_lock_minutes = 0;
        state->screen = Screen::Codes;
        state->store = std::make_shared<VaultStore>();
        state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
        for (int i = 0; i < 20; ++i) {
            NewAccount entry;
            entry.issuer = "Serviço " + std::to_string(i);
            entry.label = "conta" + std::to_string(i) + "@exemplo.com";
            entry.secret = SecretBytes(std::string_view("brenlow-seed-" + std::to_string(i)));
            entry.period = i % 4 == 0 ? 60 : 30;
            if (!add_account(*state->vault, entry)) return 1;
        }
    }

    // Simulated time: the frame clock and the wall clock both move by what the App asked for.
    const auto steady_start = std::chrono::steady_clock::now();
    const double unix_start = now_unix_seconds();
    double t = 0;
    app.unix_clock = [&] { return unix_start + t; };
    FrameTiles tiles;
    std::size_t frames = 0;
    std::size_t rows_shown = 0;  // rows in the last frame's accessibility records
    bench::MemoryFigures start;
    bool measuring = false;
    double next_report = kWarmUpSeconds + kReportEverySeconds;
    // The worker's sync round every minute, as the status chip sees it: Syncing for a moment, then Synced.
    double next_round = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    std::printf("%10s %10s %12s %12s\n", "minutes", "frames", "VmRSS MiB", "in use MiB");
    double step = 1.0 / 30.0;
    while (t < total_seconds + kWarmUpSeconds) {
        const auto now = steady_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(t));
        {
            auto state = app.shared->lock();
            if (t >= next_round) {
                state->sync_status = SyncStatus::Syncing;
                next_round += 60;
            } else if (state->sync_status == SyncStatus::Syncing && t >= next_round - 60 + 0.2) {
                state->sync_status = SyncStatus::Synced;
            }
        }
        WindowFrame frame;
        frame.focused = focused;
        frame.visible = true;
        app_frame_logic(app, frame, now);
        ImGui::GetIO().DeltaTime = static_cast<float>(step);
        a11y::begin_frame(bridge.take_actions());
        ImGui::NewFrame();
        app_draw(app, frame, now);
        ImGui::Render();
        AccessibleFrame records = a11y::end_frame();
        rows_shown = static_cast<std::size_t>(std::count_if(records.nodes.begin(), records.nodes.end(), [](const AccessibleNode& n) {
            return n.role == AccessibleRole::PushButton && n.name.ends_with(". Clique para copiar.");
        }));
        bridge.publish(std::move(records), a11y::drawn_window(frame));
        (void)tiles.update(*ImGui::GetDrawData(), clear_color(app.applied_dark));
        ++frames;

        const auto after = std::min(frame.repaint_after.value_or(1000ms), std::chrono::milliseconds(1000));
        step = std::chrono::duration<double>(after).count();
        t += step;
        if (!measuring && t >= kWarmUpSeconds) {
            start = bench::memory_figures();
            measuring = true;
        }
        if (measuring && t >= next_report) {
            const auto figures = bench::memory_figures();
            std::printf("%10.0f %10zu %12.2f %12.2f\n", (t - kWarmUpSeconds) / 60, frames, figures.rss_mib,
                        figures.heap_mib);
            next_report += kReportEverySeconds;
        }
    }
    const auto end = bench::memory_figures();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const std::string screen = app.shared->lock()->screen.kind == Screen::Codes ? "codes" : "another";
    std::printf("%.0f simulated seconds idle on the %s screen (%zu rows shown) after %.0f of warm-up, window %s, "
                "accessibility bridge %s: %zu frames in %.1f s\n",
                total_seconds, screen.c_str(), rows_shown, kWarmUpSeconds, focused ? "focused" : "unfocused",
                bridge.active() ? "on" : "off", frames, wall);
    bench::print_growth("memory of the process", start, end);
    std::filesystem::remove_all(dir);
    return 0;
}
