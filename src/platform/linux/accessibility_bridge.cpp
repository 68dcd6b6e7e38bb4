/*
 * Exposes the program's own widget tree to Linux assistive technologies through ATK and
 * at-spi2-atk, on a thread with its own GLib main context. The GUI thread publishes frames of flat
 * records; an idle source on the bridge thread applies each one with apply_frame, which diffs it
 * against the live ATK objects and emits an event per change. Requests from assistive technologies
 * (clicks, focus, text edits) go the other way: the ATK callbacks queue them in State, call the
 * wake function, and the GUI collects them with take_actions. State's mutex guards every field
 * both threads touch.
 */
#include "platform/linux/accessibility_bridge.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brenlow {

// ---------------------------------------------------------------------------------------------------
// Pure helpers

bool accessible_role_clickable(AccessibleRole role) noexcept {
    // Roles listed here get the click action through type_for and clickable_type; every other role
    // falls to the default and has none.
    switch (role) {
        case AccessibleRole::PushButton:
        case AccessibleRole::Link:
        case AccessibleRole::CheckBox:
        case AccessibleRole::RadioButton:
        case AccessibleRole::ListItem:
        case AccessibleRole::MenuItem:
            return true;
        default:
            return false;
    }
}

// Turns `before` into `after` as steps replayed in order. Example: before 1,2,3,4 and after 3,1,5:
// ids 4 and 2 go (index 3, then 1), leaving 1,3; that order differs from 3,1 in `after`, so 3 and
// 1 go too (index 1, then 0); then 3, 1 and 5 are added at 0, 1 and 2.
std::vector<ChildChange> plan_child_changes(const std::vector<std::uint32_t>& before,
                                            const std::vector<std::uint32_t>& after) {
    std::vector<ChildChange> steps;
    const std::unordered_set<std::uint32_t> wanted(after.begin(), after.end());
    std::vector<std::uint32_t> list = before;
    // Walking from the end means an erase never shifts entries still to be visited, and each
    // recorded index stays valid when the steps are replayed in the same order.
    for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
        if (!wanted.contains(list[static_cast<std::size_t>(i)])) {
            steps.push_back({ChildChange::Kind::Remove, i, list[static_cast<std::size_t>(i)]});
            list.erase(list.begin() + i);
        }
    }
    // The kept children must keep their relative order; otherwise they go and come back in place.
    const std::unordered_set<std::uint32_t> kept(list.begin(), list.end());
    std::vector<std::uint32_t> kept_in_new_order;
    for (std::uint32_t id : after)
        if (kept.contains(id)) kept_in_new_order.push_back(id);
    // Example: before 1,2 and after 1,3,2 keep their order, so only 3 is added, at index 1.
    // Because whole sequences are compared, one swap among kept children removes and re-adds every
    // kept child.
    if (kept_in_new_order != list) {
        for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i)
            steps.push_back({ChildChange::Kind::Remove, i, list[static_cast<std::size_t>(i)]});
        list.clear();
    }
    // A position already holding the wanted id is skipped; any other id is inserted at i, pushing
    // the rest right, so after the loop `list` equals `after`.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (i < list.size() && list[i] == after[i]) continue;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), after[i]);
        steps.push_back({ChildChange::Kind::Add, static_cast<int>(i), after[i]});
    }
    return steps;
}

namespace {

// A UTF-8 continuation byte has the form 10xxxxxx; every other byte starts a character, which is
// how these helpers count characters without decoding.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Byte offset of character `n` (clamped to the text's end).
std::size_t byte_offset(std::string_view text, int n) noexcept {
    // Counts character starts until the n-th (from 0). Example: in "aéb", with é two bytes long,
    // character 2 starts at byte 3. A negative n gives 0 and an n past the last character gives
    // the byte length.
    if (n <= 0) return 0;
    std::size_t i = 0;
    int count = 0;
    while (i < text.size()) {
        if (!is_continuation(text[i])) {
            if (count == n) return i;
            ++count;
        }
        ++i;
    }
    return text.size();
}

}  // namespace

