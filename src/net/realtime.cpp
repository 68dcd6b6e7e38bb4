#include "net/realtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "core/json.hpp"
#include "core/json_wipe.hpp"

namespace brenlow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_message_bytes = 1024 * 1024;

// Asio opens its sockets without close-on-exec, and a program started while the connection lives would
// keep it: the socket is made here with the flag and handed to Asio.
boost::system::error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
    boost::system::error_code error;
    socket.close(error);
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    socket.assign(protocol, fd, error);
    if (error) ::close(fd);
    return error;
}

bool is_header_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_loopback_host(const std::string& host) {
    if (ascii_iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    return !ec && (address.to_uint() >> 24) == 127;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text of a message that carries the access token, written into room made for all of it at once (a
// growing text would let go of shorter buffers that already held the token); the tree's copy of the token
// is wiped.
std::string dump_wiped(json& message, std::size_t token_size) {
    std::string text;
    text.reserve(512 + 6 * token_size);
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                              json::error_handler_t::replace);
    writer.dump(message, false, false, 0);
    wipe_json_strings(message);
    return text;
}

// The value of payload.<name> when payload is an object holding a string there.
const std::string* payload_string(const JsonValue& message, const char* name) {
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) return nullptr;
    const auto member = payload->find(name);
    if (member == payload->end() || !member->is_string()) return nullptr;
    return member->get_ptr<const std::string*>();
}

}  // namespace

Result<RealtimeEndpoint, RealtimeUrlError> realtime_endpoint(std::string_view base_url,
                                                            std::string_view publishable_key) {
    // The key goes into the request line unencoded: a control character there could split the request.
    if (!is_header_value(publishable_key)) return fail(RealtimeUrlError::BadKey);

    std::string url(base_url);
    if (const auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
    if (const auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
    url += "/realtime/v1/websocket?apikey=";
    url += publishable_key;
    url += "&vsn=1.0.0";

    RealtimeEndpoint endpoint;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        endpoint.tls = true;
        rest = std::string_view(url).substr(6);
    } else if (url.starts_with("ws://")) {
        rest = std::string_view(url).substr(5);
    } else {
        return fail(RealtimeUrlError::BadUrl);
    }
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string target(authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end));
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(RealtimeUrlError::BadUrl);

    std::string_view host = authority;
    std::string_view port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(RealtimeUrlError::BadUrl);
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(RealtimeUrlError::BadUrl);
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(RealtimeUrlError::BadUrl);
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            return fail(RealtimeUrlError::BadUrl);
        }
    }
    endpoint.host = std::string(host);
    endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : std::string(port);
    endpoint.host_header = std::string(authority);
    endpoint.target = std::move(target);
    endpoint.url = std::move(url);
    if (!endpoint.tls && !is_loopback_host(endpoint.host)) return fail(RealtimeUrlError::PlainNotLocal);
    return endpoint;
}

std::string realtime_topic(std::string_view user_id) {
    return "realtime:vault:" + std::string(user_id);
}

std::string realtime_join_message(std::string_view topic, std::string_view access_token) {
    json config = {{"broadcast", {{"ack", false}, {"self", false}}},
                   {"postgres_changes", json::array()},
                   {"presence", {{"key", ""}}},
                   {"private", true}};
    json message = {{"event", "phx_join"},
                    {"join_ref", "1"},
                    {"payload", {{"access_token", std::string(access_token)}, {"config", std::move(config)}}},
                    {"ref", "1"},
                    {"topic", std::string(topic)}};
    return dump_wiped(message, access_token.size());
}

std::string realtime_heartbeat_message(std::uint64_t ref) {
    json message = {{"event", "heartbeat"}, {"payload", json::object()}, {"ref", std::to_string(ref)},
                    {"topic", "phoenix"}};
    return dump(message);
}

