#pragma once
// What a window manager does to a program's window, done by a test on a display without one: find the
// window, iconify it (a window manager unmaps an iconified window) and ask it to close (the
// WM_DELETE_WINDOW message of its close button); and, with a window manager, the close request of a
// task bar.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow::test {

class X11Client {
 public:
  explicit X11Client(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~X11Client() { xcb_disconnect(connection_); }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  [[nodiscard]] bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  // The top-level window whose WM_CLASS names `wm_class` (the instance or the class), mapped or not.
  [[nodiscard]] std::optional<xcb_window_t> find_window(std::string_view wm_class) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      xcb_get_property_reply_t* prop = xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
          nullptr);
      if (prop == nullptr) continue;
      const std::string value(static_cast<const char*>(xcb_get_property_value(prop)),
                              static_cast<std::size_t>(xcb_get_property_value_length(prop)));
      std::free(prop);
      // "instance\0class\0"
      for (std::size_t start = 0; start < value.size();) {
        const std::size_t end = value.find('\0', start);
        const std::string_view part = std::string_view(value).substr(start, end == std::string::npos ? end : end - start);
        if (part == wm_class) found = children[i];
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    std::free(tree);
    return found;
  }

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

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_;
};

}  // namespace brenlow::test