int text_length(std::string_view text) noexcept {
    // Counts bytes that start a character; a stray continuation byte adds nothing.
    int n = 0;
    for (char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

WipedString text_slice(std::string_view text, int start, int end) {
    // Character range [start, end); a negative end means the text's end, and an empty or reversed
    // range gives an empty string. Example: text_slice("héllo", 1, 3) is "él".
    const std::size_t from = byte_offset(text, start);
    const std::size_t to = end < 0 ? text.size() : byte_offset(text, end);
    if (to <= from) return {};
    return WipedString(text.substr(from, to - from));
}

WipedString text_insert(std::string_view text, int position, std::string_view inserted) {
    // A position past the end is clamped by byte_offset, so the insertion appends; reserving the
    // final size first spares the appends a reallocation.
    const std::size_t at = byte_offset(text, position);
    WipedString out;
    out.reserve(text.size() + inserted.size());
    out.append(text.substr(0, at)).append(inserted).append(text.substr(at));
    return out;
}

WipedString text_erase(std::string_view text, int start, int end) {
    // Removes characters [start, end); a negative end erases to the end, and an end before start
    // erases nothing because `to` is raised to `from`. Example: text_erase("abcd", 1, 3) is "ad".
    const std::size_t from = byte_offset(text, start);
    const std::size_t to = end < 0 ? text.size() : std::max(from, byte_offset(text, end));
    WipedString out;
    out.reserve(text.size() - (to - from));
    out.append(text.substr(0, from));
    out.append(text.substr(to));
    return out;
}

std::optional<TextChange> text_change(std::string_view before, std::string_view after) {
    // Reports one replaced span: equal texts give nothing; otherwise the common byte prefix and
    // suffix are trimmed and what lies between is the removal and the insertion. Example: "abc" to
    // "abXc" has prefix 2 and suffix 1, so position 2, nothing removed, "X" inserted.
    if (before == after) return std::nullopt;
    // Common start, whole characters only.
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    while (prefix > 0 && prefix < before.size() && is_continuation(before[prefix])) --prefix;
    while (prefix > 0 && prefix < after.size() && is_continuation(after[prefix])) --prefix;
    // Common end, not overlapping the start, whole characters only.
    std::size_t suffix = 0;
    // Bounding the suffix by what the prefix leaves keeps the two from overlapping. Example: "aa"
    // to "aaa" gives prefix 2 and suffix 0, so "a" is inserted at 2 rather than counted twice.
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    while (suffix > 0 && is_continuation(before[before.size() - suffix])) --suffix;
    TextChange change;
    // The position is in characters, as ATK text signals expect, not in bytes.
    change.position = text_length(before.substr(0, prefix));
    change.removed = WipedString(before.substr(prefix, before.size() - prefix - suffix));
    change.inserted = WipedString(after.substr(prefix, after.size() - prefix - suffix));
    return change;
}

// ---------------------------------------------------------------------------------------------------
// The shared state between the GUI thread and the bridge's thread

namespace {

struct Node;

// A frame handed over and not yet applied. Announcements of frames that were replaced before the bridge
// applied them are kept.
struct Handover {
    AccessibleFrame frame;
    AccessibleWindow window;
    // Announcements of every publish since the last apply, in the order they came.
    std::vector<WipedString> announcements;
    // The highest action sequence the GUI had taken when it published this frame; apply_frame
    // drops pending edit text up to it.
    std::uint64_t actions_taken = 0;
};

// Starting until run_bridge knows whether at-spi2-atk came up, then Running or Failed; Stopped
// once the bridge thread has released its objects.
enum class Phase { Starting, Running, Failed, Stopped };

}  // namespace

struct AccessibilityBridge::State {
    Options options;

    // Guards phase, pending, apply_scheduled, actions, next_action, actions_taken and wake, the
    // fields both threads use.
    std::mutex mutex;
    // Signalled on every phase change; wait_ready sleeps on it.
    std::condition_variable changed;
    Phase phase = Phase::Starting;
    // At most one unapplied frame; a newer publish replaces its frame but keeps its announcements.
    std::optional<Handover> pending;
    // True while an idle source to apply `pending` is attached, so many publishes between two
    // applies attach only one.
    bool apply_scheduled = false;
    // Requests with their sequence numbers, in arrival order, until take_actions hands them out.
    std::vector<std::pair<std::uint64_t, AccessibleAction>> actions;
    std::uint64_t next_action = 1;
    // Largest sequence handed to the GUI; written by take_actions under the lock.
    std::uint64_t actions_taken = 0;
    // Set by set_wake and called without the lock after a request is queued; stop clears it so
    // nothing wakes the GUI after a stop.
    std::function<void()> wake;

    // GUI thread only: a fingerprint of what was handed over last, so that an unchanged frame wakes nobody.
    std::uint64_t handed_fingerprint = 0;
    AccessibleWindow handed_window{.shown = false};
    std::uint64_t handed_actions_taken = 0;
    // False until the first publish, so the first frame is handed over even if its fingerprint
    // equals the initial 0.
    bool handed_any = false;

    // Created in start and unreffed by stop once the thread has been joined.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Bridge thread only.
    AtkObject* app = nullptr;
    // The frame object, the app's child; apply_frame puts the records' top objects under it.
    AtkObject* window = nullptr;
    // The last window description applied; the window object reads its states and extents from it.
    AccessibleWindow window_state{.shown = false};
    // The live object for each record id; each entry holds one reference, dropped when the id
    // leaves a frame or the bridge stops.
    std::unordered_map<std::uint32_t, AtkObject*> nodes;
    // The announcement: a notification (with the text as its label) that is the window's last child
    // while it shows.
    AtkObject* notification = nullptr;
    AtkObject* notification_label = nullptr;
    bool notification_attached = false;
    // The pending hide of the notification, or null; hide_notification clears it when it fires.
    GSource* notification_timer = nullptr;

    // Queues a request of an assistive technology and wakes the GUI (bridge thread).
    std::uint64_t queue(AccessibleAction action) {
        // The wake function is copied under the lock and called after it is released, so a wake
        // that takes this mutex again does not deadlock. The returned sequence number is what
        // queue_text keeps in pending_action.
        std::function<void()> to_call;
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(mutex);
            seq = next_action++;
            actions.emplace_back(seq, std::move(action));
            to_call = wake;
        }
        if (to_call) to_call();
        return seq;
    }
};

namespace {

using State = AccessibilityBridge::State;

// ---------------------------------------------------------------------------------------------------
// The ATK objects: one instance layout for every kind, the interfaces chosen by the GType.

enum class Kind : std::uint8_t { App, Window, Node };

// Per-object data of every instance of the types below, allocated in instance_init and deleted in
// finalize.
struct Node {
    State* state = nullptr;  // null once the bridge stopped
    Kind kind = Kind::Node;
    // For the app and window objects this is never set and stays default.
    AccessibleNode record;
    AtkObject* parent = nullptr;           // not owned
    std::vector<AtkObject*> children;      // owned references
    // Set when the object leaves the tree; its state set is then DEFUNCT alone and it refuses
    // actions.
    bool defunct = false;
    std::optional<WipedString> pending_text;  // the text after the last queued edit
    // Sequence number of the request behind pending_text.
    std::uint64_t pending_action = 0;
};

// Instance layout of every type registered here: the AtkObject comes first, as GObject requires,
// then the pointer to its Node.
struct BrenlowAccessible {
    AtkObject parent_instance;
    Node* node;
};

struct BrenlowAccessibleClass {
    AtkObjectClass parent_class;
};

// Valid only for instances of base_type and the types derived from it; every callback below is
// installed on those types and reached only through their instances.
Node& node_of(gpointer object) { return *reinterpret_cast<BrenlowAccessible*>(object)->node; }

// AtkObject's class, captured when the base class is initialised; finalize and set_name chain to
// it.
gpointer accessible_parent_class = nullptr;

void accessible_instance_init(GTypeInstance* instance, gpointer) {
    // Every instance gets its Node at construction, so node_of is valid until finalize.
    reinterpret_cast<BrenlowAccessible*>(instance)->node = new Node();
}

// ATK keeps its own copy of an object's name, which may be a secret: it is wiped before ATK frees it.
void wipe_atk_name(AtkObject* object) {
    if (object->name != nullptr) secure_wipe(object->name, std::strlen(object->name));
}

void accessible_set_name(AtkObject* object, const gchar* name) {
    wipe_atk_name(object);
    ATK_OBJECT_CLASS(accessible_parent_class)->set_name(object, name);
}

// Releases the references this object holds on its children, deletes its Node, then chains to
// AtkObject's finalize; the name is wiped first, as in set_name.
void accessible_finalize(GObject* object) {
    wipe_atk_name(ATK_OBJECT(object));
    Node* node = std::exchange(reinterpret_cast<BrenlowAccessible*>(object)->node, nullptr);
    if (node != nullptr) {
        for (AtkObject* child : node->children) g_object_unref(child);
        delete node;
    }
    G_OBJECT_CLASS(accessible_parent_class)->finalize(object);
}

gint accessible_get_n_children(AtkObject* object) { return static_cast<gint>(node_of(object).children.size()); }

// Returns a new reference, as ATK's ref_child requires, or null for an index out of range.
AtkObject* accessible_ref_child(AtkObject* object, gint i) {
    const auto& children = node_of(object).children;
    if (i < 0 || static_cast<std::size_t>(i) >= children.size()) return nullptr;
    return ATK_OBJECT(g_object_ref(children[static_cast<std::size_t>(i)]));
}

// Not owned: the parent's children vector holds the reference that keeps this object alive, and
// remove_child_at clears this pointer.
AtkObject* accessible_get_parent(AtkObject* object) { return node_of(object).parent; }

// Linear search among the parent's children; -1 when the object has no parent or is not among its
// children.
gint accessible_get_index_in_parent(AtkObject* object) {
    const Node& node = node_of(object);
    if (node.parent == nullptr) return -1;
    const auto& siblings = node_of(node.parent).children;
    const auto it = std::find(siblings.begin(), siblings.end(), object);
    return it == siblings.end() ? -1 : static_cast<gint>(it - siblings.begin());
}

// The ATK states of an object as a bit set indexed by AtkStateType.
std::uint64_t state_bits(const Node& node) {
    // Example: an Entry record with states enabled and focused yields VISIBLE, ENABLED, SENSITIVE,
    // FOCUSED and SINGLE_LINE.
    std::uint64_t bits = 0;
    const auto set = [&bits](AtkStateType s) { bits |= std::uint64_t{1} << static_cast<unsigned>(s); };
    // A defunct object reports DEFUNCT only, whatever its record says.
    if (node.defunct) {
        set(ATK_STATE_DEFUNCT);
        return bits;
    }
    // The application object has no states.
    if (node.kind == Kind::App) return bits;
    if (node.kind == Kind::Window) {
        set(ATK_STATE_ENABLED);
        set(ATK_STATE_SENSITIVE);
        set(ATK_STATE_RESIZABLE);
        // A window whose bridge has stopped (state null) is never showing.
        if (node.state != nullptr && node.state->window_state.shown) {
            set(ATK_STATE_VISIBLE);
            set(ATK_STATE_SHOWING);
            if (node.state->window_state.active) set(ATK_STATE_ACTIVE);
        }
        return bits;
    }
    namespace s = accessible_state;
    // Every record present in a frame counts as VISIBLE; whether it is on screen comes from its
    // showing bit.
    const std::uint32_t st = node.record.states;
    set(ATK_STATE_VISIBLE);
    if (st & s::enabled) {
        set(ATK_STATE_ENABLED);
        set(ATK_STATE_SENSITIVE);
    }
    if (st & s::focusable) set(ATK_STATE_FOCUSABLE);
    if (st & s::focused) set(ATK_STATE_FOCUSED);
    if (st & s::selectable) set(ATK_STATE_SELECTABLE);
    if (st & s::selected) set(ATK_STATE_SELECTED);
    if (st & s::checkable) set(ATK_STATE_CHECKABLE);
    if (st & s::checked) set(ATK_STATE_CHECKED);
    if (st & s::showing) set(ATK_STATE_SHOWING);
    if (st & s::editable) set(ATK_STATE_EDITABLE);
    if (st & s::modal) set(ATK_STATE_MODAL);
    // Entries and password fields say whether they hold one line or many; other roles carry
    // neither state.
    if (node.record.role == AccessibleRole::Entry || node.record.role == AccessibleRole::PasswordText)
        set((st & s::multi_line) != 0 ? ATK_STATE_MULTI_LINE : ATK_STATE_SINGLE_LINE);
    return bits;
}

AtkStateSet* accessible_ref_state_set(AtkObject* object) {
    // A fresh AtkStateSet is built from the bit set on each query; the caller owns it.
    AtkStateSet* set = atk_state_set_new();
    const std::uint64_t bits = state_bits(node_of(object));
    for (unsigned i = 0; i < 64; ++i)
        if (bits & (std::uint64_t{1} << i)) atk_state_set_add_state(set, static_cast<AtkStateType>(i));
    return set;
}

AtkAttributeSet* add_attribute(AtkAttributeSet* set, const char* name, std::uint32_t value) {
    // The attribute and its strings come from GLib's allocator, the form ATK's attribute-set free
    // function releases.
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(std::to_string(value).c_str());
    // Prepending is constant time; the list ends up in the reverse order of the calls.
    return g_slist_prepend(set, attribute);
}

// A row's place in its list, as screen readers read it ("3 of 10000").
AtkAttributeSet* accessible_get_attributes(AtkObject* object) {
    const AccessibleNode& record = node_of(object).record;
    // A position of 0 means no place in a list, and app and window objects never have one: both
    // give no attributes. Example: position 3 and set_size 10000 give posinset 3 and setsize
    // 10000.
    if (node_of(object).kind != Kind::Node || record.position == 0) return nullptr;
    AtkAttributeSet* set = add_attribute(nullptr, "setsize", record.set_size);
    return add_attribute(set, "posinset", record.position);
}

void accessible_class_init(gpointer klass, gpointer) {
    // The derived types register no class_init of their own, so they inherit every vfunc set here.
    accessible_parent_class = g_type_class_peek_parent(klass);
    G_OBJECT_CLASS(klass)->finalize = accessible_finalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_n_children = accessible_get_n_children;
    atk->ref_child = accessible_ref_child;
    atk->get_parent = accessible_get_parent;
    atk->get_index_in_parent = accessible_get_index_in_parent;
    atk->ref_state_set = accessible_ref_state_set;
    atk->get_attributes = accessible_get_attributes;
    atk->set_name = accessible_set_name;
}

// --- AtkComponent

// The object's rectangle in window coordinates.
AtkRectangle window_rect(const Node& node) {
    // A window's rectangle is its size at the origin; a window without bridge state uses a default
    // AccessibleWindow.
    if (node.kind == Kind::Window) {
        const AccessibleWindow& w = node.state != nullptr ? node.state->window_state : AccessibleWindow{};
        return {0, 0, w.width, w.height};
    }
    const AccessibleNode& r = node.record;
    // Record coordinates are already relative to the window.
    return {static_cast<gint>(r.x), static_cast<gint>(r.y), static_cast<gint>(r.width), static_cast<gint>(r.height)};
}

AtkRectangle screen_rect(const Node& node) {
    AtkRectangle rect = window_rect(node);
    // Adds the window's screen origin; an object whose bridge stopped keeps window coordinates.
    if (node.state != nullptr) {
        rect.x += node.state->window_state.x;
        rect.y += node.state->window_state.y;
    }
    return rect;
}

void component_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                           AtkCoordType coord_type) {
    const Node& node = node_of(component);
    // Screen coordinates for ATK_XY_SCREEN and for the window itself, window coordinates
    // otherwise. Example: window at (100,50), record at (10,20), parent record at (5,5): screen
    // (110,70), window (10,20), parent (5,15).
    AtkRectangle rect = coord_type == ATK_XY_SCREEN || node.kind == Kind::Window ? screen_rect(node) : window_rect(node);
    // A window asked for window coordinates reports its own size at 0,0.
    if (node.kind == Kind::Window && coord_type == ATK_XY_WINDOW) rect = window_rect(node);
    // Parent coordinates subtract only a parent node's position; a node directly under the window
    // already has them, since the window sits at 0,0 in its own coordinates.
    if (coord_type == ATK_XY_PARENT && node.kind == Kind::Node && node.parent != nullptr &&
        node_of(node.parent).kind == Kind::Node) {
        const AtkRectangle outer = window_rect(node_of(node.parent));
        rect.x -= outer.x;
        rect.y -= outer.y;
    }
    // Each out pointer may be null.
    if (x) *x = rect.x;
    if (y) *y = rect.y;
    if (width) *width = rect.width;
    if (height) *height = rect.height;
}

gboolean component_grab_focus(AtkComponent* component) {
    Node& node = node_of(component);
    // Only record objects of a running bridge that are still in the tree can take focus.
    if (node.kind != Kind::Node || node.state == nullptr || node.defunct) return FALSE;
    // TRUE means the request was queued, not that focus has moved; the GUI carries it out after
    // take_actions.
    node.state->queue(AccessibleAction{.id = node.record.id, .kind = AccessibleAction::Kind::Focus, .text = {}});
    return TRUE;
}

AtkLayer component_get_layer(AtkComponent* component) {
    return node_of(component).kind == Kind::Window ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void component_init(gpointer iface, gpointer) {
    auto* c = static_cast<AtkComponentIface*>(iface);
    c->get_extents = component_get_extents;
    c->grab_focus = component_grab_focus;
    c->get_layer = component_get_layer;
}

// --- AtkAction

gboolean action_do_action(AtkAction* action, gint i) {
    Node& node = node_of(action);
    // Only action 0, the click, exists; a defunct object or one whose bridge stopped refuses it.
    if (i != 0 || node.state == nullptr || node.defunct) return FALSE;
    node.state->queue(AccessibleAction{.id = node.record.id, .kind = AccessibleAction::Kind::Click, .text = {}});
    return TRUE;
}

gint action_get_n_actions(AtkAction*) { return 1; }

const gchar* action_get_name(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }

// Description and key binding are empty for the click and null for any other index.
const gchar* action_get_empty(AtkAction*, gint i) { return i == 0 ? "" : nullptr; }

void action_init(gpointer iface, gpointer) {
    auto* a = static_cast<AtkActionIface*>(iface);
    a->do_action = action_do_action;
    a->get_n_actions = action_get_n_actions;
    a->get_name = action_get_name;
    a->get_localized_name = action_get_name;
    a->get_description = action_get_empty;
    a->get_keybinding = action_get_empty;
}

// --- AtkText and AtkEditableText (entries only)

std::string_view entry_text(const Node& node) { return node.record.text.view(); }

// Offsets are characters [start, end), -1 meaning the end as in text_slice; the caller frees the
// GLib copy.
gchar* text_get_text(AtkText* text, gint start, gint end) {
    return g_strdup(text_slice(entry_text(node_of(text)), start, end).c_str());
}

gint text_get_character_count(AtkText* text) { return text_length(entry_text(node_of(text))); }

// The caret is always reported at the end of the text, and text_set_caret_offset refuses to move
// it.
gint text_get_caret_offset(AtkText* text) { return text_length(entry_text(node_of(text))); }

gunichar text_get_character_at_offset(AtkText* text, gint offset) {
    const WipedString c = text_slice(entry_text(node_of(text)), offset, offset + 1);
    // Decodes the one-character slice; an offset past the end gives 0.
    return c.empty() ? 0 : g_utf8_get_char_validated(c.c_str(), static_cast<gssize>(c.size()));
}

gchar* text_get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
    const std::string_view all = entry_text(node_of(text));
    const int length = text_length(all);
    int from = 0, to = length;
    // Only character granularity is honoured; any other returns the whole text, offsets 0 to its
    // length. Example: "héllo" at offset 1 by character gives "é" with start 1 and end 2; at
    // offset 9 it gives "" with start and end 5.
    if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
        from = std::clamp(offset, 0, length);
        to = std::min(from + 1, length);
    }
    if (start) *start = from;
    if (end) *end = to;
    return g_strdup(text_slice(all, from, to).c_str());
}

