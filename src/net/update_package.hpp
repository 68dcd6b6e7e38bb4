#pragma once
// Where a verified update package is kept until it is installed: a directory only its user can enter,
// a file created fresh (never through a link, never one somebody else put there), and the record of
// what was verified so the package can be checked again right before it is installed.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/files.hpp"  // UniqueFd
#include "core/result.hpp"
#include "net/update.hpp"

namespace brenlow {

// A downloaded package that passed its checks, waiting to be installed.
struct PendingUpdate {
    std::filesystem::path path;  // the package file in the private update directory
    UpdateManifest manifest;     // what it was verified against
    std::string platform_tag;    // the platform it was verified for
};

// Removes whatever file stands at `path` and creates a new one there with O_CREAT|O_EXCL|O_NOFOLLOW and
// mode 0600, so nothing placed there before (a link, somebody else's file) is written through. The
// error is the errno of the creation.
[[nodiscard]] Result<UniqueFd, int> create_fresh_file(const std::filesystem::path& path);

// The private update directory below the data directory ("<data dir>/updates").
[[nodiscard]] std::filesystem::path default_update_dir();

// Creates the directory (and missing parents) and makes sure it is a real directory owned by this user
// with mode 0700 (tightening the mode of an own directory). Fails with os_error_text, or with
// "diretório de atualização inseguro: {dir}" for a link, a non-directory or another user's directory.
[[nodiscard]] Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Writes the bytes to `dir`/`file_name` (a plain name, no "/"): ensures the private directory, removes
// an existing file of that name, creates the file with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, writes
// and flushes it. Returns its path; failures as os_error_text (a file partly written is removed).
[[nodiscard]] Result<std::filesystem::path, std::string> write_private_package(const std::filesystem::path& dir,
                                                                               std::string_view file_name,
                                                                               std::string_view bytes);

// Reads `in_fd` from its current offset to its end, feeding every piece to a SHA-256 and, when `out_fd`
// is not -1, writing it there too. Returns the digest (64 lower-case hexadecimal digits) or the errno of
// the failing read or write. Interrupted and partial writes are retried.
[[nodiscard]] Result<std::string, int> hash_and_copy(int in_fd, int out_fd);

// Hashes an open file from its start and checks it against the pending update (verify_package).
// `fd` stays open and its offset ends at the end of the file. A read error gives os_error_text.
[[nodiscard]] Result<void, std::string> verify_package_file(int fd, const PendingUpdate& update,
                                                            std::string_view public_key_base64);

}  // namespace brenlow
