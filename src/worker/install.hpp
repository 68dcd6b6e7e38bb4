#pragma once
// Installing a downloaded update: the running AppImage replaced in place and the new one started, or a
// Debian package handed to the desktop's opener. Both check the package once more first.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/update_package.hpp"
#include "platform/linux/opener.hpp"

namespace brenlow {

// What install_appimage needs besides the package.
struct AppImageInstall {
    std::optional<std::string> appimage;  // the APPIMAGE variable as read now (raw bytes); absent: not set
    std::string public_key;               // base64 of the update-signing key
    // Runs after the rename, right before the new AppImage starts: stops the instance server but keeps the
    // primary lock, so the new process hands its start to nobody and waits for the lock. Empty: nothing.
    std::function<void()> before_start;
    // Runs right after the start with its outcome: true lets go of the lock (the new process becomes the
    // primary), false serves again, so this process stays the one guarded primary. Empty: nothing.
    std::function<void(bool started)> after_start;
};

// Replaces the AppImage named by APPIMAGE with the package and starts it (no arguments, standard
// streams inherited, not waited for). The package is copied beside the target as ".{name}.update"
// (created afresh, never through a link) while its SHA-256 is computed, checked against the manifest
// and signature again, made 0755 and renamed over the target. Errors: "APPIMAGE não definido",
// "caminho do AppImage inválido", "sem permissão para atualizar em {dir} ({os error})" when the copy
// fails, the verification's text, or the operating system's text for the mode change, the rename or
// the start. On failure the target is unchanged; the temporary file is removed when it was made.
[[nodiscard]] Result<void, std::string> install_appimage(const PendingUpdate& update, const AppImageInstall& options);

// Checks the package file once more (SHA-256 and signature), then hands it to open_with_desktop.
[[nodiscard]] Result<void, std::string> hand_off_package(const PendingUpdate& update, std::string_view public_key,
                                                         const std::vector<std::vector<std::string>>& openers =
                                                             desktop_openers());

}  // namespace brenlow
