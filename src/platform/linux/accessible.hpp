#pragma once
// What the window tells screen readers: one record per widget drawn in a frame, and the requests that
// come back from an assistive technology (activate a widget, focus it, set an entry's text). Plain data;
// the accessibility bridge exports the records as an ATK tree, the widgets fill them. Their texts may be
// secrets (a recovery key shown, a link with its secrets typed into a field), so every copy is wiped
// when it goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"

namespace brenlow {

// The roles the window's widgets take (each maps onto one ATK role).
enum class AccessibleRole : std::uint8_t {
    Panel,         // a group of widgets (a bar, a section)
    PushButton,
    Link,
    Entry,         // a single-line text field
    PasswordText,  // a masked text field: its text is never exported
    CheckBox,      // a switch
    RadioButton,   // one segment of a segmented control
    List,
    ListItem,      // a code row
    Menu,          // a context menu
    MenuItem,
    Label,
    Heading,       // a section or screen title
    Dialog,        // a sheet or a confirmation
    ScrollPane,
};

// State bits of a record.
namespace accessible_state {
inline constexpr std::uint32_t enabled = 1u << 0;
inline constexpr std::uint32_t focusable = 1u << 1;
inline constexpr std::uint32_t focused = 1u << 2;
inline constexpr std::uint32_t selectable = 1u << 3;
inline constexpr std::uint32_t selected = 1u << 4;
inline constexpr std::uint32_t checkable = 1u << 5;
inline constexpr std::uint32_t checked = 1u << 6;
inline constexpr std::uint32_t showing = 1u << 7;  // drawn in this frame inside the visible area
inline constexpr std::uint32_t editable = 1u << 8;
inline constexpr std::uint32_t modal = 1u << 9;
inline constexpr std::uint32_t multi_line = 1u << 10;  // an entry whose text runs on several lines
}  // namespace accessible_state

// An entry's text as the records hold it: one copy shared by the records of every frame until the text
// changes (a long text is copied when it changes, not on every frame), never changed once made, and
// wiped when its last holder lets it go. Safe to hand to another thread.
class AccessibleText {
public:
    AccessibleText() = default;
    AccessibleText(std::string_view text)
        : held_(text.empty() ? nullptr : std::make_shared<const Held>(text)) {}
    AccessibleText(const char* text) : AccessibleText(std::string_view(text)) {}
    AccessibleText(const std::string& text) : AccessibleText(std::string_view(text)) {}

    [[nodiscard]] std::string_view view() const noexcept { return held_ ? held_->text.view() : std::string_view{}; }
    operator std::string_view() const noexcept { return view(); }
    [[nodiscard]] bool empty() const noexcept { return held_ == nullptr; }
    // A hash of the text, found once when the copy was made.
    [[nodiscard]] std::size_t hash() const noexcept { return held_ ? held_->hash : 0; }

    friend bool operator==(const AccessibleText& a, const AccessibleText& b) noexcept {
        return a.held_ == b.held_ || a.view() == b.view();
    }
    friend bool operator==(const AccessibleText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const AccessibleText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const AccessibleText& a, const char* b) noexcept { return a.view() == b; }

private:
    struct Held {
        explicit Held(std::string_view t) : text(t), hash(std::hash<std::string_view>()(t)) {}
        WipedString text;
        std::size_t hash;
    };
    std::shared_ptr<const Held> held_;
};

// One widget as drawn in one frame. `id` is the widget's toolkit id: stable across frames for the same
// widget, unique within a frame (0 is never used). `parent` is the id of the enclosing record, 0 for
// the window itself. The rectangle is in window coordinates, logical pixels.
struct AccessibleNode {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    AccessibleRole role = AccessibleRole::Label;
    WipedString name;         // the accessible name: a label, a field's hint, a row's spoken text
    AccessibleText text;      // an Entry's current text (empty for every other role, PasswordText included)
    std::uint32_t states = 0; // accessible_state bits
    float x = 0, y = 0, width = 0, height = 0;
    // A List: how many rows it holds, also those not drawn now (0: as many as it has children). A record in
    // a list's row: the row's place from 1, with the list's `set_size` (0 elsewhere). A long list draws
    // only the rows in view; these say where those are and how many there are.
    std::uint32_t set_size = 0;
    std::uint32_t position = 0;

    friend bool operator==(const AccessibleNode&, const AccessibleNode&) = default;
};

// Everything one frame exported: its nodes in drawing order (a parent before its children) and the
// texts to announce (a toast posted in this frame).
struct AccessibleFrame {
    std::vector<AccessibleNode> nodes;
    std::vector<WipedString> announcements;
};

// The window the records belong to: its place on the screen and size (logical pixels), whether it is
// shown, and whether it has the keyboard focus.
struct AccessibleWindow {
    int x = 0, y = 0, width = 0, height = 0;
    bool shown = true;
    bool active = false;

    friend bool operator==(const AccessibleWindow&, const AccessibleWindow&) = default;
};

// A request of an assistive technology, carried out by the next frame on the widget of that id.
struct AccessibleAction {
    enum class Kind : std::uint8_t {
        Click,    // as if the widget were clicked (buttons, links, rows, switches, segments, menu items)
        Focus,    // give the widget the keyboard focus
        SetText,  // replace an Entry's (or PasswordText's) whole text with `text`
    };
    std::uint32_t id = 0;
    Kind kind = Kind::Click;
    WipedString text;
};

}  // namespace brenlow
