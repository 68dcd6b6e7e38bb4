/*
 * Decides whether an X11 desktop prefers a dark theme by reading the settings that the owner of
 * the screen's `_XSETTINGS_S<n>` selection keeps in a property on its window. `parse_xsettings`
 * walks that property's bytes through `WireReader`, keeping only the theme name and the dark
 * preference, and `xsettings_dark` turns those into an answer. `XSettingsWatch` opens its own XCB
 * connection, finds the selection owner and asks for its property and destroy events. Each
 * `dark()` call then drains pending events without blocking and re-reads or re-finds the owner
 * before returning the cached answer.
 */
#include "platform/linux/xsettings.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/text.hpp"

namespace brenlow {

namespace {

// A reader of the wire format's fields in its byte order.
class WireReader {
 public:
  // `msb_first` picks big-endian reading. `at_` starts at 0 and never passes `data_.size()`, so
  // the subtractions in the checks below cannot wrap.
  WireReader(std::span<const std::uint8_t> data, bool msb_first) : data_(data), msb_(msb_first) {}

  [[nodiscard]] bool skip(std::size_t n) {
    if (data_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  // Reads a `width`-byte unsigned number (1, 2 or 4 here). For bytes 01 02, big-endian gives
  // 0x0102; little-endian reads them back to front and gives 0x0201. On a short read the position
  // does not move.
  [[nodiscard]] std::optional<std::uint32_t> card(std::size_t width) {
    if (data_.size() - at_ < width) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint32_t byte = data_[at_ + (msb_ ? i : width - 1 - i)];
      v = (v << 8) | byte;
    }
    at_ += width;
    return v;
  }
  // `n` bytes, then the padding to a multiple of 4.
  [[nodiscard]] std::optional<std::string_view> padded_bytes(std::size_t n) {
    // Rounds up to the next multiple of 4: n=5 gives 8, n=4 stays 4, n=0 stays 0.
    const std::size_t padded = n + ((4 - n % 4) % 4);
    // Checking `n` against the whole buffer first means a huge `n`, whose rounded value could wrap
    // around, is refused before `padded` is trusted.
    if (n > data_.size() || data_.size() - at_ < padded) return std::nullopt;
    const std::string_view s(reinterpret_cast<const char*>(data_.data() + at_), n);
    at_ += padded;
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool msb_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<XSettingsTheme> parse_xsettings(std::span<const std::uint8_t> data) {
  // The first byte is the byte order, 0 or 1 (1 reads big-endian). Anything else, or an empty
  // buffer, is refused.
  if (data.empty() || data[0] > 1) return std::nullopt;
  WireReader in(data, data[0] == 1);
  if (!in.skip(4)) return std::nullopt;  // byte order and padding
  const auto serial = in.card(4);
  const auto count = in.card(4);
  if (!serial || !count) return std::nullopt;
  XSettingsTheme theme;
  // A `count` larger than the data can hold ends in a failed read, so the loop cannot run past the
  // buffer.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto type = in.card(1);
    if (!type || !in.skip(1)) return std::nullopt;
    const auto name_length = in.card(2);
    if (!name_length) return std::nullopt;
    const auto name = in.padded_bytes(*name_length);
    if (!name || !in.card(4)) return std::nullopt;  // the setting's last-change serial
    // Every type must be consumed in full, even for names that are not kept, or the next setting
    // would be read from the wrong offset. An unknown type's size is unknown, so it fails the
    // whole parse.
    switch (*type) {
      case 0: {  // integer
        const auto v = in.card(4);
        if (!v) return std::nullopt;
        if (*name == "Gtk/ApplicationPreferDarkTheme") theme.prefer_dark = static_cast<std::int32_t>(*v);
        break;
      }
      case 1: {  // string
        const auto length = in.card(4);
        if (!length) return std::nullopt;
        const auto value = in.padded_bytes(*length);
        if (!value) return std::nullopt;
        if (*name == "Net/ThemeName") theme.theme_name = std::string(*value);
        break;
      }
      case 2:  // colour: four 16-bit channels
        if (!in.skip(8)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return theme;
}

std::optional<bool> xsettings_dark(const XSettingsTheme& theme) {
  // A nonzero preference wins outright. A zero preference does not stop a "-dark" theme name from
  // answering dark.
  if (theme.prefer_dark && *theme.prefer_dark != 0) return true;
  if (theme.theme_name) {
    const std::string_view name = *theme.theme_name;
    constexpr std::string_view suffix = "-dark";
    // The size check keeps names shorter than five characters light; "Adwaita-Dark" compares
    // "-Dark" and is dark.
    return name.size() >= suffix.size() && starts_with_ascii_nocase(name.substr(name.size() - suffix.size()), suffix);
  }
  if (theme.prefer_dark) return false;
  return std::nullopt;
}

struct XSettingsWatch::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_atom_t selection = XCB_NONE;
  xcb_atom_t settings = XCB_NONE;
  xcb_atom_t manager = XCB_NONE;
  xcb_window_t owner = XCB_NONE;
  std::optional<bool> dark;
  // Starts at the clock's epoch, so the first `dark()` without an owner checks at once.
  std::chrono::steady_clock::time_point next_owner_check{};

  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }

  // With `only_if_exists` set to 0 the server creates the atom when it is missing. A failed
  // request yields `XCB_NONE`.
  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
  }

  // Asks who owns the selection now and, when someone does, watches that window and reads its settings.
  void find_owner() {
    // Cleared first, so when no one owns the selection the answer becomes none rather than the
    // last owner's.
    owner = XCB_NONE;
    dark.reset();
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (r != nullptr) owner = r->owner;
    std::free(r);
    if (owner == XCB_NONE) return;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Property-change events report edits to the settings; structure events report the owner
    // window's destruction. Both are read in `dark()`.
    xcb_change_window_attributes(c, owner, XCB_CW_EVENT_MASK, &mask);
    read_settings();
  }

  void read_settings() {
    dark.reset();
    // The property is read whole: a few kilobytes at most on any desktop.
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, owner, settings, settings, 0, 1u << 20), nullptr);
    if (r == nullptr) return;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r));
    // A property of another format, or a missing one, leaves `dark` empty.
    if (r->format == 8) {
      if (auto theme = parse_xsettings(std::span(bytes, length))) dark = xsettings_dark(*theme);
    }
    std::free(r);
  }
};

