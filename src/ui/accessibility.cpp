/*
 * Gathers each frame's accessibility records into one process-wide `FrameRecords` that the free
 * functions and scope objects share. `begin_frame` clears the records and stores the incoming
 * requests, and `end_frame` hands the finished records out and leaves an empty frame. Between
 * them, `add` and `Container` append nodes whose parent is the top of a stack of open container
 * ids, and an open `RowScope` stamps each node with its row place. `take` and `take_text` remove
 * matching requests, so each request is acted on at most once.
 */
#include "ui/accessibility.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace brenlow::a11y {
namespace {

struct FrameRecords {
    AccessibleFrame frame;
    // Ids of the containers open now, innermost last; parent 0 means top level.
    std::vector<std::uint32_t> containers;
    std::vector<AccessibleAction> actions;
    std::uint32_t row_position = 0;  // of the RowScope open now (0: none)
    std::uint32_t row_set_size = 0;
};

FrameRecords& records() {
    static FrameRecords r;
    return r;
}

std::uint32_t current_parent() {
    const auto& c = records().containers;
    return c.empty() ? 0 : c.back();
}

}  // namespace

void begin_frame(std::vector<AccessibleAction> actions) {
    FrameRecords& r = records();
    r.frame.nodes.clear();
    r.frame.announcements.clear();
    r.containers.clear();
    r.row_position = 0;
    r.row_set_size = 0;
    r.actions = std::move(actions);
}

AccessibleFrame end_frame() {
    FrameRecords& r = records();
    r.actions.clear();
    r.containers.clear();
    return std::exchange(r.frame, AccessibleFrame{});
}

void add(AccessibleNode node) {
    FrameRecords& r = records();
    // A `Container` is pushed only after its own node is added, so its parent is the enclosing
    // container, not itself.
    node.parent = current_parent();
    // An open row replaces any position and set size the caller set on the node.
    if (r.row_position != 0) {
        node.position = r.row_position;
        node.set_size = r.row_set_size;
    }
    r.frame.nodes.push_back(std::move(node));
}

Container::Container(std::uint32_t id, AccessibleRole role, WipedString name, std::uint32_t states,
                     std::uint32_t set_size) {
    AccessibleNode node;
    node.id = id;
    node.role = role;
    node.name = std::move(name);
    node.states = states | accessible_state::enabled | accessible_state::showing;
    node.set_size = set_size;
    // Read before `add`, so it is the index the node is about to take.
    index_ = records().frame.nodes.size();
    add(std::move(node));
    records().containers.push_back(id);
}

void Container::rename(WipedString name) {
    auto& nodes = records().frame.nodes;
    // Writes only while that index is still inside this frame's list, since `begin_frame` or
    // `end_frame` empties it.
    if (index_ < nodes.size()) nodes[index_].name = std::move(name);
}

void Container::place(float x, float y, float width, float height) {
    auto& nodes = records().frame.nodes;
    if (index_ >= nodes.size()) return;
    nodes[index_].x = x;
    nodes[index_].y = y;
    nodes[index_].width = width;
    nodes[index_].height = height;
}

Container::~Container() {
    auto& c = records().containers;
    // Pops the innermost id, which matches this container only when containers close in the
    // reverse order of opening.
    if (!c.empty()) c.pop_back();
}

RowScope::RowScope(std::uint32_t position, std::uint32_t set_size) {
    records().row_position = position;
    records().row_set_size = set_size;
}

RowScope::~RowScope() {
    // Resets to no row rather than restoring an enclosing one, so nested rows end together.
    records().row_position = 0;
    records().row_set_size = 0;
}

void announce(WipedString text) { records().frame.announcements.push_back(std::move(text)); }

bool take(std::uint32_t id, AccessibleAction::Kind kind) {
    auto& actions = records().actions;
    const auto it = std::find_if(actions.begin(), actions.end(),
                                 [&](const AccessibleAction& a) { return a.id == id && a.kind == kind; });
    if (it == actions.end()) return false;
    // Only the first match is removed; a duplicate request stays for another call.
    actions.erase(it);
    return true;
}

std::optional<WipedString> take_text(std::uint32_t id) {
    auto& actions = records().actions;
    const auto it = std::find_if(actions.begin(), actions.end(), [&](const AccessibleAction& a) {
        return a.id == id && a.kind == AccessibleAction::Kind::SetText;
    });
    if (it == actions.end()) return std::nullopt;
    // The text is moved out before the erase destroys the element.
    WipedString text = std::move(it->text);
    actions.erase(it);
    return text;
}

AccessibleWindow drawn_window(const WindowFrame& frame) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    return AccessibleWindow{.x = frame.x,
                            .y = frame.y,
                            .width = static_cast<int>(size.x),
                            .height = static_cast<int>(size.y),
                            .shown = true,
                            .active = frame.focused};
}

// The reference stays valid only until the next `add` grows the list.
const std::vector<AccessibleNode>& current_nodes() { return records().frame.nodes; }

}  // namespace brenlow::a11y
