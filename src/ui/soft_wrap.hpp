#pragma once
// Soft line breaks: the line breaks a multi-line editor shows to wrap a long line at its width, which are
// no part of the text being edited. The editor's own copy of the text holds them as '\n' at known places
// (the "shown" text); the text itself, which the program reads, copies, counts and wipes, is that copy
// without them. Real line breaks of the text stay real.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// Where soft breaks go in `text` so that no line is wider than `width`: the byte offsets, ascending, of the
// characters that begin a wrapped line. A line breaks before any character (links have no spaces to
// break at), never before its first one; a real '\n' begins a new line. `advance` gives a character's
// width.
[[nodiscard]] std::vector<std::size_t> soft_break_offsets(std::string_view text, float width,
                                                          const std::function<float(unsigned int)>& advance);

// `text` with a '\n' inserted before each of `offsets` (ascending), into `shown` (its old content
// replaced; room for the result is reserved first, so it is allocated once); the places of the inserted
// breaks in `shown` go to `at`.
void insert_soft_breaks(std::string_view text, std::span<const std::size_t> offsets, std::string& shown,
                        std::vector<std::size_t>& at);

// Whether `shown` without the soft breaks at `at` (ascending places in `shown`) is `text`; compared in place,
// with no copy made.
[[nodiscard]] bool shows_text(std::string_view shown, std::span<const std::size_t> at, std::string_view text);

// `shown` without the soft breaks at `at` (ascending places in `shown`), into `text` (its old content
// replaced, allocated once).
void remove_soft_breaks(std::string_view shown, std::span<const std::size_t> at, std::string& text);

// The soft breaks of `before` (at `at`) that remain in `after`, which is `before` with one stretch changed
// (an editor's edits in one frame are one stretch: typing, a paste, a deletion at the caret): those before
// the stretch, and those after it moved by the change in length. New '\n's inside the stretch are real.
[[nodiscard]] std::vector<std::size_t> carry_soft_breaks(std::string_view before, std::span<const std::size_t> at,
                                                         std::string_view after);

// A place in the shown text as a place in the text (the soft breaks before it left out).
[[nodiscard]] std::size_t text_offset(std::size_t shown_offset, std::span<const std::size_t> at);
// A place in the text as a place in the shown text; where a soft break is inserted, after the break (at
// the start of the wrapped line, where typing goes on).
[[nodiscard]] std::size_t shown_offset(std::size_t text_offset, std::span<const std::size_t> at);

// The key that made a frame's edit, when it deletes one character.
enum class DeletionKey { None, Backward, Forward };

// An editor's caret and selection, as byte offsets.
struct EditorCaret {
  std::size_t cursor = 0;
  std::size_t selection_start = 0;
  std::size_t selection_end = 0;
};

// The editor after one frame's edits, wrapped again.
struct WrappedText {
  std::string text;               // the text itself
  std::string shown;              // the text with its soft breaks
  std::vector<std::size_t> at;    // where the soft breaks are in `shown`
  EditorCaret caret;              // in `shown`
};

// What an editor over `text` (shown with soft breaks at `at`) holds after one frame: `after`, with `caret`
// in it. The text is `after` without the soft breaks that remain; a deletion key that removed nothing but
// a soft break deletes the character on that side of it instead (a Backspace at the start of a wrapped
// line deletes the last character of the line above). The result is wrapped again by `wrap` (the soft
// break offsets of a text). Both strings of `out` are replaced in place (each allocated once), so that a
// caller holding secrets can wipe them.
void rewrap_edit(std::string_view text, std::span<const std::size_t> at, std::string_view after, EditorCaret caret,
                 DeletionKey key, const std::function<std::vector<std::size_t>(std::string_view)>& wrap,
                 WrappedText& out);

}  // namespace brenlow
