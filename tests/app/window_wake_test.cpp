#include "app/window_wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brenlow {
namespace {

using namespace std::chrono_literals;

TEST(WindowWake, OneWakeUpIsQueuedAtATimeUntilTheLoopTakesIt) {
  int posted = 0;
  WindowWake wake([&] {
    ++posted;
    return true;
  });
  wake.wake();
  wake.wake();
  EXPECT_EQ(posted, 1);
  wake.taken();
  wake.wake();
  EXPECT_EQ(posted, 2);
}

TEST(WindowWake, AFailedPostLetsTheNextWakeUpTryAgain) {
  int tries = 0;
  WindowWake wake([&] { return ++tries > 1; });
  wake.wake();
  wake.wake();
  EXPECT_EQ(tries, 2);
}

TEST(WindowWake, CloseWaitsForAWakeUpBeingPostedAndNoneReachesThePostAfterIt) {
  // A thread is inside the post when the window closes: close returns only once that post is done (the
  // window's shutdown then frees what the post used), and no later wake-up posts anything.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> posted{0};
  WindowWake wake([&] {
    if (posted++ == 0) {
      entered.set_value();
      released.wait();
    }
    return true;
  });
  std::thread poster([&] { wake.wake(); });
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    wake.close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed) << "close returned while a post was still running";
  release.set_value();
  poster.join();
  closer.join();
  EXPECT_TRUE(closed);
  wake.taken();
  std::thread late([&] { wake.wake(); });
  late.join();
  EXPECT_EQ(posted, 1) << "a wake-up after close reached the post";
}

}  // namespace
}  // namespace brenlow
