// The clipboard policy: the process-wide handle, copying a code and clearing it only while it is
// still ours. The services themselves are in clipboard_x11.cpp and clipboard_wayland.cpp.
#include "platform/linux/clipboard.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/secret.hpp"

namespace brenlow {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex opener_mutex;
std::function<std::unique_ptr<ClipboardBackend>()> opener;
std::atomic<long long> clear_delay_ms{30'000};
// How long the clearing waits for another owner's text (a code is a few bytes).
constexpr auto clipboard_compare_time = std::chrono::seconds(2);

}  // namespace

std::unique_ptr<ClipboardBackend> open_system_clipboard() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    if (auto c = open_wayland_clipboard()) return c;
  }
  return open_x11_clipboard();
}

std::unique_ptr<ClipboardBackend> open_clipboard_for_reading() {
  std::function<std::unique_ptr<ClipboardBackend>()> open;
  {
    std::lock_guard lock(opener_mutex);
    open = opener;
  }
  return open ? open() : open_system_clipboard();
}

ClipboardBackend* SharedClipboard::ensure_open() {
  if (!handle) handle = open_clipboard_for_reading();
  return handle.get();
}

SharedClipboard& shared_clipboard() {
  static SharedClipboard* clipboard = new SharedClipboard();  // lives until the process ends
  return *clipboard;
}

void set_clipboard_opener(std::function<std::unique_ptr<ClipboardBackend>()> new_opener) {
  SharedClipboard& c = shared_clipboard();
  std::lock_guard lock(c.mutex);
  {
    std::lock_guard o(opener_mutex);
    opener = std::move(new_opener);
  }
  c.handle.reset();
}

std::chrono::milliseconds clipboard_clear_delay() { return std::chrono::milliseconds(clear_delay_ms.load()); }

void set_clipboard_clear_delay(std::chrono::milliseconds delay) { clear_delay_ms = delay.count(); }

bool copy_text_to_clipboard(std::string_view text) {
  SharedClipboard& c = shared_clipboard();
  std::lock_guard lock(c.mutex);
  ClipboardBackend* handle = c.ensure_open();
  return handle != nullptr && handle->set_text(text);
}

void clear_clipboard_if_unchanged(PendingCopySlot& slot, const std::string& text) {
  std::lock_guard slot_lock(slot.mutex);
  if (!slot.text || *slot.text != text) return;
  {
    SharedClipboard& c = shared_clipboard();
    std::lock_guard clip_lock(c.mutex);
    if (ClipboardBackend* handle = c.ensure_open()) {
      // A text longer than ours is not ours; an owner that is slow to say so is given up on soon.
      auto current = handle->get_text(text.size(), Clock::now() + clipboard_compare_time);
      if (current && *current == text) (void)handle->clear();
      if (current) wipe_string(*current);
    }
  }
  wipe_string(*slot.text);
  slot.text.reset();
}

void clear_clipboard_later(std::shared_ptr<PendingCopySlot> slot, std::string text) {
  // sleep_until on the steady clock resumes after signals by itself.
  std::this_thread::sleep_until(Clock::now() + clipboard_clear_delay());
  clear_clipboard_if_unchanged(*slot, text);
  wipe_string(text);
}

}  // namespace brenlow
