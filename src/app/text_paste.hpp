#pragma once
// Pastes into the toolkit's text fields (its Ctrl+V and Shift+Insert) read the clipboard on a thread of
// their own. The toolkit asks for the clipboard's text on the window's thread, inside the field, and the
// SDL reader it was given waited there for a second, then took the clipboard from its owner so as not to
// wait again: a busy or slow owner froze the window and lost the text it held. Here the toolkit's ask gets
// nothing and starts a read; when the text has come, one frame replays the paste in the field that asked,
// if it is still being edited, and the toolkit puts the text in as its own paste does (in place of the
// selection, through the field's filters).
#include <imgui.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brenlow {

class TextPaste {
 public:
  // Reads the clipboard's text by `deadline` (the program's clipboard; nullopt when it holds none or
  // cannot be read in time). Runs on a thread of its own.
  using Reader = std::function<std::optional<std::string>(std::chrono::steady_clock::time_point deadline)>;
  // Starts `body` on a thread of its own; false when none could start.
  using Launcher = std::function<bool(std::function<void()> body)>;

  // `wake` asks the window for a frame once a text has come.
  TextPaste(Reader reader, std::function<void()> wake, Launcher launch);
  ~TextPaste();
  TextPaste(const TextPaste&) = delete;
  TextPaste& operator=(const TextPaste&) = delete;

  // Becomes the clipboard reader of the toolkit's context `io` (its user data included).
  void install(ImGuiIO& io);

  // Before the toolkit's frame: true when this frame replays a paste. That is when the first text asked
  // for has come, its field is still the one being edited, and the frame brings no typing of its own (the
  // toolkit drops typed characters while Ctrl is down): the toolkit then sees Ctrl+V pressed, and
  // the clipboard's text it asks for is that text. Texts whose field was left are wiped and dropped.
  [[nodiscard]] bool begin_frame(ImGuiIO& io, bool keys_in_frame);
  // After the frame that replayed a paste: the keys are as they were and the text is wiped.
  void end_frame(ImGuiIO& io);

 private:
  struct Read;
  static const char* toolkit_asks(void* self);

  Reader reader_;
  std::function<void()> wake_;
  Launcher launch_;
  std::deque<std::shared_ptr<Read>> reads_;  // in the order they were asked for
  std::shared_ptr<Read> replaying_;
  struct Keys {
    bool ctrl, shift, alt, super, v_down;
  } saved_{};
};

}  // namespace brenlow
