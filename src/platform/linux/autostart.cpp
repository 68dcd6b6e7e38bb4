#include "platform/linux/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/files.hpp"

namespace brenlow {
namespace {

// Appends the code point, or U+FFFD for a byte that starts no valid UTF-8 sequence; returns the bytes used.
std::size_t next_code_point(std::string_view text, std::size_t at, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        out = 0xFFFD;
        return 1;
    }
    if (at + length > text.size()) {
        out = 0xFFFD;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            out = 0xFFFD;
            return 1;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        out = 0xFFFD;
        return 1;
    }
    out = value;
    return length;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::optional<std::filesystem::path> home_directory_path() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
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
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return std::filesystem::path(value);
    std::optional<std::filesystem::path> home = home_directory_path();
    if (!home) return std::nullopt;
    return *home / fallback;
}

Result<std::string, ExecQuoteError> quote_exec_path(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string quoted = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c = 0;
        at += next_code_point(bytes, at, c);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return fail(ExecQuoteError::ControlCharacter);
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                quoted += '\\';
                quoted += static_cast<char>(c);
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                append_utf8(quoted, c);
        }
    }
    quoted += '"';
    // Every value of a desktop file is a string whose backslashes are escapes themselves.
    std::string escaped;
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
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe;
}

bool set_autostart(bool enabled) {
    std::optional<std::filesystem::path> path = autostart_path();
    if (!path) return false;
    std::error_code error;
    if (!enabled) {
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
    return std::filesystem::exists(std::filesystem::symlink_status(*path, error));
}

}  // namespace brenlow
