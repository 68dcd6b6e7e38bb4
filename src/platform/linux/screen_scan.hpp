#pragma once
// The screen scan: a portal screenshot read for QR codes on threads of its own, delivered to the add
// sheet's slot.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/import/qr_scan.hpp"
#include "core/import/qr_scan_slot.hpp"
#include "core/result.hpp"
#include "platform/linux/portal.hpp"

namespace brenlow {

// Why a captured file is not read.
enum class CaptureFileError {
    Refused,     // a NUL in the path, a symbolic link, not a regular file, or not the user's own: left alone
    Unreadable,  // the user's regular file, but it cannot be read or decoded: deleted
};

// Reads and deletes the capture the portal named. The file is opened without following a symbolic link
// in its last component and is read only when it is a regular file owned by this user; only then is it
// deleted (after reading, whether it decoded or not). The format comes from the name's extension.
[[nodiscard]] Result<DecodedImage, CaptureFileError> take_capture_file(const std::string& path);

// What a screen scan needs from its surroundings.
struct ScreenScanJob {
    std::shared_ptr<QrScanSlot> slot;          // the add sheet's slot
    std::function<void()> request_show_window;  // sets the show-window request of the shared state
    std::function<void()> wake_ui;              // the repaint request
    PortalOptions portal;                       // the defaults are the program's
    std::chrono::milliseconds settle{350};      // lets the hidden window leave the screen first
};

// The body of the detached screen-scan thread: waits, captures the screen on a thread of its own, reads
// the capture's QR codes and delivers Scanned (possibly empty) or ScanError to the slot; then requests the
// window back and a repaint, whatever the outcome.
void scan_screenshot_qr(ScreenScanJob job);

}  // namespace brenlow