gchar* text_get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
    // Character boundaries map to character granularity; every other boundary is answered as a
    // line, which here is the whole text.
    return text_get_string_at_offset(
        text, offset, boundary == ATK_TEXT_BOUNDARY_CHAR ? ATK_TEXT_GRANULARITY_CHAR : ATK_TEXT_GRANULARITY_LINE, start,
        end);
}

// No selection is ever reported.
gint text_get_n_selections(AtkText*) { return 0; }

gboolean text_set_caret_offset(AtkText*, gint) { return FALSE; }

void text_init(gpointer iface, gpointer) {
    auto* t = static_cast<AtkTextIface*>(iface);
    t->get_text = text_get_text;
    t->get_character_count = text_get_character_count;
    t->get_caret_offset = text_get_caret_offset;
    t->get_character_at_offset = text_get_character_at_offset;
    t->get_string_at_offset = text_get_string_at_offset;
    t->get_text_at_offset = text_get_text_at_offset;
    t->get_n_selections = text_get_n_selections;
    t->set_caret_offset = text_set_caret_offset;
}

// The text an edit starts from: the text of the last queued edit while the GUI has not shown it yet.
WipedString edit_base(const Node& node) {
    // Example: with "ab" shown, an insert of "c" queues "abc"; a following delete of character 0
    // then yields "bc", not "b".
    return node.pending_text ? *node.pending_text : WipedString(node.record.text.view());
}

