#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace brenlow {

// Wakes the window's event loop from other threads (the worker, the tray, the clipboard readers, the
// accessibility bridge): one wake-up queued at a time, through `post` (SDL's event queue in the window).
// Those threads outlive the window, and SDL frees its event queue and the queue's lock when it shuts
// down, so a wake-up racing the shutdown could use them as they are freed: `close`, called before the
// shutdown, waits for a wake-up being posted and lets no later one reach `post`.
class WindowWake {
 public:
  // `post` queues one wake-up and says whether it was queued.
  explicit WindowWake(std::function<bool()> post) : post_(std::move(post)) {}

  void wake() {
    if (pending_.exchange(true)) return;  // one is queued for the next frame already
    std::lock_guard lock(mutex_);
    if (!open_ || !post_()) pending_ = false;
  }
  // The loop took the queued wake-up.
  void taken() { pending_ = false; }
  // No wake-up reaches `post` once this returns.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::function<bool()> post_;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  bool open_ = true;
};

}  // namespace brenlow
