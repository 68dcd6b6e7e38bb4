#include "platform/linux/opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/linux/spawn.hpp"

namespace brenlow {
namespace {

// The child is not waited for by the caller; a detached waiter collects its exit so it leaves no zombie
// while this process keeps running.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends: harmless.
    }
}

// Starts the first launcher that exists with `target` as its one last argument.
Result<void, std::string> start_first_opener(const std::string& target,
                                             const std::vector<std::vector<std::string>>& openers) {
    int last_error = ENOENT;
    for (const auto& opener : openers) {
        if (opener.empty()) continue;
        std::vector<std::string> args = opener;
        args.push_back(target);
        auto started = spawn_detached(args, true);
        if (started) return {};
        last_error = started.error();
        // Only a launcher that is missing (or not runnable) makes us try the next one.
        if (last_error != ENOENT && last_error != EACCES && last_error != ENOEXEC) break;
    }
    return fail(os_error_text(last_error));
}

}  // namespace

Result<void, int> spawn_detached(const std::vector<std::string>& args, bool search) {
    auto started = spawn_process({.argv = args, .search_path = search});
    if (!started) return fail(started.error());
    reap_later(*started);
    return {};
}

const std::vector<std::vector<std::string>>& desktop_openers() {
    static const std::vector<std::vector<std::string>> openers = {
        {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}};
    return openers;
}

Result<void, std::string> open_with_desktop(const std::filesystem::path& file,
                                            const std::vector<std::vector<std::string>>& openers) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) return fail(os_error_text(error.value()));
    return start_first_opener(absolute.string(), openers);
}

bool is_web_url(std::string_view url) {
    std::string_view rest;
    if (starts_with_ascii_nocase(url, "https://")) {
        rest = url.substr(8);
    } else if (starts_with_ascii_nocase(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

Result<void, std::string> open_url_with_desktop(std::string_view url,
                                                const std::vector<std::vector<std::string>>& openers) {
    // A launcher would also take a file path or another scheme (even an option) in this place.
    if (!is_web_url(url)) return fail(std::string("link recusado"));
    return start_first_opener(std::string(url), openers);
}

}  // namespace brenlow