void queue_text(Node& node, WipedString text) {
    // Nothing is queued once the bridge stopped or the object left the tree, so no request names a
    // stale id.
    if (node.state == nullptr || node.defunct) return;
    // Stored before queuing so the next edit builds on it.
    node.pending_text = text;
    node.pending_action = node.state->queue(
        AccessibleAction{.id = node.record.id, .kind = AccessibleAction::Kind::SetText, .text = std::move(text)});
}

void editable_set_text_contents(AtkEditableText* text, const gchar* string) {
    // A null string clears the field.
    queue_text(node_of(text), string != nullptr ? string : "");
}

void editable_insert_text(AtkEditableText* text, const gchar* string, gint length, gint* position) {
    Node& node = node_of(text);
    if (string == nullptr) return;
    // A negative length means the string is NUL-terminated.
    const std::string_view inserted(string, length < 0 ? std::strlen(string) : static_cast<std::size_t>(length));
    // Without a position the text is appended.
    const int at = position != nullptr ? *position : text_length(edit_base(node));
    queue_text(node, text_insert(edit_base(node), at, inserted));
    // The position is moved past the insertion, in characters. Example: "ab" with "xy" inserted at
    // 1 becomes "axyb" and the position 3.
    if (position != nullptr) *position = at + text_length(inserted);
}

void editable_delete_text(AtkEditableText* text, gint start, gint end) {
    Node& node = node_of(text);
    // Character range as in text_erase; a negative end deletes to the end.
    queue_text(node, text_erase(edit_base(node), start, end));
}

void editable_init(gpointer iface, gpointer) {
    auto* e = static_cast<AtkEditableTextIface*>(iface);
    e->set_text_contents = editable_set_text_contents;
    e->insert_text = editable_insert_text;
    e->delete_text = editable_delete_text;
}

// --- AtkTable (lists): one column, as many rows as the list holds; a row not drawn now has no object.

gint table_get_n_rows(AtkTable* table) {
    const Node& node = node_of(table);
    // A list that knows its full size reports it even when few rows are drawn; without one, the
    // drawn children are the rows.
    return static_cast<gint>(node.record.set_size != 0 ? node.record.set_size : node.children.size());
}

gint table_get_n_columns(AtkTable*) { return 1; }

// The first drawn object of row `row` (from 0): the record that carries its place, else the row-th child.
AtkObject* table_ref_at(AtkTable* table, gint row, gint column) {
    const Node& node = node_of(table);
    // Only column 0 and rows below the row count are answered.
    if (row < 0 || column != 0 || row >= table_get_n_rows(table)) return nullptr;
    for (AtkObject* child : node.children) {
        // Positions count from 1. Example: in a list of 10000 with rows 40 to 59 drawn, row 44
        // returns the child at position 45 and row 0 returns null.
        if (node_of(child).record.position == static_cast<std::uint32_t>(row) + 1) return ATK_OBJECT(g_object_ref(child));
    }
    // A list without set_size falls back to the child at that index.
    if (node.record.set_size == 0 && static_cast<std::size_t>(row) < node.children.size())
        return ATK_OBJECT(g_object_ref(node.children[static_cast<std::size_t>(row)]));
    return nullptr;
}

// With one column, a cell's index is its row and the reverse.
gint table_get_index_at(AtkTable*, gint row, gint column) { return column == 0 ? row : -1; }

gint table_get_row_at_index(AtkTable*, gint index) { return index; }

gint table_get_column_at_index(AtkTable*, gint) { return 0; }

void table_init(gpointer iface, gpointer) {
    auto* t = static_cast<AtkTableIface*>(iface);
    t->get_n_rows = table_get_n_rows;
    t->get_n_columns = table_get_n_columns;
    t->ref_at = table_ref_at;
    t->get_index_at = table_get_index_at;
    t->get_row_at_index = table_get_row_at_index;
    t->get_column_at_index = table_get_column_at_index;
}

// Leaves the interface's vtable as it is; adding it makes the window object an AtkWindow, the type
// that "window:" listeners look up.
void window_iface_init(gpointer, gpointer) {}

// --- The GTypes

GType base_type() {
    // Registered once by the static's initialiser; every type below derives from it and shares its
    // class and instance size.
    static const GType type = [] {
        const GTypeInfo info{sizeof(BrenlowAccessibleClass), nullptr, nullptr, accessible_class_init, nullptr, nullptr,
                             sizeof(BrenlowAccessible), 0, accessible_instance_init, nullptr};
        return g_type_register_static(ATK_TYPE_OBJECT, "BrenlowAccessible", &info, GTypeFlags{});
    }();
    return type;
}

