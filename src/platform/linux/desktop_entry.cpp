/*
 * Installs a desktop launcher for a program started from an AppImage: it builds the entry text
 * around the quoted AppImage path, writes the entry and an icon under the XDG data home, and
 * rewrites an existing autostart entry. It then runs the desktop-database and MIME tools so that
 * brenlow URLs open the program. Helper programs run without a shell and their outcome is ignored.
 * No failure is reported to the caller.
 */
#include "platform/linux/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/spawn.hpp"

namespace brenlow {
namespace {

// Runs a command found on PATH with exactly these arguments (no shell), sharing our standard streams, and
// waits for it. Its outcome does not matter to the caller.
void run_and_wait(std::vector<std::string> args) {
    auto started = spawn_process({.argv = std::move(args), .search_path = true});
    if (!started) return;
    int status = 0;
    // The loop retries waitpid only when a signal interrupts it and gives up on any other error.
    while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
    }
}

void write_icon(const std::filesystem::path& path, std::span<const std::uint8_t> png) {
    // Truncates and writes in place. A failed open writes nothing, and a write error stops with
    // what was written so far.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < png.size()) {
        const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 ends the loop like an error, so a write that makes no progress cannot
        // spin.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string desktop_entry_text(std::string_view quoted_appimage) {
    const std::string id(application_id);
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Brenlow\n";
    text += "GenericName=Códigos 2FA\n";
    text += "Comment=Seus códigos de verificação em duas etapas, cifrados de ponta a ponta\n";
    text += "Exec=" + std::string(quoted_appimage) + " %u\n";
    text += "Icon=" + id + "\n";
    text += "Terminal=false\n";
    text += "Categories=Utility;Security;\n";
    text += "Keywords=2FA;TOTP;autenticador;authenticator;\n";
    text += "MimeType=x-scheme-handler/brenlow;\n";
    text += "StartupWMClass=" + id + "\n";
    text += "X-AppImage-Integrate=false\n";
    return text;
}

// Builds the same path that install_desktop_entry writes to.
std::optional<std::filesystem::path> desktop_entry_path() {
    std::optional<std::filesystem::path> data = xdg_base_directory("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "applications" / (std::string(application_id) + ".desktop");
}

void install_desktop_entry(std::span<const std::uint8_t> icon_png) {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr) return;
    std::optional<std::filesystem::path> data = xdg_base_directory("XDG_DATA_HOME", ".local/share");
    if (!data) return;
    auto quoted = quote_exec_path(appimage);
    if (!quoted) return;
    const std::string text = desktop_entry_text(*quoted);
    const std::filesystem::path applications = *data / "applications";
    const std::filesystem::path entry = applications / (std::string(application_id) + ".desktop");
    // An identical entry skips everything below, including the icon and both tools, so a repeat
    // start from the same AppImage path does no work.
    if (auto current = read_file(entry); current && *current == text) return;

    std::error_code ignored;
    // Directory errors are ignored; a missing directory shows up as a failed write further down.
    std::filesystem::create_directories(applications, ignored);
    const std::filesystem::path icons = *data / "icons/hicolor/256x256/apps";
    std::filesystem::create_directories(icons, ignored);
    write_icon(icons / (std::string(application_id) + ".png"), icon_png);
    // The icon is written first, so a failed entry write still leaves the new icon on disk while
    // skipping autostart and the tools.
    if (!atomic_write(entry, text)) return;

    if (std::optional<std::filesystem::path> autostart = autostart_path()) {
        std::error_code error;
        (void)std::filesystem::symlink_status(*autostart, error);
        // symlink_status looks at the autostart entry itself, so a dangling symlink still counts
        // as existing and is rewritten.
        if (!error && std::filesystem::exists(std::filesystem::symlink_status(*autostart, error))) (void)set_autostart(true);
    }
    run_and_wait({"update-desktop-database", applications.string()});
    run_and_wait({"xdg-mime", "default", std::string(application_id) + ".desktop", "x-scheme-handler/brenlow"});
}

}  // namespace brenlow
