/*
 * Installs a downloaded AppImage over the one named by APPIMAGE. It copies the package into a
 * hidden file in the same directory and hashes it while copying, then flushes it, verifies the
 * digest against the update's manifest and key, marks it executable, renames it over the target
 * and starts the result. Any failure before the rename removes the copy. Other packages are
 * verified through their open descriptor and then opened with the first desktop opener that can be
 * started. Every child is spawned detached, and a detached thread reaps it.
 */
#include "app/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// The environment handed on unchanged to each spawned program.
extern char** environ;

namespace brenlow {
namespace {

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes: 110xxxxx gives 1, 1110xxxx gives
        // 2, 11110xxx gives 3. A stray continuation byte or a byte of 0xF8 or above gives 0 and
        // fails.
        const std::size_t extra = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xe ? 2 : (lead >> 3) == 0x1e ? 3 : 0;
        // A sequence that would run past the end of the text is rejected.
        if (extra == 0 || i + extra >= text.size()) return false;
        // Keeps the lead byte's payload bits: 0x1F for two-byte sequences, 0x0F for three-byte
        // ones, 0x07 for four-byte ones.
        std::uint32_t cp = lead & (0x7fu >> (extra + 1));
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3fu);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values above U+10FFFF. For example, C0 AF decodes
        // to 0x2F, which is below 0x80, so it fails.
        if (cp < smallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

// The child is not waited for by the caller; a detached waiter collects its exit so it leaves no zombie
// while this process keeps running.
void reap_later(pid_t pid) {
    try {
        // waitpid blocks the detached thread until the child exits. The status is discarded.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends: harmless.
    }
}

// Starts argv[0] (looked up on PATH when `search` is set) with this process's environment.
Result<void, int> spawn_detached(const std::vector<std::string>& args, bool search) {
    std::vector<char*> argv;
    // The spawn calls take non-const pointers but do not modify the strings. `args` outlives the
    // call.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn and posix_spawnp return the error number instead of setting errno.
    const int error = search ? ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                             : ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) return fail(error);
    reap_later(pid);
    return {};
}

}  // namespace

Result<void, std::string> install_appimage(const PendingUpdate& update, const AppImageInstall& options) {
    if (!options.appimage) return fail(std::string("APPIMAGE não definido"));
    std::string raw = *options.appimage;
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
    const std::filesystem::path target(raw);
    // An empty path or a root directory is rejected, since neither names a file that can be
    // replaced.
    if (raw.empty() || target == target.root_path()) return fail(std::string("caminho do AppImage inválido"));
    const std::filesystem::path dir = target.parent_path();
    const std::string file_name = target.filename().string();
    // A file name that is not valid UTF-8 gives "Brenlow" as the temporary's base name.
    const std::string name = !file_name.empty() && is_valid_utf8(file_name) ? file_name : std::string("Brenlow");
    // The temporary sits beside the target so the rename stays within one directory. For example,
    // /opt/Brenlow.AppImage gives /opt/.Brenlow.AppImage.update, and a bare file name is placed in
    // ".".
    const std::filesystem::path temporary = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + name + ".update");

    auto copy_failed = [&](int error_number) {
        return fail("sem permissão para atualizar em " + dir.string() + " (" + os_error_text(error_number) + ")");
    };
    // O_NOFOLLOW makes a symbolic link at the download path fail to open.
    UniqueFd source(::open(update.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) return copy_failed(errno);
    // The directory may be shared: whatever stood at the temporary name is not written through.
    auto created = create_fresh_file(temporary);
    if (!created) return copy_failed(created.error());
    UniqueFd copy = std::move(*created);
    auto remove_copy = [&] {
        copy.close();
        ::unlink(temporary.c_str());
    };
    auto digest = hash_and_copy(source.get(), copy.get());
    if (!digest) {
        remove_copy();
        return copy_failed(digest.error());
    }
    // The copy is flushed to disk before it is checked and renamed into place.
    if (::fsync(copy.get()) != 0) {
        const int error_number = errno;
        remove_copy();
        return copy_failed(error_number);
    }
    // What is installed is exactly what was just hashed, so the check covers the bytes that will run.
    if (auto verified = verify_package(*digest, update.manifest, update.platform_tag, options.public_key); !verified) {
        remove_copy();
        return fail(std::move(verified.error()));
    }
    if (::fchmod(copy.get(), 0755) != 0) {
        const int error_number = errno;
        remove_copy();
        return fail(os_error_text(error_number));
    }
    // A close can report a failed write, so its result is checked. Since the descriptor is already
    // closed, only the name is removed.
    if (copy.close() != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return copy_failed(error_number);
    }
    // rename replaces the target in one step, so it names either the old file or the verified
    // copy, never a partial one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(error_number));
    }
    // The hook runs after the new file is in place and before it is started.
    if (options.before_start) options.before_start();
    if (auto started = spawn_detached({target.string()}, false); !started) return fail(os_error_text(started.error()));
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
    // Made absolute so the opener does not depend on this process's working directory.
    std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) return fail(os_error_text(error.value()));
    // Reported when the list is empty or every entry is empty.
    int last_error = ENOENT;
    for (const auto& opener : openers) {
        if (opener.empty()) continue;
        std::vector<std::string> args = opener;
        args.push_back(absolute.string());
        auto started = spawn_detached(args, true);
        if (started) return {};
        last_error = started.error();
        // Only a launcher that is missing (or not runnable) makes us try the next one.
        if (last_error != ENOENT && last_error != EACCES && last_error != ENOEXEC) break;
    }
    return fail(os_error_text(last_error));
}

Result<void, std::string> hand_off_package(const PendingUpdate& update, std::string_view public_key,
                                           const std::vector<std::vector<std::string>>& openers) {
    // The verification reads this open descriptor, while the opener is handed the path.
    UniqueFd package(::open(update.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (package.get() < 0) return fail(os_error_text(errno));
    if (auto verified = verify_package_file(package.get(), update, public_key); !verified)
        return fail(std::move(verified.error()));
    return open_with_desktop(update.path, openers);
}

}  // namespace brenlow