std::string realtime_access_token_message(std::string_view topic, std::uint64_t ref, std::string_view access_token) {
    json message = {{"event", "access_token"},
                    {"join_ref", "1"},
                    {"payload", {{"access_token", std::string(access_token)}}},
                    {"ref", std::to_string(ref)},
                    {"topic", std::string(topic)}};
    return dump_wiped(message, access_token.size());
}

RealtimeAction realtime_dispatch(std::string_view text) {
    // The project's strict reader, as for every other reply: a byte-order mark, a NUL, a repeated
    // member or trailing text make the frame unreadable instead of being skipped or cut off.
    const auto parsed = parse_json(text, DuplicateMembers::Reject);
    if (!parsed) return RealtimeAction::Close;
    const JsonValue& message = *parsed;
    if (!message.is_object()) return RealtimeAction::Ignore;
    const auto event = message.find("event");
    if (event == message.end() || !event->is_string()) return RealtimeAction::Ignore;
    const auto& name = event->get_ref<const std::string&>();
    if (name == "phx_reply") {
        // Only the join carries ref "1"; replies to heartbeats and token messages are not looked at.
        const auto ref = message.find("ref");
        if (ref == message.end() || !ref->is_string() || ref->get_ref<const std::string&>() != "1") {
            return RealtimeAction::Ignore;
        }
        const auto* status = payload_string(message, "status");
        return status != nullptr && *status == "ok" ? RealtimeAction::SyncNow : RealtimeAction::Close;
    }
    if (name == "broadcast") {
        const auto* pushed = payload_string(message, "event");
        return pushed != nullptr && *pushed == "push" ? RealtimeAction::SyncNow : RealtimeAction::Ignore;
    }
    if (name == "phx_error" || name == "phx_close") return RealtimeAction::Close;
    return RealtimeAction::Ignore;
}

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What a connection needs to stop itself from outside (an abort) without knowing its stream type.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void close() = 0;
};

// One connection attempt: resolve, connect, TLS, upgrade, join, then heartbeats and incoming frames until it
// ends. Shared by its reading coroutine and its heartbeat coroutine; everything runs on the task's strand.
template <class Ws>
class Connection : public Closable, public std::enable_shared_from_this<Connection<Ws>> {
public:
    Connection(std::shared_ptr<const RealtimeConfig> config, const asio::any_io_executor& strand,
               std::shared_ptr<ssl::context> tls_context)
        : config_holder_(std::move(config)),
          config_(*config_holder_),
          tls_context_(std::move(tls_context)),
          ws_(make_stream(strand, tls_context_.get())),
          resolver_(strand),
          deadline_(strand),
          heartbeat_(strand),
          send_guard_(strand),
          frames_gate_(strand) {}

    void close() override {
        if (closed_) return;
        closed_ = true;
        resolver_.cancel();
        deadline_.cancel();
        heartbeat_.cancel();
        send_guard_.cancel();
        frames_gate_.cancel();
        // Dropping the TCP connection: no WebSocket close frame, no TLS close_notify, no Phoenix leave.
        beast::get_lowest_layer(ws_).close();
    }

