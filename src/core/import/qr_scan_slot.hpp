#pragma once
// The slot through which a screen scan hands its result to the add sheet.
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brenlow {

// The texts found on the screen (possibly none), without repeats, in detection order.
struct QrScanned {
    std::vector<std::string> texts;
};

// A scan that failed, with the message for the user.
struct QrScanError {
    std::string message;
};

// Nothing to deliver (std::monostate), a scan result, or a failure.
using QrScanResult = std::variant<std::monostate, QrScanned, QrScanError>;

// One value behind a mutex, shared (through std::shared_ptr) by the add sheet and the scan thread.
// The scan thread holds the mutex only while storing; the sheet takes the value under it.
class QrScanSlot {
public:
    // Stores a result, replacing one that was not taken yet.
    void deliver(QrScanResult result) {
        std::lock_guard lock(mutex_);
        value_ = std::move(result);
    }

    // Takes the stored value and leaves the slot empty (std::monostate when nothing was delivered).
    [[nodiscard]] QrScanResult take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, QrScanResult{});
    }

private:
    std::mutex mutex_;
    QrScanResult value_;
};

}  // namespace brenlow
