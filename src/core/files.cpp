#include "core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenlow {
namespace {

class SystemFileWriter final : public FileWriter {
public:
    int open(const char* path, int flags, unsigned mode) override { return ::open(path, flags, static_cast<mode_t>(mode)); }
    long write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return ".";
}

// Makes a rename durable. Best effort: the rename already happened, so the file holds the new content
// whether or not this works.
void flush_directory(const std::filesystem::path& directory, FileWriter& writer) {
    const int fd = writer.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    int result;
    do {
        result = writer.fsync(fd);
    } while (result != 0 && errno == EINTR);
    writer.close(fd);  // read-only descriptor: nothing to lose on a failed close
}

// Writes all of `bytes` to `fd` (retrying interrupted and partial writes), flushes and closes it. The
// descriptor is closed on every path.
Result<void, std::error_code> write_sync_close(int fd, std::span<const std::uint8_t> bytes, FileWriter& writer) {
    auto abandon = [&](std::error_code error) -> Result<void, std::error_code> {
        writer.close(fd);
        return fail(error);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long n = writer.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(last_error());
        }
        if (n == 0) return abandon(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    int result;
    do {
        result = writer.fsync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return abandon(last_error());
    // A failed close may mean lost data (network file systems report write errors here).
    if (writer.close(fd) != 0) return fail(last_error());
    return {};
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
    std::filesystem::path directory = target.parent_path();
    return directory.empty() ? std::filesystem::path(".") : directory;
}

}  // namespace

int FileWriter::unlink(const char* path) { return ::unlink(path); }

FileWriter& system_file_writer() noexcept {
    static SystemFileWriter writer;
    return writer;
}

void UniqueFd::reset(int fd) noexcept {
    // close() is not retried after EINTR: on Linux the descriptor is released either way.
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
}

Result<PipeEnds, std::error_code> make_pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::error_code(errno, std::system_category()));
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::filesystem::path data_dir() {
    std::filesystem::path dir;
    if (const char* explicit_dir = std::getenv("BRENLOW_DATA_DIR"); explicit_dir != nullptr) {
        dir = explicit_dir;
    } else {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const std::filesystem::path base =
            (xdg != nullptr && xdg[0] == '/') ? std::filesystem::path(xdg) : home_directory() / ".local/share";
        dir = base / "brenlow";
    }
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // Only a directory of this user's own is made private: never through a link, and another
    // user's directory is left as it is (start-up refuses both, check_data_dir).
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        ::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    return dir;
}

Result<void, DataDirProblem> check_data_dir(const std::filesystem::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return {};  // surfaces at the first file used inside it
    if (S_ISLNK(st.st_mode)) return fail(DataDirProblem::SymbolicLink);
    if (st.st_uid != ::geteuid()) return fail(DataDirProblem::OtherOwner);
    return {};
}

std::string data_dir_problem_text(const std::filesystem::path& dir, DataDirProblem problem) {
    switch (problem) {
        case DataDirProblem::SymbolicLink:
            return "o diretório de dados " + dir.string() + " é um link simbólico; use o diretório real";
        case DataDirProblem::OtherOwner:
            return "o diretório de dados " + dir.string() + " pertence a outro usuário";
    }
    return {};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
    if (target.extension() == ".tmp") {
        std::filesystem::path tmp = target;
        tmp += ".tmp";
        return tmp;
    }
    std::filesystem::path tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

Result<void, std::error_code> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                           FileWriter& writer) {
    const std::filesystem::path tmp = temporary_path_for(target);
    // A leftover of an earlier failed write (or a name planted there, a link included) goes first; the
    // file is then made new, so the bytes can only land in a file this call created. A name that comes
    // back in between makes the open fail instead.
    (void)writer.unlink(tmp.c_str());
    const int fd = writer.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(last_error());
    if (auto written = write_sync_close(fd, bytes, writer); !written) return written;
    if (writer.rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
    flush_directory(directory_of(target), writer);
    return {};
}

namespace {

// Whether a link may be followed: only the user's own (the effective uid's), in a folder the user may
// write. Anyone else's link may have been put there to point the write at one of the user's files, and a
// folder the user cannot write is no place the user can save to, whatever its links name. AT_EACCESS:
// the effective ids decide, as they do for the write itself.
bool may_follow_link(const std::filesystem::path& link, const struct stat& link_info) {
    if (link_info.st_uid != ::geteuid()) return false;
    return ::faccessat(AT_FDCWD, directory_of(link).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st{};
        // Anything but a link (a missing name included) is where the file goes; other failures surface when
        // it is written.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (!may_follow_link(path, st)) return fail(std::make_error_code(std::errc::permission_denied));
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) return fail(error);
        path = target.is_absolute() ? target : directory_of(path) / target;
    }
    return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

Result<void, std::error_code> write_private_file(const std::filesystem::path& chosen,
                                                 std::span<const std::uint8_t> bytes, FileWriter& writer) {
    // A chosen name that is a link means the file it points to: replacing the link itself would leave that
    // file with its old content.
    const auto followed = follow_links(chosen);
    if (!followed) return fail(followed.error());
    const std::filesystem::path& target = *followed;
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(std::make_error_code(std::errc::is_a_directory));
    const std::filesystem::path directory = directory_of(target);

    // A name of its own that nobody else's file can have: the user's folder may hold anything.
    std::random_device random;
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
        // Kept well under the file system's limit on a name's length.
        tmp = directory / ("." + name.substr(0, 160) + "." + suffix + ".tmp");
        fd = writer.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(last_error());
    }
    if (fd < 0) return fail(std::make_error_code(std::errc::file_exists));

    auto remove_tmp = [&](std::error_code error) -> Result<void, std::error_code> {
        ::unlink(tmp.c_str());
        return fail(error);
    };
    if (auto written = write_sync_close(fd, bytes, writer); !written) return remove_tmp(written.error());
    if (writer.rename(tmp.c_str(), target.c_str()) != 0) return remove_tmp(last_error());
    flush_directory(directory, writer);
    return {};
}

Result<void, std::error_code> atomic_write(const std::filesystem::path& target, std::string_view text,
                                           FileWriter& writer) {
    return atomic_write(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), writer);
}

Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer, for ever.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(last_error());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(last_error());
    if (S_ISDIR(info.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(info.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    const auto too_large = [] { return fail(std::make_error_code(std::errc::file_too_large)); };
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();

    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        // The file may grow while it is read: the limit holds for what is read, not only for its size.
        if (static_cast<std::uint64_t>(n) > max_bytes - content.size()) return too_large();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace brenlow
