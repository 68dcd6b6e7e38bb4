/*
 * Tests the Linux accessibility bridge's pure helpers and how a bridge behaves when it is not
 * running. The child-list plan is checked twice: against an exact list of steps, and by replaying
 * those steps onto the old list to see that they yield the new one. Text diffs and
 * character-offset edits are checked on multi-byte UTF-8 strings. A bridge that is
 * default-constructed, or started with NO_AT_BRIDGE set, must report itself inactive and hand back
 * no actions.
 */
#include "platform/linux/accessibility_bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brenlow {
namespace {

using Ids = std::vector<std::uint32_t>;
using K = ChildChange::Kind;

// Applies the planned steps to `before`, as the bridge does to a container's children.
Ids replay(Ids list, const std::vector<ChildChange>& steps) {
  // Steps apply in order, so each index refers to the list as the earlier steps left it, not to
  // the original list.
  for (const ChildChange& step : steps) {
    if (step.kind == K::Remove) {
      EXPECT_LT(static_cast<std::size_t>(step.index), list.size());
      EXPECT_EQ(list[static_cast<std::size_t>(step.index)], step.id) << "a removal names the child at its index";
      list.erase(list.begin() + step.index);
    } else {
      // An add may use an index equal to the size, which appends.
      EXPECT_LE(static_cast<std::size_t>(step.index), list.size());
      list.insert(list.begin() + step.index, step.id);
    }
  }
  return list;
}

TEST(ChildChanges, StepsTurnOneListIntoTheOtherTouchingOnlyWhatChanged) {
  struct Row {
    const char* name;
    Ids before, after;
    std::vector<ChildChange> steps;
  };
  // Removals are planned from the back so earlier indices stay valid: in "search narrows and
  // widens", removing at 3, then 2, then 0 turns {1,2,3,4} into {2}, and adding 5 at 1 gives
  // {2,5}. In the reordered case the expected plan removes all three children and adds them back,
  // rather than moving only 3.
  const std::vector<Row> rows = {
      {"unchanged", {1, 2, 3}, {1, 2, 3}, {}},
      {"empty to empty", {}, {}, {}},
      {"first frame", {}, {1, 2}, {{K::Add, 0, 1}, {K::Add, 1, 2}}},
      {"one removed in the middle", {1, 2, 3}, {1, 3}, {{K::Remove, 1, 2}}},
      {"last removed", {1, 2, 3}, {1, 2}, {{K::Remove, 2, 3}}},
      {"all removed, from the back", {1, 2}, {}, {{K::Remove, 1, 2}, {K::Remove, 0, 1}}},
      {"one inserted", {1, 3}, {1, 2, 3}, {{K::Add, 1, 2}}},
      {"search narrows and widens", {1, 2, 3, 4}, {2, 5}, {{K::Remove, 3, 4}, {K::Remove, 2, 3}, {K::Remove, 0, 1}, {K::Add, 1, 5}}},
      {"reordered: kept ones go and come back",
       {1, 2, 3},
       {3, 1, 2},
       {{K::Remove, 2, 3}, {K::Remove, 1, 2}, {K::Remove, 0, 1}, {K::Add, 0, 3}, {K::Add, 1, 1}, {K::Add, 2, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ChildChange> steps = plan_child_changes(row.before, row.after);
    EXPECT_EQ(steps, row.steps);
    // Replaying checks that the plan reaches the new list on its own terms, and the checks inside
    // replay catch a removal that names the wrong id.
    EXPECT_EQ(replay(row.before, steps), row.after);
  }
}

TEST(TextChanges, SmallestChangeInCharacters) {
  struct Row {
    const char* name;
    std::string before, after;
    std::optional<TextChange> change;
  };
  // TextChange reads as {position, removed, inserted}, with the position counted in characters.
  // "ção" to "çãoz" gives 3 even though "ção" takes more than three bytes. Two letters that share
  // a leading byte still differ from position 0. "aa" to "aaa" is expected at the end, position 2.
  const std::vector<Row> rows = {
      {"equal", "abc", "abc", std::nullopt},
      {"typed at the end", "ab", "abc", TextChange{2, "", "c"}},
      {"erased at the end", "abc", "ab", TextChange{2, "c", ""}},
      {"typed in the middle", "ac", "abc", TextChange{1, "", "b"}},
      {"replaced", "gato", "galo", TextChange{2, "t", "l"}},
      {"repeated letter", "aa", "aaa", TextChange{2, "", "a"}},
      {"emptied", "olá", "", TextChange{0, "olá", ""}},
      {"position counts characters, not bytes", "ção", "çãoz", TextChange{3, "", "z"}},
      {"two-byte characters sharing a first byte", "á", "é", TextChange{0, "á", "é"}},
      {"accented letter after the same accent", "éé", "éè", TextChange{1, "é", "è"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_change(row.before, row.after), row.change);
  }
}

// For slice and erase, an end of -1 means the end of the text, an end past the length is clamped,
// and an end before the start selects nothing. Insert positions are clamped to between 0 and the
// length, so 99 appends and -5 prepends.
TEST(TextEdits, InsertAndEraseByCharacterOffsets) {
  EXPECT_EQ(text_length("ação"), 4);
  EXPECT_EQ(text_length(""), 0);
  EXPECT_EQ(text_slice("ação", 1, 3), "çã");
  EXPECT_EQ(text_slice("ação", 2, -1), "ão");
  EXPECT_EQ(text_slice("ação", 3, 99), "o");
  EXPECT_EQ(text_slice("ação", 3, 1), "");
  EXPECT_EQ(text_insert("aão", 1, "ç"), "ação");
  EXPECT_EQ(text_insert("ab", 99, "ç"), "abç");
  EXPECT_EQ(text_insert("ab", -5, "ç"), "çab");
  EXPECT_EQ(text_erase("ação", 1, 3), "ao");
  EXPECT_EQ(text_erase("ação", 2, -1), "aç");
  EXPECT_EQ(text_erase("ação", 3, 1), "ação");
}

TEST(AccessibilityBridge, InactiveBridgeTakesFramesAndGivesNoActions) {
  AccessibilityBridge bridge;
  EXPECT_FALSE(bridge.active());
  // wait_ready reports false for a bridge that was only default-constructed.
  EXPECT_FALSE(bridge.wait_ready());
  AccessibleFrame frame;
  frame.nodes.emplace_back().id = 1;
  frame.announcements.push_back("x");
  // An inactive bridge still accepts a frame with a node and an announcement, and must not turn it
  // into actions.
  bridge.publish(std::move(frame), AccessibleWindow{});
  EXPECT_TRUE(bridge.take_actions().empty());
}

TEST(AccessibilityBridge, NoBridgeWhenTheEnvironmentSaysSo) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The variable is set only while start() runs and is removed right after, so the rest of the
  // process keeps its environment unchanged.
  AccessibilityBridge bridge = AccessibilityBridge::start();
  ::unsetenv("NO_AT_BRIDGE");
  EXPECT_FALSE(bridge.wait_ready());
  EXPECT_FALSE(bridge.active());
}

}  // namespace
}  // namespace brenlow