GType derived_type(const char* name, std::initializer_list<std::pair<GType, GInterfaceInitFunc>> interfaces) {
    // No class or instance init of its own: the base's run for every derived class and instance,
    // so the vfuncs and Node set there apply.
    const GTypeInfo info{sizeof(BrenlowAccessibleClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                         sizeof(BrenlowAccessible), 0, nullptr, nullptr};
    // Each name is registered only once, through the static in its caller, since GLib refuses a
    // second type of the same name.
    const GType type = g_type_register_static(base_type(), name, &info, GTypeFlags{});
    for (const auto& [iface, init] : interfaces) {
        const GInterfaceInfo iface_info{init, nullptr, nullptr};
        g_type_add_interface_static(type, iface, &iface_info);
    }
    return type;
}

GType window_type() {
    static const GType type = derived_type("BrenlowAccessibleWindow",
                                           {{ATK_TYPE_COMPONENT, component_init}, {ATK_TYPE_WINDOW, window_iface_init}});
    return type;
}

GType plain_type() {
    static const GType type = derived_type("BrenlowAccessibleNode", {{ATK_TYPE_COMPONENT, component_init}});
    return type;
}

GType clickable_type() {
    static const GType type = derived_type("BrenlowAccessibleClickable",
                                           {{ATK_TYPE_COMPONENT, component_init}, {ATK_TYPE_ACTION, action_init}});
    return type;
}

GType list_type() {
    static const GType type = derived_type("BrenlowAccessibleList",
                                           {{ATK_TYPE_COMPONENT, component_init}, {ATK_TYPE_TABLE, table_init}});
    return type;
}

GType entry_type() {
    static const GType type = derived_type(
        "BrenlowAccessibleEntry",
        {{ATK_TYPE_COMPONENT, component_init}, {ATK_TYPE_TEXT, text_init}, {ATK_TYPE_EDITABLE_TEXT, editable_init}});
    return type;
}

// The GType of a record: what its role lets an assistive technology do. A password field exposes no text.
GType type_for(AccessibleRole role) {
    // apply_frame recreates an object whenever this result differs from the object's current
    // GType.
    if (role == AccessibleRole::Entry) return entry_type();
    if (role == AccessibleRole::List) return list_type();
    if (accessible_role_clickable(role)) return clickable_type();
    return plain_type();
}

AtkRole atk_role_of(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Panel: return ATK_ROLE_PANEL;
        case AccessibleRole::PushButton: return ATK_ROLE_PUSH_BUTTON;
        case AccessibleRole::Link: return ATK_ROLE_LINK;
        case AccessibleRole::Entry: return ATK_ROLE_ENTRY;
        case AccessibleRole::PasswordText: return ATK_ROLE_PASSWORD_TEXT;
        case AccessibleRole::CheckBox: return ATK_ROLE_CHECK_BOX;
        case AccessibleRole::RadioButton: return ATK_ROLE_RADIO_BUTTON;
        case AccessibleRole::List: return ATK_ROLE_LIST;
        case AccessibleRole::ListItem: return ATK_ROLE_LIST_ITEM;
        case AccessibleRole::Menu: return ATK_ROLE_MENU;
        case AccessibleRole::MenuItem: return ATK_ROLE_MENU_ITEM;
        case AccessibleRole::Label: return ATK_ROLE_LABEL;
        case AccessibleRole::Heading: return ATK_ROLE_HEADING;
        case AccessibleRole::Dialog: return ATK_ROLE_DIALOG;
        case AccessibleRole::ScrollPane: return ATK_ROLE_SCROLL_PANE;
    }
    // Reached only for values outside the listed roles.
    return ATK_ROLE_UNKNOWN;
}

AtkObject* new_object(GType type, State* state, Kind kind, AtkRole role, const char* name) {
    // The new object starts with one reference, owned by the caller.
    auto* object = ATK_OBJECT(g_object_new(type, nullptr));
    Node& node = node_of(object);
    node.state = state;
    node.kind = kind;
    atk_object_set_role(object, role);
    // Goes through accessible_set_name, so any earlier name is wiped there too.
    atk_object_set_name(object, name);
    return object;
}

// ---------------------------------------------------------------------------------------------------
// The process's ATK toolkit layer: the root object and the global event listeners that at-spi2-atk
// registers (emission hooks on the named signals).

// One listener of at-spi2-atk on one signal. The hook passes on only emissions of this bridge's objects
// on the bridge's thread: GTK (the tray thread) emits the same ATK signals for objects of its own.
struct Hook {
    // The at-spi2-atk listener and the event type string handed back to it as data.
    GSignalEmissionHook listener = nullptr;
    std::string event_type;
    // Kept so the emission hook can be removed later.
    guint signal_id = 0;
    gulong hook_id = 0;
};

struct Listeners {
    std::mutex mutex;
    // The object util_get_root hands out; cleared when its bridge stops.
    AtkObject* root = nullptr;
    // The thread whose emissions reach listeners; reset to no thread at stop, which silences every
    // hook.
    std::thread::id owner;
    // Ids come from `next`, starting at 1, so 0 stays free as the failure value.
    std::map<guint, std::unique_ptr<Hook>> hooks;
    guint next = 1;
};

Listeners& listeners() {
    static Listeners* l = new Listeners();  // never destroyed: hooks may run while the process exits
    return *l;
}

gboolean filtered_hook(GSignalInvocationHint* hint, guint n_params, const GValue* params, gpointer data) {
    const Hook* hook = static_cast<const Hook*>(data);
    // Always returns TRUE so the emission hook stays installed; an emission whose first parameter
    // is not an object passes without calling the listener.
    if (n_params == 0 || !G_VALUE_HOLDS_OBJECT(&params[0])) return TRUE;
    gpointer instance = g_value_get_object(&params[0]);
    // Objects of other types, such as another toolkit's, are passed over here.
    if (instance == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(instance, base_type())) return TRUE;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        // Checked under the lock because other threads may emit while run_bridge resets the owner.
        if (l.owner != std::this_thread::get_id()) return TRUE;
    }
    // Passes the registered event-type string as the listener's data pointer.
    hook->listener(hint, n_params, params, const_cast<char*>(hook->event_type.c_str()));
    return TRUE;
}

guint util_add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type) {
    if (listener == nullptr || event_type == nullptr) return 0;
    // Accepted forms are "window:signal" and a three-part "prefix:type:signal". Example:
    // "window:activate" hooks AtkWindow's activate and "x:AtkObject:state-change" hooks
    // AtkObject's state-change; any other shape returns 0.
    gchar** parts = g_strsplit(event_type, ":", 3);
    const guint n = g_strv_length(parts);
    std::string type_name, signal_name;
    if (n == 2 && std::strcmp(parts[0], "window") == 0) {
        type_name = "AtkWindow";
        signal_name = parts[1];
    } else if (n == 3) {
        type_name = parts[1];
        signal_name = parts[2];
    }
    g_strfreev(parts);
    // An unknown type name fails with 0 before anything is registered.
    const GType type = type_name.empty() ? 0 : g_type_from_name(type_name.c_str());
    if (type == 0) return 0;
    // Signals exist once the class (or the interface's default vtable) was created; kept for good.
    if (G_TYPE_IS_INTERFACE(type)) {
        g_type_default_interface_ref(type);
    } else if (G_TYPE_IS_CLASSED(type)) {
        g_type_class_ref(type);
    }
    const guint signal_id = g_signal_lookup(signal_name.c_str(), type);
    // A signal the type lacks also fails with 0.
    if (signal_id == 0) return 0;
    auto hook = std::make_unique<Hook>();
    hook->listener = listener;
    hook->event_type = event_type;
    hook->signal_id = signal_id;
    // The Hook's address is the emission hook's data; the unique_ptr kept in `hooks` keeps it
    // alive until the emission hook is removed.
    hook->hook_id = g_signal_add_emission_hook(signal_id, 0, filtered_hook, hook.get(), nullptr);
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    const guint id = l.next++;
    l.hooks[id] = std::move(hook);
    return id;
}

void util_remove_global_event_listener(guint id) {
    // The Hook leaves the map under the lock, but the emission hook is removed outside it and the
    // Hook is freed only after that, at the end of the function.
    std::unique_ptr<Hook> hook;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        const auto it = l.hooks.find(id);
        // Unknown ids, 0 among them, are ignored.
        if (it == l.hooks.end()) return;
        hook = std::move(it->second);
        l.hooks.erase(it);
    }
    g_signal_remove_emission_hook(hook->signal_id, hook->hook_id);
}

// Removes the hooks left behind (GTK's toolkit layer, once installed, gets the bridge's removals).
void remove_all_listeners() {
    std::map<guint, std::unique_ptr<Hook>> hooks;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        hooks.swap(l.hooks);
    }
    for (auto& [id, hook] : hooks) g_signal_remove_emission_hook(hook->signal_id, hook->hook_id);
}

// Key snooping is not offered: a registration gets 0 and a removal does nothing.
guint util_add_key_event_listener(AtkKeySnoopFunc, gpointer) { return 0; }
void util_remove_key_event_listener(guint) {}

AtkObject* util_get_root() {
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    return l.root;
}

const gchar* util_get_toolkit_name() { return "Brenlow"; }
const gchar* util_get_toolkit_version() { return "1.0"; }

void install_toolkit_layer(AtkObject* root) {
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        l.root = root;
        l.owner = std::this_thread::get_id();
    }
    // The class reference is never dropped, so these vfuncs stay in ATK's util class for the
    // process's life; run_bridge calls this before atk_bridge_adaptor_init, which registers its
    // listeners through them.
    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    util->add_global_event_listener = util_add_global_event_listener;
    util->remove_global_event_listener = util_remove_global_event_listener;
    util->add_key_event_listener = util_add_key_event_listener;
    util->remove_key_event_listener = util_remove_key_event_listener;
    util->get_root = util_get_root;
    util->get_toolkit_name = util_get_toolkit_name;
    util->get_toolkit_version = util_get_toolkit_version;
    // ATK's own types, so that listeners named by them find their signals.
    (void)atk_text_get_type();
    (void)atk_component_get_type();
    (void)atk_window_get_type();
    (void)atk_action_get_type();
}

