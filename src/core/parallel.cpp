/*
 * Runs several parts at once, one per thread. Each part's exception is stored in its own slot, and
 * the lowest-numbered one is rethrown once every thread has joined.
 */
#include "core/parallel.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace brenlow {

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
    std::vector<std::exception_ptr> failures(parts);
    const auto guarded = [&](std::size_t k) {
        try {
            part(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (const std::system_error&) {
            guarded(k);
        }
    }
    if (parts > 0) guarded(0);
    // All threads are joined before anything is rethrown, so no thread outlives the captured
    // failures vector.
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace brenlow
