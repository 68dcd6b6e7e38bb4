#pragma once
// The window's accessibility records exported to screen readers: an ATK object tree (the application
// `Brenlow`, its window, one object per record) served over AT-SPI by at-spi2-atk on a thread and GLib
// context of its own. The GUI thread only hands frames over and takes the requests that came back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/accessible.hpp"

namespace brenlow {

// The exporter of the frame's records. Inactive (every call does nothing) when it was not started, when
// NO_AT_BRIDGE=1 is set, or when no accessibility bus answered. Move-only; stopping it (destruction)
// withdraws the application from the accessibility bus and ends its thread.
class AccessibilityBridge {
public:
    struct Options {
        std::string app_name = "Brenlow";
        std::string window_name = "Brenlow";
        // How long `wait_ready` waits for the accessibility bus before it goes on without the bridge.
        std::chrono::milliseconds start_limit = std::chrono::seconds(10);
        // How long an announced text shows as the window's notification (a toast's time on screen).
        std::chrono::milliseconds announcement_shown = std::chrono::milliseconds(2800);
    };

    AccessibilityBridge() = default;
    ~AccessibilityBridge();
    AccessibilityBridge(AccessibilityBridge&&) noexcept;
    AccessibilityBridge& operator=(AccessibilityBridge&&) noexcept;
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // Starts the bridge's thread, which registers the application on the accessibility bus; returns at
    // once. One bridge per process.
    [[nodiscard]] static AccessibilityBridge start(Options options);
    [[nodiscard]] static AccessibilityBridge start() { return start(Options{}); }

    // Waits until the registration is done (or failed, or the time limit of the options passed); true
    // when the bridge runs. Call before any GTK initialisation in the process (the tray thread's):
    // GTK sets up the same bridge for a tree of its own otherwise.
    bool wait_ready();

    // The bridge runs and exports the tree.
    [[nodiscard]] bool active() const noexcept;

    // Sets the repaint request that a request of an assistive technology calls (any thread).
    void set_wake(std::function<void()> wake);

    // Hands over one drawn frame (GUI thread): the bridge's thread applies it to the tree later, emitting
    // events only for what changed; a frame equal to the last one handed over costs a comparison. A
    // hidden window is handed over with no nodes and `shown` false. Call from the thread that takes
    // the actions.
    void publish(AccessibleFrame frame, const AccessibleWindow& window);

    // The requests that arrived since the last call, oldest first (GUI thread, at the start of a frame):
    // at most one of each kind per widget (the last text of a field; further clicks of one widget come
    // with the next frames, for which it asks).
    [[nodiscard]] std::vector<AccessibleAction> take_actions();

    struct State;

private:
    explicit AccessibilityBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void stop() noexcept;
    std::shared_ptr<State> state_;
};

// The roles whose objects answer the "click" action.
[[nodiscard]] bool accessible_role_clickable(AccessibleRole role) noexcept;

// One step that turns a container's list of children into another: remove the child at `index`, or add
// `id` at `index` (indices as they are when the step is taken).
struct ChildChange {
    enum class Kind : std::uint8_t { Remove, Add };
    Kind kind = Kind::Remove;
    int index = 0;
    std::uint32_t id = 0;

    friend bool operator==(const ChildChange&, const ChildChange&) = default;
};

// The steps from `before` to `after`: removals first (from the back), then additions in order. Children
// kept in the same relative order are not touched; when the kept ones changed their order, they are
// removed and added again.
[[nodiscard]] std::vector<ChildChange> plan_child_changes(const std::vector<std::uint32_t>& before,
                                                          const std::vector<std::uint32_t>& after);

// A change of an entry's text in characters (code points): at `position`, `removed` gave way to `inserted`.
// The texts of an entry may be secrets: each copy below is wiped when it goes.
struct TextChange {
    int position = 0;
    WipedString removed;
    WipedString inserted;

    friend bool operator==(const TextChange&, const TextChange&) = default;
};

// The smallest single change from `before` to `after` (common start and end kept); none when equal.
[[nodiscard]] std::optional<TextChange> text_change(std::string_view before, std::string_view after);

// Number of characters (code points) of a UTF-8 text.
[[nodiscard]] int text_length(std::string_view text) noexcept;

// The characters [start, end) of a UTF-8 text; `end` < 0 or past the end means up to the end.
[[nodiscard]] WipedString text_slice(std::string_view text, int start, int end);

// `text` with `inserted` put before its character `position` (clamped to the text).
[[nodiscard]] WipedString text_insert(std::string_view text, int position, std::string_view inserted);

// `text` without its characters [start, end) (clamped; `end` < 0 means up to the end).
[[nodiscard]] WipedString text_erase(std::string_view text, int start, int end);

}  // namespace brenlow
