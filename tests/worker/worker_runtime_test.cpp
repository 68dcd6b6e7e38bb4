/*
 * Tests WorkerRuntime on its own. Tasks passed to spawn run on separate task threads at the same
 * time, and abort on a handle ends a task that waits on a timer and can be called again.
 * run_blocking runs a job on another thread, resumes the coroutine on the loop thread and passes
 * the job's exception to the awaiter. loop() is run by the test itself, on a thread it creates.
 */
#include "worker/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace brenlow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate predicate) {
    // 500 tries 10 ms apart bound each wait at about 5 s.
    for (int i = 0; i < 500; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

TEST(WorkerRuntime, SpawnedTasksRunInParallelOnTheTaskThreads) {
    WorkerRuntime runtime;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    auto task = [&]() -> asio::awaitable<void> {
        // `most` is raised to the highest number of tasks inside at once: the compare-exchange
        // runs only while `now` exceeds `seen`, and a failed exchange reloads `seen` before the
        // retry.
        int now = ++inside;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(100ms);  // blocks its thread: the other task needs the second one
        --inside;
        ++done;
        co_return;
    };
    auto a = runtime.spawn(task);
    auto b = runtime.spawn(task);
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    // A peak of 2 means both bodies overlapped, which the blocking sleep allows only with a second
    // task thread.
    EXPECT_EQ(most.load(), 2);
    // running() may stay true briefly after the body ends, hence the wait.
    EXPECT_TRUE(eventually([&] { return !a.running() && !b.running(); }));
}

TEST(WorkerRuntime, AbortEndsAWaitingTask) {
    WorkerRuntime runtime;
    std::atomic<bool> woke{false};
    auto handle = runtime.spawn([&]() -> asio::awaitable<void> {
        // A one-hour timer, so the task can end early only through abort.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        woke = true;
    });
    EXPECT_TRUE(handle.running());
    handle.abort();
    EXPECT_TRUE(eventually([&] { return !handle.running(); }));
    // woke stays false because the task ended by cancellation, not by the timer.
    EXPECT_FALSE(woke);
    handle.abort();  // a second abort after the end does nothing
}

TEST(WorkerRuntime, BlockingJobsRunOffTheCallersThreadAndRethrow) {
    WorkerRuntime runtime;
    std::thread::id caller;
    std::thread::id job;
    auto run = [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        co_await runtime.run_blocking([&] { job = std::this_thread::get_id(); });
        EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the loop's own thread
        co_await runtime.run_blocking([] { throw std::runtime_error("job failed"); });
    };
    // Nothing runs until the loop is run on the thread below.
    auto future = asio::co_spawn(runtime.loop(), run, asio::use_future);
    std::thread loop([&] { runtime.loop().run(); });
    // The second job's exception travels through the coroutine into the future; the loop thread is
    // joined after that.
    EXPECT_THROW(future.get(), std::runtime_error);
    loop.join();
    // Different ids show the job ran off the loop's thread.
    EXPECT_NE(job, caller);
}

}  // namespace
}  // namespace brenlow
