/*
 * Installs a downloaded update either by replacing the running AppImage or by handing a package to
 * the desktop. install_appimage copies the package to a fresh temporary file beside the target
 * while hashing it, flushes it and verifies that hash. It then makes the copy executable and
 * renames it over the target, and starts the new file between the caller's two callbacks.
 * hand_off_package verifies the package through its open descriptor before passing its path on.
 */
#include "worker/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/import/unicode.hpp"

namespace brenlow {

Result<void, std::string> install_appimage(const PendingUpdate& update, const AppImageInstall& options) {
    if (!options.appimage) return fail(std::string("APPIMAGE não definido"));
    std::string raw = *options.appimage;
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
    const std::filesystem::path target(raw);
    if (raw.empty() || target == target.root_path()) return fail(std::string("caminho do AppImage inválido"));
    const std::filesystem::path dir = target.parent_path();
    const std::string file_name = target.filename().string();
    // The fallback name only shapes the temporary file's name; the target keeps its raw bytes.
    const std::string name = !file_name.empty() && is_valid_utf8(file_name) ? file_name : std::string("Brenlow");
    // Keeping the temporary file in the target's directory lets rename replace the target in one
    // step on the same filesystem; a bare name uses ".".
    const std::filesystem::path temporary = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + name + ".update");

    auto copy_failed = [&](int error_number) {
        return fail("sem permissão para atualizar em " + dir.string() + " (" + os_error_text(error_number) + ")");
    };
    // With O_NOFOLLOW the open fails when the last component of the package path is a symbolic
    // link.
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
    // Forces the copied bytes to disk before the rename makes them the installed AppImage.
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
    // The descriptor is already closed here, so only the unlink is left to do.
    if (copy.close() != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return copy_failed(error_number);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(error_number));
    }
    // before_start runs and the new process starts only after the rename succeeded, and
    // after_start hears the outcome before any start error is returned.
    if (options.before_start) options.before_start();
    auto started = spawn_detached({target.string()}, false);
    if (options.after_start) options.after_start(started.has_value());
    if (!started) return fail(os_error_text(started.error()));
    return {};
}

Result<void, std::string> hand_off_package(const PendingUpdate& update, std::string_view public_key,
                                           const std::vector<std::vector<std::string>>& openers) {
    UniqueFd package(::open(update.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (package.get() < 0) return fail(os_error_text(errno));
    if (auto verified = verify_package_file(package.get(), update, public_key); !verified)
        return fail(std::move(verified.error()));
    return open_with_desktop(update.path, openers);
}

}  // namespace brenlow
