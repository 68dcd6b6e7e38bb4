#pragma once
// Helpers of the sync and realtime tests and the sync benchmark: a backend client signed in to a local
// backend account, a coroutine run to its end from a test thread, and polling for a condition.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/session.hpp"
#include "net/backend_client.hpp"
#include "net/http_client.hpp"
#include "support/local_backend.hpp"

namespace brenlow::test {

// A backend client for the local backend, signed in with the account's session.
inline std::shared_ptr<BackendClient> client_for(const LocalBackend& backend, const BackendAccount& account) {
    HttpClientOptions http_options;
    http_options.user_agent = "Brenlow-Windows/1.0.0";
    http_options.connect_timeout = std::chrono::seconds(5);
    http_options.total_timeout = std::chrono::seconds(10);
    auto http = HttpClient::create(std::move(http_options));
    if (!http) throw std::runtime_error("HTTP client: " + http.error());
    BackendClientOptions options;
    options.base_url = backend.base_url();
    options.publishable_key = backend.apikey();
    options.http = *http;
    options.session = Session{SecretString(account.access_token), SecretString(account.refresh_token),
                              account.expires_at, account.user_id, account.email};
    return std::make_shared<BackendClient>(std::move(options));
}

// Runs a coroutine on the executor and waits for its result on the calling thread.
template <class T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

inline void run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

// Polls the predicate every 20 ms until it holds or the limit passes; returns its last value.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

}  // namespace brenlow::test
