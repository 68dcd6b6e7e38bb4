#pragma once
// The autostart entry (the program starts hidden in the tray at login) and the quoting of a program path
// for the Exec line of a desktop entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brenlow {

// The application id, which names the desktop files and the icon.
inline constexpr std::string_view application_id = "app.brenlow.Brenlow";

// The home directory: $HOME when set and not empty, else the user's entry in the password database.
[[nodiscard]] std::optional<std::filesystem::path> home_directory_path();

// An XDG base directory: the variable's value when it is an absolute path, else home/fallback; none
// without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view fallback);

// Why a path cannot stand in an Exec line.
enum class ExecQuoteError { ControlCharacter };

// The path as one quoted argument of an Exec line: inside double quotes, with a backslash before '"',
// '`', '$' and '\', '%' written as "%%", and then every backslash doubled (the escaping of all string
// values of a desktop file). Bytes that are not UTF-8 become U+FFFD. A path with a line feed or any other
// control character is refused.
[[nodiscard]] Result<std::string, ExecQuoteError> quote_exec_path(const std::filesystem::path& path);

// <config home>/autostart/app.brenlow.Brenlow.desktop, the config home being $XDG_CONFIG_HOME when it is an
// absolute path, else <home>/.config. None without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> autostart_path();

// The entry's whole text for a quoted program path.
[[nodiscard]] std::string autostart_entry_text(std::string_view quoted_program);

// The program's path: $APPIMAGE when set (as it is), else the running executable. None when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> program_path();

// With `enabled`, writes the autostart entry for the program's path (atomically, creating its directory);
// otherwise removes it. True on success, also when removing an entry that is not there. False without an
// autostart path, without a program path, for a path that cannot be quoted (nothing is written then), or
// when the file operation fails.
[[nodiscard]] bool set_autostart(bool enabled);

// Whether the autostart entry exists (the settings sheet's switch).
[[nodiscard]] bool autostart_enabled();

}  // namespace brenlow
