/*
 * Keeps a verified update package where only the running user can reach it, and hashes it again
 * before it is used. write_private_package checks the name, prepares the directory with
 * ensure_private_dir, creates the file with create_fresh_file, writes it with write_all and
 * flushes it before closing, and removes the file on any failure. hash_and_copy streams a
 * descriptor through Sha256Hex and can copy it as it goes; verify_package_file uses it to hash a
 * file from offset 0 and passes the digest to verify_package. Errors are errno values inside and
 * become os_error_text strings in the functions that return strings.
 */
#include "net/update_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/files.hpp"

namespace brenlow {
namespace {

Result<void, int> write_all(int fd, const char* data, std::size_t size) {
    // A write may take fewer bytes than asked, so the pointer advances and the loop goes on; EINTR
    // repeats the same call, and a zero return becomes EIO so the loop cannot spin forever.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (written == 0) return fail(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

Result<UniqueFd, int> create_fresh_file(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    // The unlink's result is ignored; if anything reappears at the path before this open, O_EXCL
    // fails with EEXIST rather than reusing it, and O_NOFOLLOW refuses a final link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno);
    return fd;
}

std::filesystem::path default_update_dir() { return data_dir() / "updates"; }

Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // Errors creating the parents are ignored here, and mkdir below then reports a missing parent.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
    // EEXIST is accepted because the checks below decide whether the existing entry can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // ELOOP or ENOTDIR: a link or a file stands where the directory should be.
        if (errno == ELOOP || errno == ENOTDIR) return fail("diretório de atualização inseguro: " + dir.string());
        return fail(os_error_text(errno));
    }
    struct stat info {};
    // Checking through the opened descriptor inspects the very directory that was opened, not
    // whatever the path names later.
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return fail("diretório de atualização inseguro: " + dir.string());
    // The setuid, setgid and sticky bits are compared too, so a mode such as 02700 is also reset
    // to 0700.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error_text(errno));
    return {};
}

Result<std::filesystem::path, std::string> write_private_package(const std::filesystem::path& dir,
                                                                 std::string_view file_name, std::string_view bytes) {
    // Refuses names that would leave the directory or name the directory itself: empty, containing
    // '/', "." and "..".
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
        return fail(os_error_text(EINVAL));
    if (auto ready = ensure_private_dir(dir); !ready) return fail(std::move(ready.error()));
    const std::filesystem::path path = dir / std::string(file_name);
    auto file = create_fresh_file(path);
    if (!file) return fail(os_error_text(file.error()));
    auto written = write_all(file->get(), bytes.data(), bytes.size());
    // Each step runs only if the earlier ones succeeded and the first errno is kept; fsync before
    // close means a success is reported only once the data has been flushed.
    if (written && ::fsync(file->get()) != 0) written = fail(errno);
    if (written && file->close() != 0) written = fail(errno);
    if (!written) {
        ::unlink(path.c_str());
        return fail(os_error_text(written.error()));
    }
    return path;
}

Result<std::string, int> hash_and_copy(int in_fd, int out_fd) {
    Sha256Hex hash;
    // Reads in 64 KiB pieces.
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t got = ::read(in_fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        hash.update(std::string_view(buffer.data(), size));
        // A negative out_fd means hash only.
        if (out_fd >= 0) {
            if (auto written = write_all(out_fd, buffer.data(), size); !written) return fail(written.error());
        }
    }
    return hash.finish();
}

Result<void, std::string> verify_package_file(int fd, const PendingUpdate& update,
                                              std::string_view public_key_base64) {
    // Rewinds first, so bytes already read through fd are hashed as well.
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(os_error_text(errno));
    auto digest = hash_and_copy(fd, -1);
    if (!digest) return fail(os_error_text(digest.error()));
    return verify_package(*digest, update.manifest, update.platform_tag, public_key_base64);
}

}  // namespace brenlow