// ---------------------------------------------------------------------------------------------------
// Applying a frame to the tree (bridge thread)

void notify_states(AtkObject* object, std::uint64_t before, std::uint64_t after) {
    // One state-change event per differing bit. Example: before FOCUSED and VISIBLE, after VISIBLE
    // only, sends FOCUSED false and nothing for VISIBLE.
    const std::uint64_t changed = before ^ after;
    for (unsigned i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (changed & bit) atk_object_notify_state_change(object, static_cast<AtkState>(i), (after & bit) != 0);
    }
}

void emit_bounds(AtkObject* object) {
    // The signal carries screen coordinates.
    AtkRectangle rect = screen_rect(node_of(object));
    g_signal_emit_by_name(object, "bounds-changed", &rect);
}

// Brings a kept object to its new record, emitting an event for each change.
void update_object(AtkObject* object, const AccessibleNode& record) {
    Node& node = node_of(object);
    // Swapped in first, so ATK getters called from the signal handlers below already see the new
    // record.
    const AccessibleNode old = std::exchange(node.record, record);
    // Name and role are touched only when they changed.
    if (old.name != record.name) atk_object_set_name(object, record.name.c_str());
    if (old.role != record.role) atk_object_set_role(object, atk_role_of(record.role));
    if (old.states != record.states) {
        Node before = node;  // state bits depend only on the record and the kind
        before.children.clear();
        before.record = old;
        notify_states(object, state_bits(before), state_bits(node));
    }
    if (old.x != record.x || old.y != record.y || old.width != record.width || old.height != record.height)
        emit_bounds(object);
    // Text events go out for entries only, so a password field's text never appears in a signal; a
    // change is sent as a removal, then an insertion at the same character position. Example: "ab"
    // to "axb" sends only text-insert of "x" at 1.
    if (record.role == AccessibleRole::Entry && old.text != record.text) {
        if (const std::optional<TextChange> change = text_change(old.text, record.text)) {
            if (!change->removed.empty())
                g_signal_emit_by_name(object, "text-remove", change->position, text_length(change->removed),
                                      change->removed.c_str());
            if (!change->inserted.empty())
                g_signal_emit_by_name(object, "text-insert", change->position, text_length(change->inserted),
                                      change->inserted.c_str());
        }
    }
}

void remove_child_at(AtkObject* parent, int index, bool emit) {
    auto& children = node_of(parent).children;
    // The index comes from a plan step or from accessible_get_index_in_parent.
    AtkObject* child = children[static_cast<std::size_t>(index)];
    children.erase(children.begin() + index);
    node_of(child).parent = nullptr;
    // The remove signal is emitted while the parent's reference is still held, so listeners get a
    // live child; the unref comes last.
    if (emit) g_signal_emit_by_name(parent, "children-changed::remove", index, child);
    g_object_unref(child);
}

void add_child_at(AtkObject* parent, int index, AtkObject* child, bool emit) {
    auto& children = node_of(parent).children;
    // The parent takes its own reference; the caller keeps any it had.
    children.insert(children.begin() + index, ATK_OBJECT(g_object_ref(child)));
    // apply_frame removes a child from any previous parent before adding it here.
    node_of(child).parent = parent;
    if (emit) g_signal_emit_by_name(parent, "children-changed::add", index, child);
}

std::vector<std::uint32_t> child_ids(AtkObject* parent) {
    std::vector<std::uint32_t> ids;
    // Ids of the current children in order: the `before` of plan_child_changes.
    for (AtkObject* child : node_of(parent).children) ids.push_back(node_of(child).record.id);
    return ids;
}

void set_showing(AtkObject* object, bool showing, bool emit) {
    Node& node = node_of(object);
    // Used for the notification and its label; it replaces their whole state word with enabled,
    // plus showing when shown.
    const bool was = (node.record.states & accessible_state::showing) != 0;
    // No change, no event.
    if (was == showing) return;
    node.record.states = showing ? (accessible_state::enabled | accessible_state::showing) : accessible_state::enabled;
    if (emit) atk_object_notify_state_change(object, ATK_STATE_SHOWING, showing);
}

gboolean hide_notification(gpointer data) {
    State& state = *static_cast<State*>(data);
    // Cleared first: the source is finishing, so announce must not destroy it again.
    state.notification_timer = nullptr;
    // Only the notification emits; its label changes silently.
    set_showing(state.notification, false, true);
    set_showing(state.notification_label, false, false);
    if (state.notification_attached) {
        // Detached with a children-changed event, so the next announcement is a fresh child
        // addition.
        remove_child_at(state.window, accessible_get_index_in_parent(state.notification), true);
        state.notification_attached = false;
    }
    return G_SOURCE_REMOVE;
}

// Screen readers speak a notification that starts showing (Orca of Debian 12 ignores ATK's
// "announcement" signal, and a newer one would speak both): the text becomes the label of the
// window's notification, which shows for as long as a toast does.
void announce(State& state, const WipedString& text) {
    // Hiding first means a second announcement while one shows still turns SHOWING from false to
    // true, the transition screen readers speak.
    set_showing(state.notification, false, true);
    atk_object_set_name(state.notification_label, text.c_str());
    // The record's name is kept in step with the ATK name.
    node_of(state.notification_label).record.name = text;
    if (!state.notification_attached) {
        // Appended as the window's last child; apply_frame keeps it there under id 0.
        add_child_at(state.window, accessible_get_n_children(state.window), state.notification, true);
        state.notification_attached = true;
    }
    // The label shows silently before the notification emits, so a reader that inspects the
    // notification finds its text already there.
    set_showing(state.notification_label, true, false);
    set_showing(state.notification, true, true);
    // A running timer is replaced, so the newest announcement sets how long it shows.
    if (state.notification_timer != nullptr) g_source_destroy(state.notification_timer);
    // GLib reads this interval in milliseconds.
    GSource* timer = g_timeout_source_new(static_cast<guint>(state.options.announcement_shown.count()));
    g_source_set_callback(timer, hide_notification, &state, nullptr);
    g_source_attach(timer, state.context);
    // The context holds the source now; the pointer is kept only to destroy it early.
    g_source_unref(timer);
    state.notification_timer = timer;
}

