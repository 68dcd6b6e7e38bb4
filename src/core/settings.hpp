#pragma once
// The user's preferences and their file settings.json in the data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brenlow {

// Colour theme; System follows the desktop's preference.
enum class Theme { System, Light, Dark };

// The user's preferences. Fields in declaration order (also the order in settings.json).
struct Settings {
    Theme theme = Theme::System;
    std::uint32_t auto_lock_minutes = 15;  // idle minutes before the vault locks; 0 means never
    bool close_to_tray = true;             // closing the window hides it to the tray
    bool auto_update = true;               // periodic update checks
    bool tray_hint_shown = false;          // stored and written back; nothing else reads it

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads a Theme from its JSON string: exactly "System", "Light" or "Dark" (case-sensitive).
[[nodiscard]] std::optional<Theme> parse_theme(std::string_view text) noexcept;
// The JSON string of a Theme.
[[nodiscard]] std::string_view theme_name(Theme theme) noexcept;

// Reads settings text: an object (members in any order, other members skipped, absent members take
// their defaults, a member named twice is an error) or an array of the values in declaration order
// (missing trailing values take their defaults, more than five is an error). theme one of the three
// strings, auto_lock_minutes an integer 0..4294967295, the switches true or false. Any error fails
// the whole text; no partially applied Settings is ever returned.
[[nodiscard]] Result<Settings, JsonError> parse_settings(std::string_view text);

// The pretty text of settings.json: "{", one line per member in declaration order indented by two
// spaces ("name": value), "}" with no line feed after it.
[[nodiscard]] std::string settings_to_json(const Settings& settings);

// The largest settings.json read; the real file is a few hundred bytes.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024;

// Reads settings.json in the data directory. Never fails: a missing, unreadable or malformed file gives
// the defaults, and so does a link, anything that is not a regular file or a file larger than
// kMaxSettingsFileBytes. Never writes the file.
[[nodiscard]] Settings load_settings();
// As load_settings, from the given file.
[[nodiscard]] Settings load_settings(const std::filesystem::path& file);

// Writes settings.json in the data directory with atomic_write; a failure is dropped (the settings in
// memory keep their values).
void save_settings(const Settings& settings);
// As save_settings, to the given file and through the given writer.
void save_settings(const Settings& settings, const std::filesystem::path& file,
                   FileWriter& writer = system_file_writer());

}  // namespace brenlow
