#pragma once
// The realtime channel: one WebSocket (Phoenix channel protocol, serializer 1.0.0) to the backend's realtime
// endpoint that joins the user's private topic and asks the worker for a sync round whenever another
// computer pushes. It carries no vault data; the sync rounds move all of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace brenlow {

// Why an endpoint URL was refused before any connection was tried.
enum class RealtimeUrlError {
    BadKey,        // the publishable key is not a valid header value
    BadUrl,        // not an http(s) service URL, or no host
    PlainNotLocal  // plain ws:// to a host that is not loopback
};

// Where the channel connects: parsed from the service URL.
struct RealtimeEndpoint {
    std::string url;     // the whole ws:// or wss:// URL
    bool tls = false;    // wss
    std::string host;    // host name or address, without brackets or port
    std::string port;    // explicit port, or "80"/"443"
    std::string target;  // path and query of the upgrade request
    std::string host_header;  // Host header value: host, plus ":port" when the port was given
};

// Builds the endpoint from the service URL and the publishable key: scheme https→wss, http→ws, then
// "/realtime/v1/websocket?apikey=<key>&vsn=1.0.0". BadKey: the key holds a control character other than TAB
// or DEL; BadUrl: no ws/wss scheme after the replacement or no host; PlainNotLocal: plain ws:// to a host
// other than "localhost" or an address in 127.0.0.0/8.
[[nodiscard]] Result<RealtimeEndpoint, RealtimeUrlError> realtime_endpoint(std::string_view base_url,
                                                                          std::string_view publishable_key);

// The private topic of a user: "realtime:vault:" + the user id (lower-case hyphenated UUID).
[[nodiscard]] std::string realtime_topic(std::string_view user_id);

// The join message with ref and join_ref "1" and the channel config; compact JSON, keys in byte order.
[[nodiscard]] std::string realtime_join_message(std::string_view topic, std::string_view access_token);

// A heartbeat on the "phoenix" topic with the given reference.
[[nodiscard]] std::string realtime_heartbeat_message(std::uint64_t ref);

// The message that hands a renewed access token to the server.
[[nodiscard]] std::string realtime_access_token_message(std::string_view topic, std::uint64_t ref,
                                                        std::string_view access_token);

// What one incoming text frame asks of the connection.
enum class RealtimeAction {
    Ignore,   // not for us, or a reply to a heartbeat or token message
    SyncNow,  // the join was accepted, or another computer pushed
    Close     // not JSON, join refused, or the server closed the channel
};

// Decides what an incoming text frame asks for. Pure.
[[nodiscard]] RealtimeAction realtime_dispatch(std::string_view text);

// Time limits of the channel; tests shorten them.
struct RealtimeTimings {
    std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};  // resolve, TCP, TLS and upgrade
    std::chrono::milliseconds retry_pause{std::chrono::seconds(60)};      // after every attempt
    std::chrono::milliseconds send_timeout{std::chrono::seconds(15)};     // one outgoing frame
};

// The current access token, or none when it cannot be had (offline, signed out, server error).
using RealtimeTokenSource = std::function<boost::asio::awaitable<std::optional<SecretString>>()>;

// Everything one realtime task needs, fixed for its life.
struct RealtimeConfig {
    std::string base_url;            // service URL without trailing "/"
    std::string publishable_key;     // the backend's publishable key
    std::string user_id;             // lower-case hyphenated UUID of the signed-in user
    RealtimeTokenSource access_token;
    std::function<void()> sync_now;  // asks the worker for a sync round; must not block
    RealtimeTimings timings{};
    std::string extra_ca_file;       // a PEM file trusted besides the system's roots (empty: none)
};

// One running realtime task: connection attempts separated by the retry pause, until aborted.
class RealtimeTask {
public:
    virtual ~RealtimeTask() = default;
    // Stops the task: drops the current connection without a closing message, ends the pause. Thread-safe;
    // takes effect on the task's strand shortly after.
    virtual void abort() = 0;
    // Whether the task is still running (false once it ended after an abort).
    [[nodiscard]] virtual bool running() const noexcept = 0;
};

// Starts a realtime task on the executor (it runs on a strand of its own) and returns its handle.
[[nodiscard]] std::shared_ptr<RealtimeTask> start_realtime_task(const boost::asio::any_io_executor& executor,
                                                                RealtimeConfig config);

}  // namespace brenlow