void apply_frame(State& state, Handover handover) {
    // The window itself.
    const AccessibleWindow old_window = state.window_state;
    const AccessibleWindow& window = handover.window;
    if (old_window != window) {
        const std::uint64_t before = state_bits(node_of(state.window));
        state.window_state = window;
        notify_states(state.window, before, state_bits(node_of(state.window)));
        if (old_window.x != window.x || old_window.y != window.y || old_window.width != window.width ||
            old_window.height != window.height)
            emit_bounds(state.window);
        if (old_window.active != window.active)
            g_signal_emit_by_name(state.window, window.active ? "activate" : "deactivate");
    }

    // The records of this frame: each id once, each parent drawn before its children (else the window).
    std::vector<const AccessibleNode*> records;
    std::unordered_map<std::uint32_t, const AccessibleNode*> by_id;
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
    // A hidden window exposes no records, so every object leaves.
    if (window.shown) {
        for (const AccessibleNode& record : handover.frame.nodes) {
            // Id 0 is taken by the window and the notification, and a repeated id keeps its first
            // record.
            if (record.id == 0 || by_id.contains(record.id)) continue;
            // A parent not seen earlier in the frame puts the record under the window. Example:
            // records 5 (parent 0), 7 (parent 5), 9 (parent 12), 12 give 9 the window as parent,
            // because 12 comes after it.
            parent_of[record.id] = by_id.contains(record.parent) ? record.parent : 0;
            by_id[record.id] = &record;
            records.push_back(&record);
        }
    }

    // Objects that go: gone from the frame, or whose role now needs other interfaces.
    std::unordered_set<std::uint32_t> leaving;
    for (const auto& [id, object] : state.nodes) {
        const auto it = by_id.find(id);
        // A role needing other interfaces (a label turning into a button needs the action
        // interface) makes a new object, since an object's GType cannot change.
        if (it == by_id.end() || G_OBJECT_TYPE(object) != type_for(it->second->role)) leaving.insert(id);
    }
    std::vector<AtkObject*> gone;
    for (std::uint32_t id : leaving) {
        AtkObject* object = state.nodes.at(id);
        AtkObject* parent = node_of(object).parent;
        if (parent != nullptr) {
            // Removal is announced only under a parent that stays; under a leaving parent the
            // subtree goes without events.
            const bool parent_stays = parent == state.window || !leaving.contains(node_of(parent).record.id);
            remove_child_at(parent, accessible_get_index_in_parent(object), parent_stays);
        }
        gone.push_back(object);
        // The reference state.nodes held moves to `gone` until the loop below drops it.
        state.nodes.erase(id);
    }
    for (AtkObject* object : gone) {
        // A removed object keeps its children out of the tree as well.
        Node& node = node_of(object);
        while (!node.children.empty()) remove_child_at(object, static_cast<int>(node.children.size()) - 1, false);
        node.defunct = true;
        atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, TRUE);
        // Drops the reference state.nodes held; anyone still holding another sees a defunct
        // object.
        g_object_unref(object);
    }

    // New objects, and changes of the kept ones.
    std::unordered_set<AtkObject*> created;
    for (const AccessibleNode* record : records) {
        const auto it = state.nodes.find(record->id);
        if (it == state.nodes.end()) {
            // A new object starts with its record and no children; its children are attached
            // silently below.
            AtkObject* object = new_object(type_for(record->role), &state, Kind::Node, atk_role_of(record->role), record->name.c_str());
            node_of(object).record = *record;
            state.nodes.emplace(record->id, object);
            created.insert(object);
        } else {
            update_object(it->second, *record);
        }
    }

    // Children: silent inside new objects (they arrive whole), with events under kept ones.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> wanted;
    // Each parent's wanted child ids in frame order, 0 standing for the window.
    for (const AccessibleNode* record : records) wanted[parent_of[record->id]].push_back(record->id);
    // Among the window's children the notification (id 0) stays last while it shows.
    if (state.notification_attached) wanted[0].push_back(0);
    // Here id 0 is the notification, not the window.
    const auto object_of = [&state](std::uint32_t id) { return id == 0 ? state.notification : state.nodes.at(id); };
    // The window and every record are possible parents; one with no wanted children gets an empty
    // list, which removes any it had.
    std::vector<AtkObject*> parents = {state.window};
    for (const AccessibleNode* record : records) parents.push_back(state.nodes.at(record->id));
    // Removals everywhere first, so a child moving between parents is free before it is added.
    std::vector<std::pair<AtkObject*, std::vector<ChildChange>>> plans;
    for (AtkObject* parent : parents) {
        const std::uint32_t pid = parent == state.window ? 0 : node_of(parent).record.id;
        const auto w = wanted.find(pid);
        std::vector<std::uint32_t> after = w == wanted.end() ? std::vector<std::uint32_t>{} : w->second;
        std::vector<ChildChange> steps = plan_child_changes(child_ids(parent), after);
        if (steps.empty()) continue;
        // A parent created in this frame arrives whole, so its children are attached without
        // events.
        const bool emit = !created.contains(parent);
        for (const ChildChange& step : steps)
            if (step.kind == ChildChange::Kind::Remove) remove_child_at(parent, step.index, emit);
        plans.emplace_back(parent, std::move(steps));
    }
    for (auto& [parent, steps] : plans) {
        const bool emit = !created.contains(parent);
        // Additions run after every removal, in plan order, so each index is valid for the list as
        // it then stands.
        for (const ChildChange& step : steps) {
            if (step.kind != ChildChange::Kind::Add) continue;
            AtkObject* child = object_of(step.id);
            if (AtkObject* previous = node_of(child).parent; previous != nullptr) {
                // Still under the parent it had (its removal there comes from that parent's plan).
                remove_child_at(previous, accessible_get_index_in_parent(child), !created.contains(previous));
            }
            add_child_at(parent, step.index, child, emit);
        }
    }

    // Edits the GUI has shown since: the record's text is the truth again.
    for (auto& [id, object] : state.nodes) {
        Node& node = node_of(object);
        // An edit with a sequence at or below the frame's actions_taken was taken by the GUI
        // before it published this frame, so the record holds its result. Example: an edit with
        // sequence 7 is dropped once a frame arrives with actions_taken 7 or more.
        if (node.pending_text && node.pending_action <= handover.actions_taken) node.pending_text.reset();
    }

    // Only the last announcement is spoken; earlier ones of the same handover are superseded.
    if (!handover.announcements.empty()) announce(state, handover.announcements.back());
}

gboolean apply_pending(gpointer data) {
    State& state = *static_cast<State*>(data);
    std::optional<Handover> handover;
    {
        std::lock_guard lock(state.mutex);
        // Taking the handover and clearing the flag together means any publish after this point
        // attaches a new idle source.
        handover = std::exchange(state.pending, std::nullopt);
        state.apply_scheduled = false;
    }
    // Nothing is applied without the app object.
    if (handover && state.app != nullptr) apply_frame(state, std::move(*handover));
    return G_SOURCE_REMOVE;
}

void run_bridge(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    GMainContext* context = state.context;
    // Made the thread's default so sources created for the thread-default context land here, where
    // g_main_loop_run serves them.
    g_main_context_push_thread_default(context);

    // The tree starts as app over window; the notification and its label stay detached until the
    // first announcement.
    state.app = new_object(base_type(), &state, Kind::App, ATK_ROLE_APPLICATION, state.options.app_name.c_str());
    state.window = new_object(window_type(), &state, Kind::Window, ATK_ROLE_FRAME, state.options.window_name.c_str());
    add_child_at(state.app, 0, state.window, false);
    state.notification = new_object(plain_type(), &state, Kind::Node, ATK_ROLE_NOTIFICATION, "");
    state.notification_label = new_object(plain_type(), &state, Kind::Node, ATK_ROLE_LABEL, "");
    add_child_at(state.notification, 0, state.notification_label, false);
    // In place before the adaptor starts, so its listeners and root come from this bridge.
    install_toolkit_layer(state.app);

    // Zero means success; the adaptor talks to the accessibility bus and may take long, which
    // wait_ready bounds with start_limit.
    const bool ok = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
    if (ok) atk_bridge_set_event_context(context);
    {
        std::lock_guard lock(state.mutex);
        state.phase = ok ? Phase::Running : Phase::Failed;
    }
    // Wakes wait_ready with the outcome.
    state.changed.notify_all();

    if (ok) {
        // Runs until stop quits the loop.
        g_main_loop_run(state.loop);
        atk_bridge_adaptor_cleanup();
    }
    // On failure the loop never ran; the cleanup below runs either way.
    remove_all_listeners();

    // The objects may outlive the bridge in other hands: they forget it.
    for (auto& [id, object] : state.nodes) {
        // Objects still referenced elsewhere then answer as detached: no actions, no window
        // offset.
        node_of(object).state = nullptr;
        g_object_unref(object);
    }
    state.nodes.clear();
    // A pending hide would otherwise fire after the notification is released.
    if (state.notification_timer != nullptr) g_source_destroy(std::exchange(state.notification_timer, nullptr));
    for (AtkObject* object : {state.notification_label, state.notification}) {
        node_of(object).state = nullptr;
        g_object_unref(object);
    }
    state.notification = state.notification_label = nullptr;
    node_of(state.window).state = nullptr;
    node_of(state.app).state = nullptr;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        // Cleared only if the root is still this bridge's app.
        if (l.root == state.app) l.root = nullptr;
        l.owner = std::thread::id();
    }
    // The app's finalize releases its child references, the window's among them.
    g_object_unref(std::exchange(state.app, nullptr));
    state.window = nullptr;
    g_main_context_pop_thread_default(context);
    {
        std::lock_guard lock(state.mutex);
        state.phase = Phase::Stopped;
    }
    // Wakes any wait_ready still waiting.
    state.changed.notify_all();
}

