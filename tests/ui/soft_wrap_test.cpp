// Soft line breaks of a wrapped editor: where they go, how they follow an edit, and that the text
// itself never holds them. Every character is 1 wide here, so a width of 3 wraps after three.
#include <gtest/gtest.h>

#include "ui/soft_wrap.hpp"

namespace brenlow {
namespace {

std::vector<std::size_t> wrap_at_3(std::string_view text) {
  return soft_break_offsets(text, 3.0f, [](unsigned int) { return 1.0f; });
}

TEST(SoftWrap, BreaksGoBeforeTheCharacterThatWouldNotFitAndARealBreakStartsALine) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::size_t> offsets;
  };
  const Row rows[] = {
      {"short", "abc", {}},
      {"long", "abcdefgh", {3, 6}},
      {"real break", "ab\ncdefg", {6}},
      {"real break at the width", "abc\ndef", {}},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {6}},
      {"empty lines", "\n\nabcd", {5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wrap_at_3(row.text), row.offsets);
    std::string shown;
    std::vector<std::size_t> at;
    insert_soft_breaks(row.text, wrap_at_3(row.text), shown, at);
    std::string back;
    remove_soft_breaks(shown, at, back);
    EXPECT_EQ(back, row.text) << "the text comes back without its soft breaks";
  }
}

TEST(SoftWrap, AShownTextIsRecognisedAsItsOwnTextOnly) {
  // "abcdefgh" shown as "abc\ndef\ngh": breaks at 3 and 7. A field keeps the shown text from frame to frame
  // and makes it again when this says it no longer shows the text.
  const std::string shown = "abc\ndef\ngh";
  const std::vector<std::size_t> at = {3, 7};
  struct Row {
    const char* name;
    std::string text;
    bool shown;
  };
  const Row rows[] = {
      {"its text", "abcdefgh", true},
      {"one character changed, same length", "abcdXfgh", false},
      {"the last character changed", "abcdefgX", false},
      {"longer", "abcdefghi", false},
      {"shorter", "abcdefg", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shows_text(shown, at, row.text), row.shown);
  }
  EXPECT_FALSE(shows_text(shown, std::vector<std::size_t>{3, 6}, "abcdefgh")) << "a place that holds no break";
  EXPECT_FALSE(shows_text("abc\ndefgh", std::vector<std::size_t>{3}, "abc\ndefg")) << "a real break moved";
  EXPECT_TRUE(shows_text("", {}, ""));
}

TEST(SoftWrap, PlacesInTheShownTextAndInTheTextMapBothWays) {
  // "abc|def|g" shown as "abc\ndef\ng": breaks at 3 and 7.
  const std::vector<std::size_t> at = {3, 7};
  EXPECT_EQ(text_offset(3, at), 3u) << "end of the first line";
  EXPECT_EQ(text_offset(4, at), 3u) << "start of the second line";
  EXPECT_EQ(text_offset(9, at), 7u);
  EXPECT_EQ(shown_offset(3, at), 4u) << "where a line wraps, the caret goes on at the start of the next";
  EXPECT_EQ(shown_offset(2, at), 2u);
  EXPECT_EQ(shown_offset(7, at), 9u);
}

TEST(SoftWrap, AnEditIsWrappedAgainAndRealBreaksStayReal) {
  struct Row {
    const char* name;
    std::string text;         // before the frame
    std::string after;        // what the editor holds after the frame's edit
    EditorCaret caret;        // in `after`
    DeletionKey key;
    std::string want_text;
    std::string want_shown;
    std::size_t want_cursor;  // in the shown text
  };
  const Row rows[] = {
      {"typing at the end of a full line wraps", "abc", "abcd", {4, 4, 4}, DeletionKey::None, "abcd", "abc\nd", 5},
      {"typing in the first line moves the breaks below", "abcdef", "Xabc\ndef", {1, 1, 1}, DeletionKey::None,
       "Xabcdef", "Xab\ncde\nf", 1},
      {"Enter adds a real break", "abcdef", "abc\ndef\n", {8, 8, 8}, DeletionKey::None, "abcdef\n", "abc\ndef\n", 8},
      {"a pasted pair of links keeps the break between them", "", "abcdefg\nhi", {10, 10, 10}, DeletionKey::None,
       "abcdefg\nhi", "abc\ndef\ng\nhi", 12},
      {"Backspace at the start of a wrapped line deletes the character above", "abcdef", "abcdef", {3, 3, 3},
       DeletionKey::Backward, "abdef", "abd\nef", 2},
      {"Delete at the end of a wrapped line deletes the character below", "abcdef", "abcdef", {3, 3, 3},
       DeletionKey::Forward, "abcef", "abc\nef", 4},
      {"a selection over a soft break replaced by a letter", "abcdef", "abxef", {3, 3, 3}, DeletionKey::None, "abxef",
       "abx\nef", 4},
      {"Backspace of a letter", "abcdef", "abc\ndf", {5, 5, 5}, DeletionKey::Backward, "abcdf", "abc\ndf", 5},
      {"nothing changed", "abcdef", "abc\ndef", {2, 1, 4}, DeletionKey::None, "abcdef", "abc\ndef", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string before_shown;
    std::vector<std::size_t> at;
    insert_soft_breaks(row.text, wrap_at_3(row.text), before_shown, at);
    WrappedText out;
    rewrap_edit(row.text, at, row.after, row.caret, row.key, wrap_at_3, out);
    EXPECT_EQ(out.text, row.want_text);
    EXPECT_EQ(out.shown, row.want_shown);
    EXPECT_EQ(out.caret.cursor, row.want_cursor);
    std::string back;
    remove_soft_breaks(out.shown, out.at, back);
    EXPECT_EQ(back, out.text);
  }
}

}  // namespace
}  // namespace brenlow
