#pragma once
// The theme an X11 desktop publishes through the X settings manager (the `_XSETTINGS_S<screen>`
// selection, whose owner keeps the settings in its `_XSETTINGS_SETTINGS` property). Xfce, MATE, Cinnamon
// and GNOME's settings daemon publish their GTK theme there, also where no desktop portal says whether
// dark is preferred.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brenlow {

// The settings of the X settings wire format that tell the theme; absent when not published.
struct XSettingsTheme {
  std::optional<std::string> theme_name;   // "Net/ThemeName"
  std::optional<std::int32_t> prefer_dark; // "Gtk/ApplicationPreferDarkTheme"
};

// Reads the `_XSETTINGS_SETTINGS` property's bytes: the byte order, a serial, the number of settings,
// then each setting (type, name, serial, value: an integer, a string or a colour, padded to 4 bytes).
// None when the data is cut short or malformed.
[[nodiscard]] std::optional<XSettingsTheme> parse_xsettings(std::span<const std::uint8_t> data);

// Dark or light by the published settings: ApplicationPreferDarkTheme 1 is dark; else a theme name
// ending in "-dark" (any letter case) is dark and any other name light; ApplicationPreferDarkTheme 0
// alone is light; nothing published: none.
[[nodiscard]] std::optional<bool> xsettings_dark(const XSettingsTheme& theme);

// Follows the X settings of the display in DISPLAY from the GUI thread, without a thread of its own:
// `dark()` reads the events that arrived since the last call (a changed property, a new or vanished
// settings manager) without waiting, and returns the current answer (none without an X display or a
// settings manager).
class XSettingsWatch {
 public:
  XSettingsWatch();
  ~XSettingsWatch();
  XSettingsWatch(const XSettingsWatch&) = delete;
  XSettingsWatch& operator=(const XSettingsWatch&) = delete;

  [[nodiscard]] std::optional<bool> dark();

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace brenlow
