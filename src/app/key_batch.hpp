#pragma once

#include <SDL.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace brenlow {

// The SDL backend writes a key's state once per event and the toolkit samples it once per frame, so a
// key pressed and released within one batch of events (fast typing, synthetic input) would never be
// seen down. Such a release, and every later event of that key in the batch (to keep their order),
// waits for the next batch, which then comes at once.
class KeyBatch {
 public:
  // Starts a batch; the events held back by the last one are handed out to be processed first.
  [[nodiscard]] std::vector<SDL_Event> begin() {
    pressed_.clear();
    waiting_.clear();
    return std::exchange(held_, {});
  }
  // True when `e` must wait for the next batch (it has been kept).
  bool hold(const SDL_Event& e) {
    if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return false;
    const SDL_Scancode code = e.key.keysym.scancode;
    const auto has = [](const std::vector<SDL_Scancode>& v, SDL_Scancode c) {
      return std::find(v.begin(), v.end(), c) != v.end();
    };
    if (!has(waiting_, code)) {
      if (e.type == SDL_KEYDOWN) {
        pressed_.push_back(code);
        return false;
      }
      if (!has(pressed_, code)) return false;
      waiting_.push_back(code);
    }
    held_.push_back(e);
    return true;
  }
  [[nodiscard]] bool holding() const { return !held_.empty(); }

 private:
  std::vector<SDL_Scancode> pressed_;
  std::vector<SDL_Scancode> waiting_;
  std::vector<SDL_Event> held_;
};

}  // namespace brenlow
