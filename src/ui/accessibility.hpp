#pragma once
// The frame's accessibility records, collected as the widgets draw (GUI thread only). A frame begins
// with the requests that arrived from assistive technologies since the last one; each widget adds its
// record and asks whether a request names it; the frame ends with the list the bridge exports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/window.hpp"
#include "platform/linux/accessible.hpp"

namespace brenlow::a11y {

// Starts a frame: forgets the last frame's records and holds `actions` for the widgets to take.
void begin_frame(std::vector<AccessibleAction> actions);

// Ends the frame: its records and announcements. Requests no widget took are dropped.
[[nodiscard]] AccessibleFrame end_frame();

// Adds the record of a widget drawn now; its parent is the innermost open container.
void add(AccessibleNode node);

// Opens a container record (a list, a dialog, a menu, a bar) whose children are the records added until
// the matching `Container` goes out of scope. A list that draws only some of its rows tells how many it
// holds in `set_size`.
class Container {
public:
    Container(std::uint32_t id, AccessibleRole role, WipedString name, std::uint32_t states = 0,
              std::uint32_t set_size = 0);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    // Names the container anew (what it shows changed while its children were drawn).
    void rename(WipedString name);
    // Gives the container its place in the window, which a screen reader tells as its extents.
    void place(float x, float y, float width, float height);

private:
    std::size_t index_ = 0;  // of its record in the frame's list
};

// Marks the records added while it lives as parts of one row of a list: row `position` (from 1) of
// `set_size` rows.
class RowScope {
public:
    RowScope(std::uint32_t position, std::uint32_t set_size);
    ~RowScope();
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;
};

// Says a text out loud (a toast posted in this frame).
void announce(WipedString text);

// Takes a pending request of `kind` for the widget `id`; true when one was waiting. A taken request is
// carried out by the caller in this frame.
[[nodiscard]] bool take(std::uint32_t id, AccessibleAction::Kind kind);

// Takes a pending SetText request for `id`, with its text.
[[nodiscard]] std::optional<WipedString> take_text(std::uint32_t id);

// The window as this drawn frame shows it: its place, its size, shown, and focused or not.
[[nodiscard]] AccessibleWindow drawn_window(const WindowFrame& frame);

// The records added so far in this frame (tests read them).
[[nodiscard]] const std::vector<AccessibleNode>& current_nodes();

}  // namespace brenlow::a11y
