#pragma once
// Runs coroutines of the code under test on a small thread pool and waits for their results.
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace brenlow::test {

class CoroRunner {
public:
    explicit CoroRunner(std::size_t threads = 2) : pool_(threads) {}
    ~CoroRunner() {
        pool_.stop();
        pool_.join();
    }

    // Starts the coroutine on the pool; the future yields its result (or rethrows).
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> coroutine) {
        return boost::asio::co_spawn(pool_.get_executor(), std::move(coroutine), boost::asio::use_future);
    }

    // Runs it to its end; a coroutine still running after 30 s is a failed test.
    template <class T>
    T run(boost::asio::awaitable<T> coroutine) {
        return wait(start(std::move(coroutine)));
    }

    template <class T>
    static T wait(std::future<T> future) {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish within 30 s");
        return future.get();
    }

    [[nodiscard]] boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace brenlow::test
