#pragma once

#include <SDL.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace brenlow {

// The SDL backend writes a key's state once per event and the toolkit samples it once per frame, and the
// window's answer to a key (a menu opening, the focus moving on, a sheet appearing) shows only in the
// next frame. So a batch of events ends before the first event that needs a frame of its own:
// - an event of a key that already had one in the batch (the toolkit would never see a press and its
//   release, nor a release and the next press, as two states);
// - a second key press (it would act before the window answered the first one: an arrow typed right
//   after the menu key would move the list's selection instead of the menu's, a letter typed right after
//   Tab would land in the field that was left);
// - after a press, an event with other modifiers down (Ctrl let go right after C): the toolkit reads the
//   modifiers once per frame, as the batch's last key event left them, and would see the C without Ctrl;
// - a key event after a mouse button's press or release: the window answers a click where it draws what
//   was clicked, after it has read the keys, so the key would act first (End right after a click on a row
//   was overtaken by the click, and digits typed right after a click into a field came before its focus).
// That event and every later one wait, in their order, for the next batch, which then comes at once.
// While the window's answer to the last key takes more than one frame (a menu or sheet that opened is
// measured in its first frame and shown from the next), a batch takes no event at all.
class KeyBatch {
 public:
  // Starts a batch; the events held back by the last one are handed out to be processed first (or held
  // again, with everything that comes, when `answer_pending`).
  [[nodiscard]] std::vector<SDL_Event> begin(bool answer_pending = false) {
    pressed_ = false;
    clicked_ = false;
    keys_.clear();
    ended_ = answer_pending;
    return std::exchange(held_, {});
  }
  // True when `e` must wait for the next batch (it has been kept).
  bool hold(const SDL_Event& e) {
    if (!ended_) {
      if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) clicked_ = true;
      if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return false;
      const SDL_Scancode code = e.key.keysym.scancode;
      const bool again = std::find(keys_.begin(), keys_.end(), code) != keys_.end();
      const Uint16 mods = e.key.keysym.mod & modifiers;
      if (again || clicked_ || (pressed_ && (e.type == SDL_KEYDOWN || mods != pressed_mods_))) {
        ended_ = true;
      } else {
        keys_.push_back(code);
        if (e.type == SDL_KEYDOWN) {
          pressed_ = true;
          pressed_mods_ = mods;
        }
        return false;
      }
    }
    held_.push_back(e);
    return true;
  }
  [[nodiscard]] bool holding() const { return !held_.empty(); }

 private:
  static constexpr Uint16 modifiers = KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI;
  bool pressed_ = false;             // a key was pressed in this batch
  bool clicked_ = false;             // a mouse button was pressed or let go in this batch
  Uint16 pressed_mods_ = 0;          // the modifiers down with that press
  std::vector<SDL_Scancode> keys_;   // the keys with an event in this batch
  bool ended_ = false;               // this batch takes no more events
  std::vector<SDL_Event> held_;
};

}  // namespace brenlow
