#pragma once
// The HTTP transport: one libcurl multi handle served by a thread of its own. Requests never block the
// caller; a coroutine awaits its reply and resumes on its own executor. Connections are reused within
// one client, proxies come from the environment, certificates are always checked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace brenlow {

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One request. Headers go out in this order after libcurl's own (Host, User-Agent, Accept); an empty
// value is sent as an empty header.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // The most body bytes taken from the reply; a longer body ends the transfer as TooLarge. 0: no limit.
    std::uint64_t max_body_bytes = 0;

    // Sets a header, replacing every earlier one of the same name (ASCII case ignored).
    void set_header(std::string_view name, std::string_view value);
    // The first header of that name (ASCII case ignored), if any.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // Appends `name=value` to the URL's query, both form-encoded, after "?" or "&".
    void add_query(std::string_view name, std::string_view value);
    // Sets the body and the header `Content-Type: application/json`.
    void set_json_body(std::string json_text);
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response, in the order received
    std::string body;

    // The first header of that name (ASCII case ignored), if any.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Why a request got no HTTP answer.
enum class TransportErrorKind : std::uint8_t {
    Refused,  // refused before sending: plain http under https-only, a header that is not a valid value
    Connect,  // name resolution or connection failed
    Timeout,  // connect or total time-out
    Tls,      // handshake or certificate failure
    Aborted,  // cancelled by the caller, or the client was shut down
    Network,  // any other failure while sending or receiving
    TooLarge, // the reply's body passed the request's max_body_bytes, or its headers passed 256 KiB
};

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Network;
    std::string text;  // the transport's own (English) description
};

using HttpResult = Result<HttpResponse, TransportError>;

struct HttpClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::chrono::milliseconds total_timeout{0};    // 0: no limit
    bool https_only = false;                       // refuse every URL that is not https
    std::string thread_name = "brenlow-http";      // cut to what the system allows
    std::string ca_file;                           // PEM roots trusted instead of the system's (tests); empty: the system's
};

// Form encoding of one query component: letters, digits and "*-._" unchanged, space as "+", every
// other byte as "%XX" with upper-case hex digits.
[[nodiscard]] std::string form_encode(std::string_view text);

// True when the text may be sent as a header value: no control characters except TAB, no DEL.
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Builds the client and starts its thread. Fails with a description when libcurl or the thread
    // cannot be set up.
    [[nodiscard]] static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

    // Calls shutdown().
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and resumes the awaiting coroutine on its executor with the reply or the
    // failure. Cancelling the awaiting operation (a per-operation cancellation signal) ends the request
    // as Aborted.
    [[nodiscard]] boost::asio::awaitable<HttpResult> send(HttpRequest request);

    // Callback form: `done` runs once, on the client's thread (or at once on the caller's thread when
    // the request is refused before sending). Returns an id for `cancel`.
    std::uint64_t start(HttpRequest request, std::move_only_function<void(HttpResult)> done);
    // Ends a running request as Aborted; unknown or finished ids are ignored.
    void cancel(std::uint64_t id);

    // Ends every request still running or queued (each completes as Aborted) and joins the client's
    // thread; later requests complete as Aborted at once. Idempotent.
    void shutdown();

    [[nodiscard]] const HttpClientOptions& options() const noexcept { return options_; }

private:
    struct Engine;
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace brenlow
