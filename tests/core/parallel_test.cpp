/*
 * Checks run_parts: with five parts, each index runs exactly once and part 0 runs on the calling
 * thread; with four parts, an exception thrown by part 2 reaches the caller.
 */
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenlow {
namespace {

TEST(RunParts, EveryPartRunsOnceAndAFailureReachesTheCallerAfterAllEnded) {
    std::vector<std::atomic<int>> runs(5);
    std::vector<std::thread::id> threads(5);
    run_parts(5, [&](std::size_t k) {
        ++runs[k];
        threads[k] = std::this_thread::get_id();
    });
    for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
    EXPECT_EQ(threads[0], std::this_thread::get_id());

    std::atomic<int> ended{0};
    EXPECT_THROW(run_parts(4,
                           [&](std::size_t k) {
                               if (k == 2) throw std::runtime_error("part");
                               ++ended;
                           }),
                 std::runtime_error);
    // Three means every part except the throwing one ran to its end before run_parts rethrew.
    EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace brenlow