    // Runs the attempt to its end. The token is the one fetched for this attempt.
    asio::awaitable<void> run(const RealtimeEndpoint& endpoint, SecretString token) {
        auto self = this->shared_from_this();
        if (!co_await open(endpoint)) co_return close();

        const std::string topic = realtime_topic(config_.user_id);
        std::string join = realtime_join_message(topic, token.view());
        const bool joined = co_await send(join);
        wipe_string(join);
        if (!joined) co_return close();
        last_sent_token_ = std::move(token);
        ref_ = 1;
        // The first tick of the periodic timer is consumed at once: the first heartbeat goes out one period
        // after the join.
        heartbeat_.expires_after(config_.timings.heartbeat);
        asio::co_spawn(heartbeat_.get_executor(), heartbeat_loop(self), asio::detached);

        co_await read_loop();
        close();
    }

private:
    static Ws make_stream(const asio::any_io_executor& strand, ssl::context* tls_context) {
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            return Ws(strand, *tls_context);
        } else {
            (void)tls_context;
            return Ws(strand);
        }
    }

    // Resolve, connect, TLS and upgrade, all under one deadline.
    asio::awaitable<bool> open(const RealtimeEndpoint& endpoint) {
        const auto deadline = std::chrono::steady_clock::now() + config_.timings.connect_timeout;
        deadline_.expires_at(deadline);
        deadline_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();
        });

        auto [resolve_error, results] = co_await resolver_.async_resolve(endpoint.host, endpoint.port, use_tuple);
        if (resolve_error || closed_) co_return false;
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_at(deadline);
        // Each address in turn, on a socket opened here (an open socket is connected as it is).
        boost::system::error_code connect_error = asio::error::not_found;
        for (const auto& entry : results) {
            if ((connect_error = open_close_on_exec(tcp_layer.socket(), entry.endpoint().protocol()))) continue;
            std::tie(connect_error) = co_await tcp_layer.async_connect(entry.endpoint(), use_tuple);
            if (!connect_error || closed_ || connect_error == beast::error::timeout) break;
        }
        if (connect_error || closed_) co_return false;

        if constexpr (std::is_same_v<Ws, TlsWs>) {
            auto& tls = ws_.next_layer();
            // SNI carries host names only; an address literal is checked against the certificate's IP entries.
            if (!is_ip_literal(endpoint.host) &&
                SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()) != 1) {
                co_return false;
            }
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
            auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (tls_error || closed_) co_return false;
        }

        // From here the WebSocket layer keeps its own time limits; the TCP layer's would also cut reads short.
        tcp_layer.expires_never();
        const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        ws_.read_message_max(max_message_bytes);
        ws_.text(true);
        auto [upgrade_error] = co_await ws_.async_handshake(endpoint.host_header, endpoint.target, use_tuple);
        if (upgrade_error || closed_) co_return false;
        deadline_.cancel();
        co_return true;
    }

    // Sends one text frame; a frame that does not leave within the send limit ends the connection.
    asio::awaitable<bool> send(const std::string& text) {
        if (closed_) co_return false;
        send_guard_.expires_after(config_.timings.send_timeout);
        send_guard_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();
        });
        auto [error, written] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        (void)written;
        send_guard_.cancel();
        co_return !error && !closed_;
    }

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buffer;
        while (!closed_) {
            auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
            (void)size;
            if (error || closed_) co_return;
            if (!ws_.got_text()) {
                buffer.consume(buffer.size());
                continue;
            }
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            // A frame that arrives while the heartbeat's steps run (a token refresh may take a while)
            // is handled after them, never in between.
            while (heartbeat_busy_ && !closed_) {
                frames_gate_.expires_at(asio::steady_timer::time_point::max());
                auto [ignored] = co_await frames_gate_.async_wait(use_tuple);
                (void)ignored;
            }
            if (closed_) co_return;
            switch (realtime_dispatch(text)) {
            case RealtimeAction::Ignore:
                break;
            case RealtimeAction::SyncNow:
                if (config_.sync_now) config_.sync_now();
                break;
            case RealtimeAction::Close:
                co_return;
            }
        }
    }

    asio::awaitable<void> heartbeat_loop(std::shared_ptr<Connection> self) {
        (void)self;  // keeps the connection alive while this coroutine runs
        const std::string topic = realtime_topic(config_.user_id);
        while (!closed_) {
            auto [error] = co_await heartbeat_.async_wait(use_tuple);
            if (error || closed_) co_return;
            // Ticks missed during a stall are skipped rather than sent in a burst.
            const auto now = std::chrono::steady_clock::now();
            auto next = heartbeat_.expiry() + config_.timings.heartbeat;
            if (next <= now) next = now + config_.timings.heartbeat;
            heartbeat_.expires_at(next);

            heartbeat_busy_ = true;
            struct FramesWait {
                Connection& connection;
                ~FramesWait() {
                    connection.heartbeat_busy_ = false;
                    connection.frames_gate_.cancel();
                }
            } frames_wait{*this};
            if (!co_await send(realtime_heartbeat_message(++ref_))) co_return close();
            std::optional<SecretString> token = co_await config_.access_token();
            if (closed_) co_return;
            if (!token || *token == last_sent_token_) continue;
            std::string message = realtime_access_token_message(topic, ++ref_, token->view());
            const bool sent = co_await send(message);
            wipe_string(message);
            if (!sent) co_return close();
            last_sent_token_ = std::move(*token);
        }
    }

    std::shared_ptr<const RealtimeConfig> config_holder_;
    const RealtimeConfig& config_;
    std::shared_ptr<ssl::context> tls_context_;  // outlives the stream that uses it
    Ws ws_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    asio::steady_timer heartbeat_;
    asio::steady_timer send_guard_;
    asio::steady_timer frames_gate_;  // incoming frames wait on it while the heartbeat's steps run
    bool heartbeat_busy_ = false;
    bool closed_ = false;
    std::uint64_t ref_ = 0;
    SecretString last_sent_token_;
};

