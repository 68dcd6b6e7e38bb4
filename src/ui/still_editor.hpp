#pragma once

#include <imgui.h>

#include <optional>

namespace brenlow {

// The toolkit draws an active multi-line editor on every frame by converting its whole text to UTF-8 and
// counting its lines to find the caret, even when nothing happened: with a long text that is most of an
// idle window's work. On a still frame (nothing that frame can reach the editor) the editor is drawn here
// instead, from what its state holds and an index of its lines made once after the text last changed:
// the same commands the toolkit would draw (selection, text, its caret) and the same layout, focus and
// scrolling, in time that follows the lines in view.

// Whether this frame brings nothing to the active editor `id`: no character typed, no key, mouse button
// or navigation input down, pressed or released, no activation of it by navigation, and no caret waiting
// to be scrolled into view. Only such a frame may be drawn with `draw_still_multiline`.
[[nodiscard]] bool editor_frame_is_still(ImGuiID id);

// Where the caret of a still editor is: its line (counted from 1, as the toolkit counts) and its distance
// from the line's start, in the current font.
struct StillCaret {
  int line = 1;
  float x = 0.0f;
};

// Draws the active multi-line editor `label` of `size` as InputTextMultiline(label, buf, `buf_size`, size)
// would on a still frame (its text unchanged), and returns where its caret is; nothing (and nothing
// drawn) when the toolkit would not have drawn it either (clipped away). Call only when
// `editor_frame_is_still` said so for the same id in this frame.
std::optional<StillCaret> draw_still_multiline(const char* label, ImVec2 size, int buf_size);

// The editor was drawn by the toolkit (its text, caret or selection may have changed): the next still
// frame indexes its lines again. The index holds offsets only, none of the text.
void forget_still_editor_lines();

// How many frames drew an editor here since the start (for tests: that a still frame took this way).
[[nodiscard]] long still_editor_frames();

}  // namespace brenlow
