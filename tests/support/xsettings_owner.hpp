#pragma once
// A small X settings manager for tests: it owns the `_XSETTINGS_S0` selection of a display, keeps the
// settings in the `_XSETTINGS_SETTINGS` property of its window in the X settings wire format, announces
// itself with a MANAGER message to the root window, and changes the settings on request.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace brenlow::test {

// One setting of the wire format.
struct XSetting {
  std::string name;
  enum class Type : std::uint8_t { Integer = 0, String = 1, Color = 2 } type = Type::Integer;
  std::int32_t integer = 0;
  std::string text;
};

// The settings in the wire format, least significant byte first unless `msb_first`.
inline std::vector<std::uint8_t> xsettings_bytes(const std::vector<XSetting>& settings, bool msb_first = false,
                                                 std::uint32_t serial = 1) {
  std::vector<std::uint8_t> out;
  const auto card = [&](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (msb_first ? width - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  const auto padded = [&](const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    while (out.size() % 4 != 0) out.push_back(0);
  };
  out.push_back(msb_first ? 1 : 0);
  out.insert(out.end(), 3, 0);
  card(serial, 4);
  card(static_cast<std::uint32_t>(settings.size()), 4);
  for (const XSetting& s : settings) {
    out.push_back(static_cast<std::uint8_t>(s.type));
    out.push_back(0);
    card(static_cast<std::uint32_t>(s.name.size()), 2);
    padded(s.name);
    card(serial, 4);
    switch (s.type) {
      case XSetting::Type::Integer:
        card(static_cast<std::uint32_t>(s.integer), 4);
        break;
      case XSetting::Type::String:
        card(static_cast<std::uint32_t>(s.text.size()), 4);
        padded(s.text);
        break;
      case XSetting::Type::Color:
        for (int i = 0; i < 4; ++i) card(0x8000, 2);
        break;
    }
  }
  return out;
}

// The settings manager of `display` (screen 0) while the object lives.
class XSettingsOwner {
 public:
  explicit XSettingsOwner(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    selection_ = intern("_XSETTINGS_S0");
    settings_ = intern("_XSETTINGS_SETTINGS");
    manager_ = intern("MANAGER");
  }
  ~XSettingsOwner() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  XSettingsOwner(const XSettingsOwner&) = delete;
  XSettingsOwner& operator=(const XSettingsOwner&) = delete;

  [[nodiscard]] bool ok() const { return c_ != nullptr && xcb_connection_has_error(c_) == 0 && selection_ != 0; }

  // Publishes `settings` (the first call also takes the selection and announces the manager).
  void publish(const std::vector<XSetting>& settings) {
    const std::vector<std::uint8_t> bytes = xsettings_bytes(settings, false, ++serial_);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, settings_, settings_, 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    if (!owning_) {
      xcb_set_selection_owner(c_, window_, selection_, XCB_CURRENT_TIME);
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = root_;
      ev.type = manager_;
      ev.data.data32[0] = XCB_CURRENT_TIME;
      ev.data.data32[1] = selection_;
      ev.data.data32[2] = window_;
      xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
      owning_ = true;
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip: all sent
  }

 private:
  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : 0;
    std::free(r);
    return atom;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = 0, settings_ = 0, manager_ = 0;
  std::uint32_t serial_ = 0;
  bool owning_ = false;
};

}  // namespace brenlow::test
