#pragma once
// The pointer as a hand moves it, on a private desktop with a window manager: real motion in a few steps
// towards a widget found through the accessibility tree (its extents on the screen), a short rest over
// it, then a button held down for a person's time before it comes up. Every step is a real X event
// sent by xdotool; the window manager (openbox) places, decorates and focuses the window, and hands the
// pointer's events over as on a desktop.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/atspi_session.hpp"

namespace brenlow::test {

// A window manager on the session's display, running from construction until destruction.
class WindowManager {
public:
    explicit WindowManager(const AtspiSession& session)
        : process_({"/bin/sh", "-c", "exec openbox --sm-disable --startup 'echo ready' 2>/dev/null"}, session.env()) {
        // It prints notices of its own first; the start-up command runs once it manages the screen.
        while (std::optional<std::string> line = process_.read_line(std::chrono::seconds(20))) {
            if (*line == "ready") {
                ready_ = true;
                break;
            }
        }
    }
    [[nodiscard]] bool ready() const { return ready_; }

private:
    ChildProcess process_;
    bool ready_ = false;
};

enum class MouseButton { Primary = 1, Secondary = 3 };

// A point on the screen.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};

class PointerHand {
public:
    explicit PointerHand(const AtspiSession& session) : session_(session) {}

    // Moves to the widget of this role and name (scrolling its view with the wheel first when it lies
    // outside it) and clicks it: the button held 80 to 150 ms, a little longer each press, and every
    // other press drifting a few pixels on the way.
    ::testing::AssertionResult click(const std::string& role, const std::string& name,
                                     MouseButton button = MouseButton::Primary) {
        const std::optional<ScreenPoint> at = reveal(role, name);
        if (!at) return ::testing::AssertionFailure() << role << " " << name << " is not on the screen";
        move_to(*at);
        const int n = presses_++;
        press(button, std::chrono::milliseconds(80 + (n * 23) % 71), n % 2 == 1);
        return ::testing::AssertionSuccess();
    }

    // The centre of a widget on the screen once it is shown (within 30 s), and whether it lies within
    // its view.
    struct Found {
        ScreenPoint centre;
        bool showing = false;
    };
    std::optional<Found> find(const std::string& role, const std::string& name) {
        const DriverResult found = run_atspi_driver(session_, {"find", "--role", role, "--name", name, "--wait", "30"});
        const DriverResult where =
            found.status == 0 ? run_atspi_driver(session_, {"extents", "--role", role, "--name", name, "--wait", "5"})
                              : found;
        if (where.status != 0 || !where.value.contains("screen")) return std::nullopt;
        const auto& e = where.value["screen"];
        Found f;
        f.centre = {e[0].get<int>() + e[2].get<int>() / 2, e[1].get<int>() + e[3].get<int>() / 2};
        for (const auto& s : found.value.value("states", nlohmann::json::array())) f.showing = f.showing || s == "showing";
        return f;
    }

    // Moves in five steps 20 ms apart from where the pointer is, then rests 150 ms over the target, as
    // a hand settles before it presses.
    void move_to(ScreenPoint to) {
        const ScreenPoint from = where();
        std::vector<std::string> args = {"xdotool"};
        for (int i = 1; i <= 5; ++i) {
            args.insert(args.end(), {"mousemove", std::to_string(from.x + (to.x - from.x) * i / 5),
                                     std::to_string(from.y + (to.y - from.y) * i / 5), "sleep", i < 5 ? "0.02" : "0.15"});
        }
        run(args);
    }

    // Presses `button` where the pointer is and lets it go after `held`; with `drift`, the hand moves
    // 2 px right and 1 px down halfway through.
    void press(MouseButton button, std::chrono::milliseconds held, bool drift = false) {
        const std::string b = std::to_string(static_cast<int>(button));
        const std::string half = std::to_string(held.count() / 2000.0);
        if (drift) {
            run({"xdotool", "mousedown", b, "sleep", half, "mousemove_relative", "2", "1", "sleep", half, "mouseup", b});
        } else {
            run({"xdotool", "mousedown", b, "sleep", std::to_string(held.count() / 1000.0), "mouseup", b});
        }
    }

private:
    // Where the widget is once it lies within its view: turns the wheel over the window, towards it,
    // until the view shows it.
    std::optional<ScreenPoint> reveal(const std::string& role, const std::string& name) {
        for (int turn = 0; turn < 40; ++turn) {
            const std::optional<Found> target = find(role, name);
            if (!target) return std::nullopt;
            if (target->showing) return target->centre;
            const std::optional<Found> window = find("frame", "Brenlow");
            if (!window) return std::nullopt;
            move_to(window->centre);
            const bool below = target->centre.y > window->centre.y;
            run({"xdotool", "click", "--repeat", "3", "--delay", "60", below ? "5" : "4"});
        }
        return std::nullopt;
    }

    ScreenPoint where() {
        ChildProcess tool({"xdotool", "getmouselocation", "--shell"}, session_.env());
        auto [out, status] = tool.finish();
        ScreenPoint p;
        std::smatch m;
        if (std::regex_search(out, m, std::regex("X=([0-9]+)"))) p.x = std::stoi(m[1]);
        if (std::regex_search(out, m, std::regex("Y=([0-9]+)"))) p.y = std::stoi(m[1]);
        return p;
    }

    void run(const std::vector<std::string>& args) {
        ChildProcess tool(args, session_.env());
        auto [out, status] = tool.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
    }

    const AtspiSession& session_;
    int presses_ = 0;
};

}  // namespace brenlow::test