class RealtimeTaskImpl final : public RealtimeTask, public std::enable_shared_from_this<RealtimeTaskImpl> {
public:
    RealtimeTaskImpl(asio::any_io_executor strand, RealtimeConfig config)
        : strand_(std::move(strand)),
          config_holder_(std::make_shared<const RealtimeConfig>(std::move(config))),
          config_(*config_holder_),
          pause_(strand_) {}

    void start() {
        asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    }

    void abort() override {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            self->pause_.cancel();
            if (auto current = self->current_.lock()) current->close();
        });
    }

    [[nodiscard]] bool running() const noexcept override { return running_.load(); }

private:
    asio::awaitable<void> run(std::shared_ptr<RealtimeTaskImpl> self) {
        (void)self;
        try {
            while (!stopped_) {
                co_await attempt();
                if (stopped_) break;
                pause_.expires_after(config_.timings.retry_pause);
                auto [error] = co_await pause_.async_wait(use_tuple);
                (void)error;
            }
        } catch (const std::exception&) {
            // A failure inside the channel must not take the worker's runtime down; the channel just ends.
        }
        running_ = false;
    }

    asio::awaitable<void> attempt() {
        std::optional<SecretString> token = co_await config_.access_token();
        if (!token || stopped_) co_return;
        const auto endpoint = realtime_endpoint(config_.base_url, config_.publishable_key);
        if (!endpoint) co_return;
        if (endpoint->tls) {
            auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
            boost::system::error_code ec;
            context->set_default_verify_paths(ec);
            if (!config_.extra_ca_file.empty()) context->load_verify_file(config_.extra_ca_file, ec);
            context->set_verify_mode(ssl::verify_peer);
            auto connection = std::make_shared<Connection<TlsWs>>(config_holder_, strand_, std::move(context));
            current_ = connection;
            co_await connection->run(*endpoint, std::move(*token));
        } else {
            auto connection = std::make_shared<Connection<PlainWs>>(config_holder_, strand_, nullptr);
            current_ = connection;
            co_await connection->run(*endpoint, std::move(*token));
        }
        current_.reset();
    }

    asio::any_io_executor strand_;
    std::shared_ptr<const RealtimeConfig> config_holder_;
    const RealtimeConfig& config_;
    asio::steady_timer pause_;
    bool stopped_ = false;
    std::weak_ptr<Closable> current_;
    std::atomic<bool> running_{true};
};

}  // namespace

std::shared_ptr<RealtimeTask> start_realtime_task(const asio::any_io_executor& executor, RealtimeConfig config) {
    auto task = std::make_shared<RealtimeTaskImpl>(asio::make_strand(executor), std::move(config));
    task->start();
    return task;
}

}  // namespace brenlow
