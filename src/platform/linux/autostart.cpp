/*
 * Finds where the autostart desktop entry lives (the XDG config home, else the home directory from
 * $HOME or the password database), builds its text with the program path quoted for the Exec line,
 * and writes or removes it. set_autostart chains autostart_path, program_path, quote_exec_path and
 * autostart_entry_text, and writes nothing unless each step succeeds; autostart_enabled only
 * checks that the file is there.
 */
#include "platform/linux/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/import/unicode.hpp"

namespace brenlow {

std::optional<std::filesystem::path> home_directory_path() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    // getpwuid_r places the entry's strings in this buffer; when it is too small the call fails
    // with ERANGE, and the answer is none, with no retry.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view fallback) {
    // A relative or empty value is ignored: XDG_CONFIG_HOME="cfg" gives <home>/.config.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return std::filesystem::path(value);
    std::optional<std::filesystem::path> home = home_directory_path();
    if (!home) return std::nullopt;
    return *home / fallback;
}

Result<std::string, ExecQuoteError> quote_exec_path(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string quoted = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        // Decoding by code point rather than byte lets the two-byte C1 controls (U+0080 to U+009F)
        // be refused and copies valid multibyte characters whole.
        const Utf8Step step = utf8_step(bytes, at);
        const char32_t c = step.character;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return fail(ExecQuoteError::ControlCharacter);
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            // Only ASCII reaches this branch, so the cast keeps the character exactly.
            quoted += static_cast<char>(c);
        } else if (c == '%') {
            // A single '%' would start a field code in an Exec line.
            quoted += "%%";
        } else if (step.valid) {
            quoted.append(bytes, at, step.length);
        } else {
            quoted += "\xEF\xBF\xBD";
        }
        at += step.length;
    }
    quoted += '"';
    // Every value of a desktop file is a string whose backslashes are escapes themselves.
    std::string escaped;
    // Example: /x$y becomes "/x\$y" after the first pass and "/x\\$y" after this one.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::optional<std::filesystem::path> autostart_path() {
    std::optional<std::filesystem::path> config = xdg_base_directory("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(application_id) + ".desktop");
}

std::string autostart_entry_text(std::string_view quoted_program) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Brenlow\n";
    text += "Comment=Abre o Brenlow na bandeja ao entrar na sessão\n";
    text += "Exec=" + std::string(quoted_program) + " --hidden\n";
    text += "Icon=" + std::string(application_id) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::optional<std::filesystem::path> program_path() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr) return std::filesystem::path(appimage);
    std::error_code error;
    // Follows the link to the real path of the running executable; fails where /proc is not
    // mounted.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe;
}

bool set_autostart(bool enabled) {
    std::optional<std::filesystem::path> path = autostart_path();
    if (!path) return false;
    std::error_code error;
    if (!enabled) {
        // A missing file is not an error for remove, so disabling an absent entry returns true.
        std::filesystem::remove(*path, error);
        return !error;
    }
    std::optional<std::filesystem::path> program = program_path();
    if (!program) return false;
    Result<std::string, ExecQuoteError> quoted = quote_exec_path(*program);
    if (!quoted) return false;
    // A directory that cannot be made shows up as a failed write just below.
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), error);
    return atomic_write(*path, autostart_entry_text(*quoted)).has_value();
}

bool autostart_enabled() {
    std::optional<std::filesystem::path> path = autostart_path();
    if (!path) return false;
    std::error_code error;
    // symlink_status counts a dangling symlink as present; a failed lookup gives a not-found
    // status, hence false.
    return std::filesystem::exists(std::filesystem::symlink_status(*path, error));
}

}  // namespace brenlow
