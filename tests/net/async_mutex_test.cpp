/*
 * Tests AsyncMutex, a lock for coroutines: `co_await lock()` yields a guard, and `try_lock()`
 * gives an optional holder with `unlock()`. Each test runs its coroutines on a two-thread
 * CoroRunner, so waiters really contend from different threads. The tests check that only one
 * holder runs at a time, that queued waiters get the mutex in the order they arrived, and that a
 * cancelled waiter leaves the queue so the mutex can be taken again.
 */
#include "net/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/coro_runner.hpp"

namespace brenlow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CoroRunner;

// Suspends the calling coroutine on a timer bound to its own executor, so a worker can be
// suspended while it holds the lock.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
    CoroRunner runner(2);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Four workers of 20 rounds each give 80 increments. Each round reads the counter before the
    // pause and writes it after, so any overlap would lose an increment and also raise `overlaps`.
    int counter = 0;  // guarded by `mutex` only
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) ++overlaps;
            int seen = counter;
            // `i % 2` alternates waits of 0 ms and 1 ms, which varies how long the guard is held
            // across the suspension.
            co_await pause(std::chrono::milliseconds(i % 2));
            counter = seen + 1;
            inside.fetch_sub(1);
        }
    };
    std::vector<std::future<void>> running;
    for (int i = 0; i < 4; ++i) running.push_back(runner.start(worker()));
    for (auto& f : running) CoroRunner::wait(std::move(f));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 80);
}

// Takes the mutex and notes its number (a plain function: a coroutine lambda's captures would not
// outlive the lambda object).
asio::awaitable<void> take_and_note(AsyncMutex& mutex, std::mutex& order_mutex, std::vector<int>& order, int i) {
    auto guard = co_await mutex.lock();
    std::lock_guard lock(order_mutex);
    order.push_back(i);
}

TEST(AsyncMutex, WaitersGetTheMutexInArrivalOrder) {
    CoroRunner runner(2);
    AsyncMutex mutex;
    // The first holder is taken without waiting; while it lives, a second try_lock must fail.
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(runner.start(take_and_note(mutex, order_mutex, order, i)));
        std::this_thread::sleep_for(20ms);  // each waiter queues before the next one starts
    }
    // Releasing the first holder hands the mutex on to the queued waiters one by one; `order`
    // records which waiter held it in each turn.
    first->unlock();
    for (auto& f : waiting) CoroRunner::wait(std::move(f));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Every waiter's guard has been released by now, so the mutex is free again.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesWithoutTheMutex) {
    CoroRunner runner(2);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    // The waiter and the later `emit` both run on this strand, so the cancellation signal is never
    // touched from two threads at once.
    auto strand = asio::make_strand(runner.executor());
    asio::cancellation_signal signal;
    std::atomic<bool> got_lock{false};
    auto future = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            got_lock = true;
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Gives the waiter time to queue on the held mutex before it is cancelled.
    std::this_thread::sleep_for(50ms);
    // Terminal cancellation ends the pending lock with an error. The coroutine then throws, and
    // use_future carries that error into the future as a system_error.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(CoroRunner::wait(std::move(future)), boost::system::system_error);
    EXPECT_FALSE(got_lock);
    // If the cancelled waiter were still queued, this unlock would hand the mutex to it, and the
    // try_lock below would fail.
    held->unlock();
    // The cancelled waiter is gone from the queue: the mutex is free again.
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace brenlow
