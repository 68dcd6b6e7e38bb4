/*
 * Implements an asynchronous mutex whose shared State holds a locked flag and a queue of waiting
 * completion handlers, both guarded by a std::mutex. try_lock flips the flag directly, and lock
 * falls back to async_initiate, which either takes a flag found free or queues a Waiter with an id
 * and a work-tracking executor. A Guard holds a shared_ptr to the State, and its unlock calls
 * release, which either clears the flag or hands ownership to the front waiter with a new Guard.
 * Cancellation removes a queued waiter by id and completes it with operation_aborted and an empty
 * Guard. Every completion goes through complete, which posts to the waiter's executor after the
 * std::mutex is released.
 */
#include "net/async_mutex.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace brenlow {

using LockHandler = asio::any_completion_handler<void(boost::system::error_code, AsyncMutex::Guard)>;

// Kept in a shared_ptr so that Guards and pending wake-ups keep the State alive after the
// AsyncMutex is gone; enable_shared_from_this lets release mint the next holder's Guard.
struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State> {
    struct Waiter {
        // 0 marks a waiter granted at once and never queued; queued ids start at next_id (1), so
        // cancel can never match an unqueued waiter.
        std::uint64_t id = 0;
        LockHandler handler;
        // The waiter's executor with outstanding_work.tracked, so its context keeps counting work
        // while the coroutine waits.
        asio::any_io_executor work;
    };

    std::mutex mutex;
    bool locked = false;            // guarded by mutex
    std::deque<Waiter> waiters;     // guarded by mutex
    std::uint64_t next_id = 1;      // guarded by mutex

    // Completes a waiter on its executor. The guard travels inside the posted function, so a handler
    // that is destroyed without running (its context shut down) still releases the mutex.
    static void complete(Waiter waiter, boost::system::error_code ec, Guard guard) {
        auto work = std::move(waiter.work);
        asio::post(work, [handler = std::move(waiter.handler), ec, guard = std::move(guard)]() mutable {
            std::move(handler)(ec, std::move(guard));
        });
    }

    void release() {
        std::optional<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                // Only the last holder with nobody queued clears the flag. While waiters remain it
                // stays true, so a racing try_lock fails instead of overtaking the queue.
                locked = false;
                return;
            }
            next.emplace(std::move(waiters.front()));
            waiters.pop_front();
        }
        // The mutex stays taken: ownership passes straight to the oldest waiter.
        complete(std::move(*next), {}, Guard(shared_from_this()));
    }

    void cancel(std::uint64_t id) {
        // An id that is no longer queued (already handed the mutex, or cancelled before) is not
        // found, and the call does nothing.
        std::optional<Waiter> gone;
        {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id == id) {
                    gone.emplace(std::move(*it));
                    waiters.erase(it);
                    break;
                }
            }
        }
        // An empty Guard owns nothing, so its destruction after the aborted handler runs releases
        // nothing.
        if (gone) complete(std::move(*gone), asio::error::operation_aborted, Guard());
    }
};

void AsyncMutex::Guard::unlock() noexcept {
    // Moving state_ out first leaves it null, so a second unlock or the destructor after an unlock
    // sees nothing to release.
    if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // Fast path without async_initiate; the initiation below checks again because the mutex may be
    // freed in between.
    if (auto guard = try_lock()) co_return std::move(*guard);
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto initiation = [state = state_, executor](LockHandler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        State::Waiter waiter{0, std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked)};
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state->mutex);
            // Rechecked under the lock: if the holder released since try_lock, this caller takes
            // the flag and is completed at once through a post.
            if (!state->locked) {
                state->locked = true;
                waiter.id = 0;
            } else {
                id = state->next_id++;
                waiter.id = id;
                // The slot must be set before another thread can hand us the mutex and complete us.
                if (slot.is_connected()) {
                    // Holds only a weak_ptr, so an unfired cancellation slot does not keep the
                    // State alive.
                    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                        if (auto alive = weak.lock()) alive->cancel(id);
                    });
                }
                state->waiters.push_back(std::move(waiter));
                return;
            }
        }
        State::complete(std::move(waiter), {}, Guard(state));
    };
    // use_awaitable turns an error code into a thrown system_error, so only a granted wait returns
    // a Guard.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, Guard)>(initiation, asio::use_awaitable);
}

}  // namespace brenlow