// A 64-bit fingerprint of every field of the records: comparing it costs no copy of the last frame.
std::uint64_t frame_fingerprint(const std::vector<AccessibleNode>& nodes) {
    // Seeded with the record count, then each field group is folded in record order, so reordering
    // records also changes the result.
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ nodes.size();
    const auto mix = [&h](std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    };
    const std::hash<std::string_view> text_hash;
    for (const AccessibleNode& n : nodes) {
        // Two 32-bit fields share each 64-bit value.
        mix((std::uint64_t{n.id} << 32) | n.parent);
        mix((std::uint64_t{static_cast<std::uint8_t>(n.role)} << 32) | n.states);
        mix(text_hash(n.name));
        mix(n.text.hash());
        // Geometry is hashed by its 4-byte bit patterns, whatever the fields' type.
        std::uint32_t geometry[4];
        std::memcpy(&geometry[0], &n.x, 4);
        std::memcpy(&geometry[1], &n.y, 4);
        std::memcpy(&geometry[2], &n.width, 4);
        std::memcpy(&geometry[3], &n.height, 4);
        mix((std::uint64_t{geometry[0]} << 32) | geometry[1]);
        mix((std::uint64_t{geometry[2]} << 32) | geometry[3]);
        mix((std::uint64_t{n.set_size} << 32) | n.position);
    }
    return h;
}

bool bridge_disabled_by_environment() {
    // Only the exact value "1" disables the bridge; unset or any other value leaves it on.
    const char* value = std::getenv("NO_AT_BRIDGE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

AccessibilityBridge AccessibilityBridge::start(Options options) {
    // An empty bridge is returned, and every method of it returns at once.
    if (bridge_disabled_by_environment()) return {};
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    try {
        // The thread holds its own shared_ptr, so a detached thread keeps the state alive until
        // run_bridge returns.
        state->thread = std::thread([state] {
            pthread_setname_np(pthread_self(), "brenlow-a11y");
            run_bridge(state);
        });
    } catch (const std::system_error&) {
        // Without a thread the context and loop are released here, since stop will never reach
        // them.
        g_main_loop_unref(state->loop);
        g_main_context_unref(state->context);
        return {};
    }
    return AccessibilityBridge(std::move(state));
}

bool AccessibilityBridge::wait_ready() {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    // Waits at most start_limit; true only if the phase reached Running, false for Failed, Stopped
    // or a timeout.
    state_->changed.wait_for(lock, state_->options.start_limit, [&] { return state_->phase != Phase::Starting; });
    return state_->phase == Phase::Running;
}

// Stopping waits for the thread, except while it is still starting.
AccessibilityBridge::~AccessibilityBridge() { stop(); }

AccessibilityBridge::AccessibilityBridge(AccessibilityBridge&& other) noexcept : state_(std::move(other.state_)) {}

AccessibilityBridge& AccessibilityBridge::operator=(AccessibilityBridge&& other) noexcept {
    if (this != &other) {
        // The bridge being replaced is stopped first.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AccessibilityBridge::stop() noexcept {
    if (!state_) return;
    // Moved out first, so this object is empty and a second stop returns at once.
    std::shared_ptr<State> state = std::move(state_);
    bool running = false;
    {
        std::lock_guard lock(state->mutex);
        running = state->phase == Phase::Running;
        // With wake cleared under the lock, no request queued after this point wakes the GUI.
        state->wake = nullptr;
    }
    if (!running) {
        bool starting = false;
        {
            std::lock_guard lock(state->mutex);
            starting = state->phase == Phase::Starting;
        }
        // Still waiting for the bus: the thread ends by itself when the bus answers or gives up, and
        // keeps the state alive until then.
        if (starting) {
            state->thread.detach();
        } else {
            // Failed or already stopped: the thread is finishing its cleanup, so the join is short
            // and the loop and context can go.
            state->thread.join();
            g_main_loop_unref(state->loop);
            g_main_context_unref(state->context);
        }
        return;
    }
    // The quit runs on the bridge's context, where the loop runs; run_bridge then cleans up and
    // the join waits for it.
    g_main_context_invoke(
        state->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        state->loop);
    state->thread.join();
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
}

bool AccessibilityBridge::active() const noexcept {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->phase == Phase::Running;
}

// The function is called from the bridge thread, not from the GUI's.
void AccessibilityBridge::set_wake(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
}

void AccessibilityBridge::publish(AccessibleFrame frame, const AccessibleWindow& window) {
    if (!state_) return;
    State& state = *state_;
    // `actions_taken` changes only on this thread (take_actions), so it is read here without the lock.
    const std::uint64_t fingerprint = frame_fingerprint(frame.nodes);
    // A frame identical in records, window and actions taken, with no announcements, wakes nobody.
    // Example: publishing the same screen twice with nothing taken in between returns here the
    // second time.
    if (state.handed_any && frame.announcements.empty() && window == state.handed_window &&
        state.actions_taken == state.handed_actions_taken && fingerprint == state.handed_fingerprint)
        return;
    state.handed_fingerprint = fingerprint;
    state.handed_window = window;
    state.handed_actions_taken = state.actions_taken;
    state.handed_any = true;
    bool schedule = false;
    {
        std::lock_guard lock(state.mutex);
        // Once the bridge has left Running nothing is handed over.
        if (state.phase != Phase::Running) return;
        // An unapplied frame is replaced, but its announcements stay and the new ones are
        // appended.
        if (!state.pending) state.pending.emplace();
        Handover& h = *state.pending;
        for (WipedString& text : frame.announcements) h.announcements.push_back(std::move(text));
        frame.announcements.clear();
        h.frame = std::move(frame);
        h.window = window;
        // Tells apply_frame which edits the GUI had taken when it drew this frame.
        h.actions_taken = state.actions_taken;
        // Schedules only if no apply is scheduled already.
        schedule = !std::exchange(state.apply_scheduled, true);
    }
    if (schedule) {
        // The idle source runs apply_pending on the bridge thread; once attached, the context
        // holds its only reference.
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, apply_pending, &state, nullptr);
        g_source_attach(source, state.context);
        g_source_unref(source);
    }
}

std::vector<AccessibleAction> AccessibilityBridge::take_actions() {
    std::vector<AccessibleAction> out;
    if (!state_) return out;
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        auto& queue = state_->actions;
        // An empty queue returns nothing and wakes nobody.
        if (queue.empty()) return out;
        // A widget takes one request of a kind per frame. A text request carries the whole text, so the
        // last one for a field stands for all before it; further clicks or focus requests for the same
        // widget wait for the next frames.
        std::vector<std::pair<std::uint64_t, AccessibleAction>> later;
        std::map<std::pair<std::uint32_t, AccessibleAction::Kind>, std::size_t> taken;
        // Example: queue (1, click on 4), (2, text "a" for 9), (3, click on 4), (4, text "ab" for
        // 9) gives the click on 4 and text "ab" for 9; the second click waits, and actions_taken
        // becomes 4.
        for (auto& [seq, action] : queue) {
            const auto key = std::make_pair(action.id, action.kind);
            const auto it = taken.find(key);
            if (it == taken.end()) {
                taken.emplace(key, out.size());
                out.push_back(std::move(action));
            } else if (action.kind == AccessibleAction::Kind::SetText) {
                out[it->second] = std::move(action);
            } else {
                later.emplace_back(seq, std::move(action));
                continue;
            }
            // Only requests handed out or merged advance actions_taken; a deferred one does not.
            state_->actions_taken = std::max(state_->actions_taken, seq);
        }
        queue = std::move(later);
        // Deferred requests wake the GUI again so they are taken with a later frame.
        if (!queue.empty()) wake = state_->wake;
    }
    // Called outside the lock.
    if (wake) wake();
    return out;
}

}  // namespace brenlow
