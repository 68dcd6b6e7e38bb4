/*
 * Wraps editable text for display by inserting '\n' soft breaks, and maps text, offsets and carets
 * between the wrapped copy and the real text. `at` holds the shown positions of the inserted
 * newlines in ascending order, and `insert_soft_breaks` and `remove_soft_breaks` turn one form
 * into the other. `rewrap_edit` runs the cycle each frame: it rebuilds the old shown string,
 * carries surviving breaks across the editor's change, strips them, fixes a deletion that removed
 * only a soft break, then rewraps and maps the caret. Buffers being cleared or replaced are passed
 * to the wipe helpers first.
 */
#include "ui/soft_wrap.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "core/secret.hpp"

namespace brenlow {

namespace {

// Empties `s` with room for `size` bytes; a buffer too small is wiped before it goes.
void clear_with_room(std::string& s, std::size_t size) {
  // Growing `s` in place would copy its bytes to a new buffer and free the old one unwiped, so a
  // fresh reserved string is swapped in after wiping.
  if (s.capacity() < size) {
    std::string larger;
    larger.reserve(size);
    wipe_string(s);
    s.swap(larger);
  }
  secure_wipe(s.data(), s.size());
  s.clear();
}

// The length in bytes of the character that begins at `text[i]` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t i) {
  unsigned int c = 0;
  // The byte count is at least 1, so callers always move forward, even over a malformed byte.
  const int n = ImTextCharFromUtf8(&c, text.data() + i, text.data() + text.size());
  return static_cast<std::size_t>(std::max(1, n));
}

// The start of the character that ends at `text[i - 1]`.
std::size_t previous_char(std::string_view text, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::vector<std::size_t> soft_break_offsets(std::string_view text, float width,
                                            const std::function<float(unsigned int)>& advance) {
  std::vector<std::size_t> offsets;
  float line = 0.0f;
  bool line_empty = true;
  for (std::size_t i = 0; i < text.size();) {
    unsigned int c = 0;
    const int n = std::max(1, ImTextCharFromUtf8(&c, text.data() + i, text.data() + text.size()));
    // A hard newline starts a fresh line; it is not measured and adds no break.
    if (c == '\n') {
      line = 0.0f;
      line_empty = true;
    } else {
      const float w = advance(c);
      // A line always takes its first character, so a glyph wider than `width` sits alone. With
      // width 10 and advance 4, "abc" breaks before 'c' (4+4+4 > 10), giving offset 2.
      if (!line_empty && line + w > width) {
        offsets.push_back(i);
        line = 0.0f;
      }
      line += w;
      line_empty = false;
    }
    i += static_cast<std::size_t>(n);
  }
  return offsets;
}

void insert_soft_breaks(std::string_view text, std::span<const std::size_t> offsets, std::string& shown,
                        std::vector<std::size_t>& at) {
  // Reserves room for the text plus one '\n' for each break.
  clear_with_room(shown, text.size() + offsets.size());
  at.clear();
  std::size_t from = 0;
  for (const std::size_t offset : offsets) {
    shown.append(text.substr(from, offset - from));
    // Records the shown position of each newline; e.g. "abcd" with offsets {2} gives "ab\ncd" and
    // at {2}.
    at.push_back(shown.size());
    shown.push_back('\n');
    from = offset;
  }
  shown.append(text.substr(from));
}

bool shows_text(std::string_view shown, std::span<const std::size_t> at, std::string_view text) {
  if (shown.size() != text.size() + at.size()) return false;
  std::size_t from = 0;
  std::size_t breaks = 0;
  for (const std::size_t place : at) {
    if (place < from || place >= shown.size() || shown[place] != '\n') return false;
    // Text offset is shown offset minus the breaks already passed.
    if (shown.substr(from, place - from) != text.substr(from - breaks, place - from)) return false;
    from = place + 1;
    ++breaks;
  }
  return shown.substr(from) == text.substr(from - breaks);
}

void remove_soft_breaks(std::string_view shown, std::span<const std::size_t> at, std::string& text) {
  clear_with_room(text, shown.size());
  std::size_t from = 0;
  for (const std::size_t place : at) {
    text.append(shown.substr(from, place - from));
    from = place + 1;
  }
  // Skips the append when the last soft break ends the shown string.
  if (from < shown.size()) text.append(shown.substr(from));
}

std::vector<std::size_t> carry_soft_breaks(std::string_view before, std::span<const std::size_t> at,
                                           std::string_view after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  // The common prefix and suffix bound the edited region; breaks inside it are dropped.
  std::size_t prefix = 0;
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  std::vector<std::size_t> kept;
  for (const std::size_t place : at) {
    if (place < prefix) {
      kept.push_back(place);
    } else if (place >= before.size() - suffix) {
      // Breaks in the unchanged tail shift by the change in length.
      kept.push_back(place - before.size() + after.size());
    }
  }
  return kept;
}

std::size_t text_offset(std::size_t shown_offset, std::span<const std::size_t> at) {
  // Counts breaks before the offset; with at {2}, shown 3 maps to text 2, and a caret on the break
  // (shown 2) also maps to 2.
  const auto before = static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), shown_offset) - at.begin());
  return shown_offset - before;
}

std::size_t shown_offset(std::size_t text_offset, std::span<const std::size_t> at) {
  std::size_t breaks = 0;
  // Break j stands before the character at text offset at[j] - j.
  while (breaks < at.size() && at[breaks] - breaks <= text_offset) ++breaks;
  return text_offset + breaks;
}

void rewrap_edit(std::string_view text, std::span<const std::size_t> at, std::string_view after, EditorCaret caret,
                 DeletionKey key, const std::function<std::vector<std::size_t>(std::string_view)>& wrap,
                 WrappedText& out) {
  // What the editor held before this frame's edits.
  std::vector<std::size_t> offsets(at.size());
  // Subtracting j turns each shown break position back into a text offset.
  for (std::size_t j = 0; j < at.size(); ++j) offsets[j] = at[j] - j;
  insert_soft_breaks(text, offsets, out.shown, out.at);
  const std::vector<std::size_t> kept = carry_soft_breaks(out.shown, at, after);
  remove_soft_breaks(after, kept, out.text);
  EditorCaret in_text{text_offset(caret.cursor, kept), text_offset(caret.selection_start, kept),
                      text_offset(caret.selection_end, kept)};
  // The shown string changed but the real text did not, so the Backspace or Delete removed only a
  // newline.
  if (key != DeletionKey::None && after != out.shown && out.text == text) {
    // Only a soft break went: the key meant the character on that side of it.
    const std::size_t place = std::min(in_text.cursor, out.text.size());
    const std::size_t from = key == DeletionKey::Backward ? previous_char(out.text, place) : place;
    // Forward deletes the whole character at the caret, clamped to the end; Backward deletes the
    // one before it.
    const std::size_t to = key == DeletionKey::Backward ? place : std::min(out.text.size(), place + (place < out.text.size() ? char_length(out.text, place) : 0));
    if (to > from) {
      const std::size_t old_size = out.text.size();
      out.text.erase(from, to - from);
      // Erase leaves the removed tail bytes in the buffer past the new end, so they are wiped.
      secure_wipe(out.text.data() + out.text.size(), old_size - out.text.size());
      in_text = EditorCaret{from, from, from};
    }
  }
  // Rewraps the final text and maps the caret into the new shown string.
  insert_soft_breaks(out.text, wrap(out.text), out.shown, out.at);
  out.caret = EditorCaret{shown_offset(in_text.cursor, out.at), shown_offset(in_text.selection_start, out.at),
                          shown_offset(in_text.selection_end, out.at)};
}

}  // namespace brenlow
