/*
 * Takes the file a portal screenshot named. It is reached through its directory and opened without
 * following a link, then checked to be the user's own regular file, read, deleted and decoded.
 * scan_screenshot_qr first waits for the window to settle, then captures on a thread of its own
 * with a fresh GLib runtime. Each failure becomes a QrScanError message; a success becomes the
 * capture's distinct QR texts. Delivery to the slot, the window request and the repaint follow in
 * that order.
 */
#include "platform/linux/screen_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "platform/linux/child_job.hpp"

namespace brenlow {
namespace {

// Interrupted reads are retried. A read error, or a total above max_image_file_bytes, gives
// nothing.
std::optional<std::vector<std::uint8_t>> read_all(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        // The limit is checked before inserting, so the buffer never grows past it.
        if (bytes.size() + static_cast<std::size_t>(n) > max_image_file_bytes) return std::nullopt;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace

Result<DecodedImage, CaptureFileError> take_capture_file(const std::string& path) {
    // An embedded NUL would cut the path short at the system calls, so such a path is refused
    // along with an empty one.
    if (path.find('\0') != std::string::npos || path.empty()) return fail(CaptureFileError::Refused);
    const std::filesystem::path file(path);
    // A bare file name is looked up in the current directory.
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string name = file.filename().string();
    // A path ending in a slash has an empty filename, and "." or ".." name directories.
    if (name.empty() || name == "." || name == "..") return fail(CaptureFileError::Refused);

    UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return fail(CaptureFileError::Refused);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
    UniqueFd fd(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(CaptureFileError::Refused);
    struct stat opened {};
    // The checks are made on the opened descriptor, so the file checked is the file read.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
        return fail(CaptureFileError::Refused);
    }

    std::optional<std::vector<std::uint8_t>> bytes = read_all(fd.get());
    // Delete the name only while it still is the file that was checked.
    struct stat named {};
    if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
        (void)::unlinkat(directory.get(), name.c_str(), 0);
    }
    // Coming after the unlinkat, a read error still leaves the checked file deleted.
    if (!bytes) return fail(CaptureFileError::Unreadable);
    // The format comes from the path's extension, not from the bytes.
    std::optional<ImageFileFormat> format = image_format_for_path(path);
    if (!format) return fail(CaptureFileError::Unreadable);
    Result<DecodedImage, ImageError> image = [&] {
        const auto no_fork = hold_off_child_jobs();
        return decode_image_as(*bytes, *format);
    }();
    if (!image) return fail(CaptureFileError::Unreadable);
    return std::move(*image);
}

void scan_screenshot_qr(ScreenScanJob job) {
    // A sleep cut short by a signal goes on until the deadline.
    const auto wake_at = std::chrono::steady_clock::now() + job.settle;
    while (std::chrono::steady_clock::now() < wake_at) std::this_thread::sleep_until(wake_at);

    // Stays empty when the runtime cannot be built, the capture throws or the thread cannot start;
    // each of these is reported as capture_failed_message.
    std::optional<Result<std::string, std::string>> captured;
    try {
        // The thread is joined at once, so job and captured outlive it. It gives
        // run_on_fresh_runtime a thread that drives no other runtime.
        std::thread capture([&] {
            try {
                auto outcome = run_on_fresh_runtime<Result<std::string, std::string>>(
                    [&](GlibRuntime& runtime) { return capture_screenshot(runtime, job.portal); });
                if (outcome) captured.emplace(std::move(*outcome));
            } catch (...) {
                captured.reset();
            }
        });
        capture.join();
    } catch (const std::system_error&) {
        captured.reset();
    }

    QrScanResult result;
    if (!captured) {
        result = QrScanError{std::string(capture_failed_message)};
    } else if (!*captured) {
        result = QrScanError{captured->error()};
    } else if (Result<DecodedImage, CaptureFileError> image = take_capture_file(**captured); !image) {
        result = QrScanError{std::string(capture_unreadable_message)};
    } else {
        std::vector<std::string> texts;
        std::vector<std::string> found;
        {
            const auto no_fork = hold_off_child_jobs();
            found = scan_qr_codes(std::move(*image));
        }
        // Duplicates are dropped and first occurrences keep their order: ["a","b","a"] gives
        // ["a","b"].
        for (std::string& text : found) {
            if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
        }
        result = QrScanned{std::move(texts)};
    }

    // Each callback is optional; the missing ones are skipped.
    if (job.slot) job.slot->deliver(std::move(result));
    if (job.request_show_window) job.request_show_window();
    if (job.wake_ui) job.wake_ui();
}

}  // namespace brenlow
