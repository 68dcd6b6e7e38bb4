#pragma once
// A small asynchronous mutex for coroutines on any executor and any thread: one holder, waiters served
// in arrival order, a waiting coroutine can be cancelled. Asio has none of its own.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace brenlow {

class AsyncMutex {
    struct State;

public:
    // Ownership of the mutex; releasing it (destruction, or `unlock`) hands it to the oldest waiter.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Releases early; later calls do nothing.
        void unlock() noexcept;
        [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits until the mutex is free and takes it. The waiting coroutine resumes on its own executor.
    // A cancelled wait throws boost::system::system_error (operation_aborted) without taking the mutex.
    [[nodiscard]] boost::asio::awaitable<Guard> lock();

    // Takes the mutex when it is free at once (and no one waits), else returns none.
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    std::shared_ptr<State> state_;
};

}  // namespace brenlow
