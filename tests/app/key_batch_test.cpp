#include "app/key_batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenlow {
namespace {

SDL_Event key(Uint32 type, SDL_Scancode code) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  return e;
}

// Feeds one batch: the events held back by the last batch first, then `events`; returns what reached
// the toolkit, as "+g" (down) and "-g" (up) for the letters used here.
std::string feed(KeyBatch& batch, const std::vector<SDL_Event>& events) {
  std::string seen;
  std::vector<SDL_Event> all = batch.begin();
  all.insert(all.end(), events.begin(), events.end());
  for (const SDL_Event& e : all) {
    if (batch.hold(e)) continue;
    seen += e.type == SDL_KEYDOWN ? '+' : '-';
    seen += static_cast<char>('a' + (e.key.keysym.scancode - SDL_SCANCODE_A));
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

TEST(KeyBatch, FastTypingKeepsEveryPressInOrder) {
  KeyBatch batch;
  // "gi" then "gg" typed within single batches.
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G),
                         key(SDL_KEYDOWN, SDL_SCANCODE_I), key(SDL_KEYUP, SDL_SCANCODE_I)}),
            "+g+i");
  EXPECT_EQ(feed(batch, {}), "-g-i");
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G),
                         key(SDL_KEYDOWN, SDL_SCANCODE_G), key(SDL_KEYUP, SDL_SCANCODE_G)}),
            "+g");
  EXPECT_EQ(feed(batch, {}), "-g+g") << "the second press waits behind the first release";
  EXPECT_EQ(feed(batch, {}), "-g");
  EXPECT_EQ(feed(batch, {}), "");
}

TEST(KeyBatch, AReleaseOfAKeyPressedEarlierIsNotHeld) {
  KeyBatch batch;
  EXPECT_EQ(feed(batch, {key(SDL_KEYDOWN, SDL_SCANCODE_L)}), "+l");
  EXPECT_EQ(feed(batch, {key(SDL_KEYUP, SDL_SCANCODE_L)}), "-l");
  EXPECT_FALSE(batch.holding());
}

}  // namespace
}  // namespace brenlow
