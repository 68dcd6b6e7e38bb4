#pragma once
// A program's window on a test's X server, found by what it carries and given the keyboard; and what a
// window manager does to it, done by a test on a display without one: iconify it (a window manager
// unmaps an iconified window) and ask it to close (the WM_DELETE_WINDOW message of its close button);
// and, with a window manager, the close request of a task bar.
//
// Windows come and go while a test looks (a tool tip, a dialog, another program's window): a look at the
// windows asks each one for its properties once, and one that is gone by then is passed over, never an
// error that ends the look.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_time.hpp"

namespace brenlow::test {

// What the wanted window carries; an empty field matches every window.
struct WindowWanted {
  pid_t pid = 0;              // its process (_NET_WM_PID)
  std::string title;          // its title (_NET_WM_NAME, else WM_NAME), exactly
  std::string wm_class;       // its WM_CLASS instance or class
  bool shown = false;         // only a window that is on the screen (it and its ancestors mapped)
};

namespace x11 {

inline xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t value = reply->atom;
  std::free(reply);
  return value;
}

// A property's bytes; nullopt when the window is gone (or the property is not set).
inline std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::string> value;
  if (reply->type != XCB_ATOM_NONE)
    value.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return value;
}

inline std::vector<xcb_window_t> windows_of(const std::string& bytes) {
  std::vector<xcb_window_t> ids(bytes.size() / sizeof(xcb_window_t));
  std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(xcb_window_t));
  return ids;
}

// The windows that may be a program's: the window manager's clients when one runs (its list on the root
// window), else the root window's children.
inline std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (auto clients = property(c, root, atom(c, "_NET_CLIENT_LIST"))) return windows_of(*clients);
  std::vector<xcb_window_t> children;
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
    const xcb_window_t* first = xcb_query_tree_children(tree);
    children.assign(first, first + xcb_query_tree_children_length(tree));
    std::free(tree);
  }
  return children;
}

inline bool viewable(xcb_connection_t* c, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const bool shown = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return shown;
}

inline bool carries(xcb_connection_t* c, xcb_window_t window, const WindowWanted& wanted) {
  if (wanted.pid > 0) {
    const auto pid = property(c, window, atom(c, "_NET_WM_PID"));
    std::uint32_t value = 0;
    if (!pid || pid->size() != sizeof value) return false;
    std::memcpy(&value, pid->data(), sizeof value);
    if (value != static_cast<std::uint32_t>(wanted.pid)) return false;
  }
  if (!wanted.title.empty()) {
    auto title = property(c, window, atom(c, "_NET_WM_NAME"));
    if (!title) title = property(c, window, XCB_ATOM_WM_NAME);
    if (title != wanted.title) return false;
  }
  if (!wanted.wm_class.empty()) {
    // "instance\0class\0"
    const auto value = property(c, window, XCB_ATOM_WM_CLASS);
    if (!value) return false;
    bool named = false;
    for (std::size_t start = 0; start < value->size() && !named;) {
      const std::size_t end = std::min(value->find('\0', start), value->size());
      named = std::string_view(*value).substr(start, end - start) == wanted.wm_class;
      start = end + 1;
    }
    if (!named) return false;
  }
  return !wanted.shown || viewable(c, window);
}

}  // namespace x11

// The first window that carries what is wanted, in one look at the windows; nullopt when none does now.
inline std::optional<xcb_window_t> find_window(xcb_connection_t* c, const WindowWanted& wanted) {
  for (const xcb_window_t window : x11::top_level_windows(c))
    if (x11::carries(c, window, wanted)) return window;
  return std::nullopt;
}

// The same, looked for again until one comes or `limit` (scaled for slow machines) has passed.
inline std::optional<xcb_window_t> wait_for_window(xcb_connection_t* c, const WindowWanted& wanted,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<xcb_window_t> found;
  eventually([&] { return (found = find_window(c, wanted)).has_value() || xcb_connection_has_error(c) != 0; }, limit);
  return found;
}

// Gives `window` the keyboard focus and waits until the server reports it there (a window not yet on
// the screen cannot take it: it is asked again until `limit`, scaled); false when the window is gone or
// never took it.
inline bool give_keyboard_focus(xcb_connection_t* c, xcb_window_t window,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  bool gone = false, there = false;
  eventually(
      [&] {
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
        gone = (error != nullptr && error->error_code == XCB_WINDOW) || xcb_connection_has_error(c) != 0;
        std::free(error);
        if (xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)) {
          there = focus->focus == window;
          std::free(focus);
        }
        return gone || there;
      },
      limit);
  return there && !gone;
}

class X11Client {
 public:
  explicit X11Client(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~X11Client() { xcb_disconnect(connection_); }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  [[nodiscard]] bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  [[nodiscard]] xcb_connection_t* connection() const { return connection_; }

  // The program's window once it is there (see wait_for_window).
  [[nodiscard]] std::optional<xcb_window_t> find_window(const WindowWanted& wanted,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for_window(connection_, wanted, limit);
  }
  [[nodiscard]] bool focus(xcb_window_t window) { return give_keyboard_focus(connection_, window); }

  // Iconifies the window as a window manager does: it is unmapped.
  void iconify(xcb_window_t window) {
    xcb_unmap_window(connection_, window);
    xcb_flush(connection_);
  }

  // Sends the close request of the window's close button.
  void request_close(xcb_window_t window) {
    xcb_client_message_event_t event = client_message(window, "WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

  // Asks the window manager to close the window, as a task bar's close does (_NET_CLOSE_WINDOW to the
  // root window); the manager passes the request on to the program. Works on a minimised window too.
  void request_close_through_manager(xcb_window_t window) {
    xcb_client_message_event_t event = client_message(window, "_NET_CLOSE_WINDOW");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2;  // from a pager or task bar
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

  // Whether the window is mapped (shown).
  [[nodiscard]] bool mapped(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    if (attributes == nullptr) return false;
    const bool viewable = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(attributes);
    return viewable;
  }

 private:
  // A client message of `type` about `window`, its data still empty.
  xcb_client_message_event_t client_message(xcb_window_t window, const char* type) {
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(type);
    return event;
  }

  xcb_atom_t atom(const char* name) { return x11::atom(connection_, name); }

  xcb_connection_t* connection_;
};

}  // namespace brenlow::test
