#pragma once
// The desktop entry, icon and brenlow:// URL-scheme registration of a program run as an AppImage.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenlow {

// The entry's whole text for a quoted AppImage path.
[[nodiscard]] std::string desktop_entry_text(std::string_view quoted_appimage);

// <data home>/applications/app.brenlow.Brenlow.desktop; none without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> desktop_entry_path();

// The body of the unnamed start-up thread. Only with APPIMAGE set (to anything): unless the entry on disk
// already equals the new text byte for byte, writes the icon (the PNG bytes as they are) and the entry
// (atomically), rewrites an existing autostart entry with the new path, and runs
// "update-desktop-database <applications dir>" and "xdg-mime default app.brenlow.Brenlow.desktop
// x-scheme-handler/brenlow" (found on PATH, started with fixed arguments, waited for). Reports nothing;
// an AppImage path that cannot be quoted (a control character in it) installs nothing.
void install_desktop_entry(std::span<const std::uint8_t> icon_png);

}  // namespace brenlow
