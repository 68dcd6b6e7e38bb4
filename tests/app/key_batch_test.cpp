#include "app/key_batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenlow {
namespace {

SDL_Event key(Uint32 type, SDL_Scancode code, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  e.key.keysym.mod = mod;
  return e;
}

// Feeds one batch: the events held back by the last batch first, then `events`; returns what reached
// the toolkit, as "+g" (down) and "-g" (up) for the letters used here, "^" for the left Ctrl, "*" for a
// mouse button's press or release.
std::string feed(KeyBatch& batch, const std::vector<SDL_Event>& events) {
  std::string seen;
  std::vector<SDL_Event> all = batch.begin();
  all.insert(all.end(), events.begin(), events.end());
  for (const SDL_Event& e : all) {
    if (batch.hold(e)) continue;
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
      seen += '*';
      continue;
    }
    seen += e.type == SDL_KEYDOWN ? '+' : '-';
    seen += e.key.keysym.scancode == SDL_SCANCODE_LCTRL ? '^' : static_cast<char>('a' + (e.key.keysym.scancode - SDL_SCANCODE_A));
  }
  return seen;
}

TEST(KeyBatch, APressAndReleaseInOneBatchReachTheToolkitInTwoFrames) {
  KeyBatch batch;
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G)}), "+g");
  EXPECT_TRUE(batch.holding()) << "the next frame must come at once";
  EXPECT_EQ(feed(batch, {}), "-g");
  EXPECT_FALSE(batch.holding());
}

TEST(KeyBatch, FastTypingKeepsEveryPressInOrderOnePressAFrame) {
  KeyBatch batch;
  // "gi" then "gg" typed within single batches: each press gets a frame of its own, in order.
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G),
                         key(SDL_KEYDOWN, SDL_SCANCODE_I), key(SDL_KEYUP, SDL_SCANCODE_I)}),
            "+g");
  EXPECT_EQ(feed(batch, {}), "-g+i");
  EXPECT_EQ(feed(batch, {}), "-i");
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G),
                         key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G)}),
            "+g");
  EXPECT_EQ(feed(batch, {}), "-g") << "a release and the next press of one key are two states: two frames";
  EXPECT_EQ(feed(batch, {}), "+g");
  EXPECT_EQ(feed(batch, {}), "-g");
  EXPECT_EQ(feed(batch, {}), "");
}

TEST(KeyBatch, ASecondPressWaitsForTheFrameAfterTheFirstWithEverythingBehindIt) {
  KeyBatch batch;
  // The menu key, then arrows and Return still held: the menu opens before the arrows reach it.
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_L), key(SDL_KEYDOWN, SDL_SCANCODE_D), motion,
                         key(SDL_KEYUP, SDL_SCANCODE_L), key(SDL_KEYUP, SDL_SCANCODE_D)}),
            "+l");
  EXPECT_TRUE(batch.holding());
  std::vector<SDL_Event> next = batch.begin();
  ASSERT_EQ(next.size(), 4u) << "the mouse motion keeps its place between the keys";
  EXPECT_EQ(next[1].type, static_cast<Uint32>(SDL_MOUSEMOTION));
  for (const SDL_Event& e : next) batch.hold(e);  // this batch: +d, the motion, -l; -d waits again
  EXPECT_EQ(feed(batch, {}), "-d");
}

TEST(KeyBatch, AKeyRightAfterAClickWaitsForTheFrameAfterTheClick) {
  KeyBatch batch;
  // A click on a row, then End (or digits after a click into a field), all within one frame: the window
  // answers the click when it draws the row, after reading the keys, so the key gets the next frame.
  SDL_Event press{}, release{};
  press.type = SDL_MOUSEBUTTONDOWN;
  release.type = SDL_MOUSEBUTTONUP;
  EXPECT_EQ(feed(batch, {press, release, key(SDL_KEYDOWN, SDL_SCANCODE_E), key(SDL_KEYUP, SDL_SCANCODE_E)}), "**");
  EXPECT_TRUE(batch.holding());
  EXPECT_EQ(feed(batch, {}), "+e");
  EXPECT_EQ(feed(batch, {}), "-e");
  // Keys before the click keep its frame: they are read before the click is answered, in their order.
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_E), press, release}), "+e**");
  EXPECT_FALSE(batch.holding());
}

TEST(KeyBatch, CtrlLetGoRightAfterCWaitsForTheFrameAfterThePress) {
  KeyBatch batch;
  // Ctrl+C with Ctrl let go before C, all within one frame (a quick hand, or a busy machine): the toolkit
  // reads the modifiers once a frame, so the frame of the press must end before Ctrl's release.
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL), key(SDL_KEYDOWN, SDL_SCANCODE_C, KMOD_LCTRL),
                         key(SDL_KEYUP, SDL_SCANCODE_LCTRL), key(SDL_KEYUP, SDL_SCANCODE_C)}),
            "+^");
  EXPECT_EQ(feed(batch, {}), "+c") << "C pressed with Ctrl still down";
  EXPECT_EQ(feed(batch, {}), "-^-c");
  EXPECT_FALSE(batch.holding());
}

TEST(KeyBatch, AReleaseOfAKeyPressedEarlierIsNotHeld) {
  KeyBatch batch;
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_L)}), "+l");
  EXPECT_EQ(feed(batch, {key(SDL_KEYUP, SDL_SCANCODE_L)}), "-l");
  EXPECT_FALSE(batch.holding());
}

}  // namespace
}  // namespace brenlow
