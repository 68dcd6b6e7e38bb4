/*
 * Fetches the clipboard text for the toolkit's paste on a thread of its own, then replays the
 * paste in a later frame. toolkit_asks answers the toolkit's first ask with nothing and starts a
 * read tied to the field being edited. When the read's thread ends, it fills the shared Read and
 * wakes the window. begin_frame, called before the toolkit's NewFrame, fakes Ctrl+V, so the
 * toolkit asks again and now gets the text. end_frame, called after Render, puts the keys back.
 */
#include "app/text_paste.hpp"

#include <imgui_internal.h>

#include <utility>

#include "core/secret.hpp"
#include "platform/linux/clipboard.hpp"

namespace brenlow {

// Held by shared_ptr by both the window thread and the read's thread, so either may finish last;
// the text is wiped when the last holder drops it.
struct TextPaste::Read {
  ImGuiID field = 0;  // the field being edited when the toolkit asked
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> text;
  ~Read() {
    if (text) wipe_string(*text);
  }
};

TextPaste::TextPaste(Reader reader, std::function<void()> wake, Launcher launch)
    : reader_(std::move(reader)), wake_(std::move(wake)), launch_(std::move(launch)) {}

TextPaste::~TextPaste() = default;

void TextPaste::install(ImGuiIO& io) {
  io.GetClipboardTextFn = &TextPaste::toolkit_asks;
  io.ClipboardUserData = this;
}

const char* TextPaste::toolkit_asks(void* user) {
  auto* self = static_cast<TextPaste*>(user);
  // This is the second ask, caused by the faked Ctrl+V; the returned pointer stays valid until
  // end_frame resets replaying_.
  if (self->replaying_) {
    std::lock_guard lock(self->replaying_->mutex);
    return self->replaying_->text ? self->replaying_->text->c_str() : "";
  }
  const ImGuiID field = ImGui::GetActiveID();
  if (field == 0) return "";
  auto read = std::make_shared<Read>();
  read->field = field;
  const auto deadline = std::chrono::steady_clock::now() + clipboard_read_time;
  // The thread gets copies of the reader and the wake, never `self`.
  const bool started = self->launch_([read, reader = self->reader_, wake = self->wake_, deadline] {
    std::optional<std::string> text = reader(deadline);
    {
      std::lock_guard lock(read->mutex);
      read->text = std::move(text);
      read->done = true;
    }
    if (wake) wake();
  });
  // When no thread started, nothing is queued and the paste is simply lost.
  if (started) self->reads_.push_back(std::move(read));
  return "";
}

bool TextPaste::begin_frame(ImGuiIO& io, bool keys_in_frame) {
  const ImGuiID active = GImGui->ActiveId;
  while (!reads_.empty() && reads_.front()->field != active) reads_.pop_front();  // that field was left
  if (reads_.empty()) return false;
  const std::shared_ptr<Read>& first = reads_.front();
  {
    std::lock_guard lock(first->mutex);
    // Only the oldest read may replay, so a later one that finished first still waits its turn.
    if (!first->done) return false;
    if (!first->text || first->text->empty()) {
      reads_.pop_front();
      return false;
    }
  }
  const int v = io.KeyMap[ImGuiKey_V];
  if (v < 0 || v >= IM_ARRAYSIZE(io.KeysDown) || io.KeysDown[v]) return false;  // V's release brings a frame
  // Typed characters would be dropped under the faked Ctrl, so the replay waits and asks for
  // another frame.
  if (keys_in_frame || io.InputQueueCharacters.Size > 0) {
    if (wake_) wake_();
    return false;
  }
  replaying_ = std::move(reads_.front());
  reads_.pop_front();
  saved_ = Keys{io.KeyCtrl, io.KeyShift, io.KeyAlt, io.KeySuper, io.KeysDown[v]};
  io.KeyCtrl = true;
  io.KeyShift = io.KeyAlt = io.KeySuper = false;
  io.KeysDown[v] = true;
  // NewFrame turns this into a fresh press, so the toolkit sees V pressed in this frame.
  io.KeysDownDuration[v] = -1.0f;  // up until now, also when a release of V came in this frame
  return true;
}

void TextPaste::end_frame(ImGuiIO& io) {
  const int v = io.KeyMap[ImGuiKey_V];
  if (v >= 0 && v < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[v] = saved_.v_down;
  io.KeyCtrl = saved_.ctrl;
  io.KeyShift = saved_.shift;
  io.KeyAlt = saved_.alt;
  io.KeySuper = saved_.super;
  replaying_.reset();
  if (!reads_.empty() && wake_) wake_();  // the next text may be waiting already
}

}  // namespace brenlow
