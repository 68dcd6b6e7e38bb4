#pragma once
// The data directory, whole-file reads, and atomic replacement of a file's content over a small
// file-writing seam that tests replace to inject failures.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.hpp"

namespace brenlow {

// The system calls atomic_write makes. Each returns what the POSIX call returns and sets errno on
// failure, so a test double can fail any step (after N bytes, with EINTR, ENOSPC, ...).
class FileWriter {
public:
    virtual ~FileWriter() = default;
    virtual int open(const char* path, int flags, unsigned mode) = 0;
    virtual long write(int fd, const void* data, std::size_t size) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // Removes a name; the real call by default (a stale temporary file goes before a fresh one is made).
    virtual int unlink(const char* path);
};

// Owns one file descriptor and closes it when it goes; move-only. A negative value owns nothing.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (errors ignored) and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now; close's result (0 when nothing was open), for writers that must see a failed close.
    int close() noexcept;

private:
    int fd_ = -1;
};

// Two ends of a new pipe, both close-on-exec: [0] reads, [1] writes. Nothing when pipe2 fails.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};
[[nodiscard]] Result<PipeEnds, std::error_code> make_pipe();

// The writer that makes the real system calls.
[[nodiscard]] FileWriter& system_file_writer() noexcept;

// The per-user data directory: $BRENLOW_DATA_DIR unchanged when set (any value; relative values are
// relative to the working directory), else "<XDG data home>/brenlow" where the XDG data home is
// $XDG_DATA_HOME when it is an absolute path, else "<home>/.local/share" (home: $HOME when non-empty,
// else the password database, else "."). Creates it with missing parents and sets its own mode to 0700
// when it is a directory (not a link) owned by this user; failures of both are ignored (they surface
// as failing file operations later). Never cached.
[[nodiscard]] std::filesystem::path data_dir();

// Why a data directory is refused.
enum class DataDirProblem {
    SymbolicLink,  // the directory itself is a symbolic link
    OtherOwner,    // it belongs to another user
};

// Checks the data directory itself (its parents are not looked at). A missing directory is no
// problem here: it surfaces at the first file used inside it.
[[nodiscard]] Result<void, DataDirProblem> check_data_dir(const std::filesystem::path& dir);

// The one-line explanation of a refused data directory, naming it.
[[nodiscard]] std::string data_dir_problem_text(const std::filesystem::path& dir, DataDirProblem problem);

// The sibling that atomic_write writes first: the extension replaced by "tmp" (added when there is
// none), e.g. vault.json -> vault.tmp. A target that already ends in ".tmp" gets ".tmp" appended, so
// the temporary file is never the target itself.
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Replaces the file's whole content so that a reader or a crash sees the old or the new content,
// never a mix: removes a stale temporary sibling, creates it afresh (0666 before the umask; never
// through a link, never an existing file, so a planted name cannot redirect the write), writes it,
// retrying interrupted and partial writes (a write that accepts nothing is an error), flushes it,
// closes it and renames it onto the target. Returns the first failing step's error; the target then
// keeps its old content and a temporary file may remain. Once the rename succeeded the target holds
// the new content and the result is success: the directory is then flushed so that the rename
// survives a power loss, but a failure of that flush is not reported (callers install the new state
// exactly when the file holds it).
[[nodiscard]] Result<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> bytes,
                                                         FileWriter& writer = system_file_writer());
// As above, for text.
[[nodiscard]] Result<void, std::error_code> atomic_write(const std::filesystem::path& target, std::string_view text,
                                                         FileWriter& writer = system_file_writer());

// The file a path names once the symbolic links at its end are followed (a relative link from the link's
// own directory); the path itself when it is no link, missing included. too_many_symbolic_link_levels past
// 40 links, or the error of reading one. permission_denied for a link, at the path or further along the
// chain, that is not the user's own (the effective uid's) or lies in a directory the user may not write:
// such a link is never followed.
[[nodiscard]] Result<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path);

// Writes a file only its owner may read, to a path the user chose (the recovery kit). A path that is a
// symbolic link writes the file the link points to (follow_links, whose refusal of a planted link is
// the failure), which the link keeps naming. The bytes
// go to a new hidden sibling ".<name>.<random>.tmp" of that file, created exclusively with mode 0600
// (never following a link), written whole, flushed and closed, then renamed over it, and the directory is
// flushed (best effort, as in atomic_write). An existing file is replaced, so it too ends with mode 0600
// and the new content. On any failure the file is left as it was and the sibling is removed; the first
// failing step's error is returned.
[[nodiscard]] Result<void, std::error_code> write_private_file(const std::filesystem::path& target,
                                                               std::span<const std::uint8_t> bytes,
                                                               FileWriter& writer = system_file_writer());

// "{description} (os error {number})", the operating system's text for an errno value.
[[nodiscard]] std::string os_error_text(int error_number);

// Reads a whole regular file of at most `max_bytes`, without following a link at its name and without
// blocking on a named pipe or a device. The error is the operating system's (no_such_file_or_directory
// for a missing file, too_many_symbolic_link_levels for a link, ...), is_a_directory for a directory,
// invalid_argument for anything else that is not a regular file, file_too_large past `max_bytes`.
[[nodiscard]] Result<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace brenlow