XSettingsWatch::XSettingsWatch() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  auto x = std::make_unique<Connection>();
  int screen_number = 0;
  x->c = xcb_connect(display, &screen_number);
  // Each early return leaves `x_` empty, and the connection closes as `x` goes out of scope, so
  // `dark()` answers none.
  if (x->c == nullptr || xcb_connection_has_error(x->c) != 0) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  // Steps to the screen named in DISPLAY; a number beyond the listed screens leaves no root.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return;
  x->root = it.data->root;
  x->selection = x->intern(("_XSETTINGS_S" + std::to_string(screen_number)).c_str());
  x->settings = x->intern("_XSETTINGS_SETTINGS");
  x->manager = x->intern("MANAGER");
  if (x->selection == XCB_NONE || x->settings == XCB_NONE) return;
  // A new settings manager announces itself with a MANAGER message to the root window.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(x->c, x->root, XCB_CW_EVENT_MASK, &mask);
  x->find_owner();
  // Sends the event-mask changes, which are not yet flushed, to the server.
  xcb_flush(x->c);
  x_ = std::move(x);
}

XSettingsWatch::~XSettingsWatch() = default;

std::optional<bool> XSettingsWatch::dark() {
  if (!x_ || xcb_connection_has_error(x_->c) != 0) return std::nullopt;
  Connection& x = *x_;
  bool owner_changed = false;
  bool settings_changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x.c)) {
    // The top bit marks events sent by another client, as the MANAGER announcement is, so it is
    // masked off before matching.
    switch (event->response_type & 0x7f) {
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (e->window == x.owner && e->atom == x.settings) settings_changed = true;
        break;
      }
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == x.owner) owner_changed = true;
        break;
      case XCB_CLIENT_MESSAGE: {
        const auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
        // In a MANAGER message the second 32-bit field carries the selection atom that changed
        // hands.
        if (e->type == x.manager && e->format == 32 && e->data.data32[1] == x.selection) owner_changed = true;
        break;
      }
      default:
        break;
    }
    std::free(event);
  }
  // Without a manager, look again now and then: one that started without announcing itself is found too.
  const auto now = std::chrono::steady_clock::now();
  if (x.owner == XCB_NONE && now >= x.next_owner_check) {
    owner_changed = true;
    x.next_owner_check = now + std::chrono::seconds(2);
  }
  // A new owner means a new property, and `find_owner` reads it too, so a settings change in the
  // same batch needs no separate read.
  if (owner_changed) {
    x.find_owner();
  } else if (settings_changed) {
    x.read_settings();
  }
  xcb_flush(x.c);
  return x.dark;
}

}  // namespace brenlow
