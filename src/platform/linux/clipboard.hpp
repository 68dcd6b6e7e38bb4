#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// The system clipboard (the regular clipboard, never the primary selection) and the clearing of the
// codes this program copied.
namespace brenlow {

// Why nothing of the kind asked for came from the clipboard.
enum class ClipboardError {
  Absent,      // the clipboard offers none (it is empty, or holds another kind only)
  Unreadable,  // it is offered, but its owner refused it or broke the transfer off
  TimedOut,    // its owner did not deliver it whole before the read's deadline
  TooLarge,    // it is larger than the reader's limit; it is never cut short
};

// The instant by which a clipboard read gives up, whatever its owner still sends.
using ClipboardDeadline = std::chrono::steady_clock::time_point;

// The largest clipboard text read.
inline constexpr std::size_t max_clipboard_text_bytes = 1u << 20;
// The largest clipboard image read (the PNG's bytes).
inline constexpr std::size_t max_clipboard_image_bytes = 64u << 20;
// How long a paste may read the clipboard in all (an owner may send its data in small, slow chunks).
inline constexpr std::chrono::seconds clipboard_read_time{5};

// An open handle on the desktop's clipboard service.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Puts text on the clipboard, marked so that clipboard managers keep it out of their history where
  // the service allows. False when the service refused it.
  [[nodiscard]] virtual bool set_text(std::string_view text) = 0;
  // The clipboard's current text (UTF-8), whole, when it is at most `max_bytes` long and arrives before
  // `deadline`.
  [[nodiscard]] virtual Result<std::string, ClipboardError> get_text(std::size_t max_bytes, ClipboardDeadline deadline) = 0;
  // The PNG image on the clipboard, whole, when it offers one of at most `max_bytes` bytes that arrives
  // before `deadline`.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>, ClipboardError> get_image(std::size_t max_bytes,
                                                                                  ClipboardDeadline deadline) = 0;
  // Empties the clipboard. False on failure.
  virtual bool clear() = 0;
};

// Opens the clipboard of the running session: Wayland through wl-copy and wl-paste when
// WAYLAND_DISPLAY is set, else X11 (this process serves its own selection; images and long texts are
// read with the INCR protocol). Nothing when neither works.
[[nodiscard]] std::unique_ptr<ClipboardBackend> open_system_clipboard();

// X11 alone, on the display named by DISPLAY.
[[nodiscard]] std::unique_ptr<ClipboardBackend> open_x11_clipboard();
// Wayland alone, through the wl-clipboard tools.
[[nodiscard]] std::unique_ptr<ClipboardBackend> open_wayland_clipboard();

// The process-wide clipboard handle: opened on first use, kept until the process ends; a failed open
// is retried by the next use.
struct SharedClipboard {
  std::mutex mutex;
  std::unique_ptr<ClipboardBackend> handle;

  // With the mutex held: the handle, opened now when absent. Null when it cannot be opened.
  [[nodiscard]] ClipboardBackend* ensure_open();
};

// The one SharedClipboard of the process.
[[nodiscard]] SharedClipboard& shared_clipboard();

// Replaces how shared_clipboard opens its handle (tests use a fake service); nullptr restores the
// system clipboard. Drops a handle that is already open.
void set_clipboard_opener(std::function<std::unique_ptr<ClipboardBackend>()> opener);

// A handle of its own on the clipboard service, opened the way shared_clipboard opens its handle: for a
// read that may take long, so that copying a code never waits for it. Null when none can be opened.
[[nodiscard]] std::unique_ptr<ClipboardBackend> open_clipboard_for_reading();

// The code last copied by this program and not yet dealt with.
struct PendingCopySlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

// How long a copied code stays on the clipboard (30 s; tests shorten it).
[[nodiscard]] std::chrono::milliseconds clipboard_clear_delay();
void set_clipboard_clear_delay(std::chrono::milliseconds delay);

// Puts a code on the shared clipboard; false when no clipboard could be opened or it refused.
[[nodiscard]] bool copy_text_to_clipboard(std::string_view text);

// Clears the clipboard when both the slot and the clipboard still hold exactly `text`; empties the
// slot whenever it held `text`. Lock order: the slot, then the shared clipboard.
void clear_clipboard_if_unchanged(PendingCopySlot& slot, const std::string& text);

// Body of a copy's timer thread: sleeps clipboard_clear_delay() on the monotonic clock, then
// clear_clipboard_if_unchanged.
void clear_clipboard_later(std::shared_ptr<PendingCopySlot> slot, std::string text);

}  // namespace brenlow
