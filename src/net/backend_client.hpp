#pragma once
// The backend client: builds and authorises every request to the backend, keeps the signed-in session,
// refreshes it shortly before it expires, reports each change to a hook, remembers the PKCE verifier of
// the last sign-in e-mail and turns every failure into an ApiError. Safe to use from several threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/session.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "net/async_mutex.hpp"
#include "net/http_client.hpp"

namespace brenlow {

struct WrappedVaultKeys;

// A failure of a backend request.
struct ApiError {
    enum Kind : std::uint8_t {
        Offline,           // no usable answer: no connection, time-out, TLS failure, refused URL or header
        NotAuthenticated,  // no session, or the backend rejected the token
        BadCode,           // an authentication endpoint rejected the code (4xx other than 429)
        RateLimited,       // an authentication endpoint answered 429
        Server,            // any other failure, with the backend's code (if any) and message
    };

    Kind kind = Offline;
    std::optional<std::string> code;  // Server only; absent for failures the program found itself
    std::string message;              // Server only

    [[nodiscard]] static ApiError server(std::optional<std::string> code, std::string message) {
        return ApiError{Server, std::move(code), std::move(message)};
    }
    // `Server` without a code and with "resposta inválida": a reply that could not be read.
    [[nodiscard]] static ApiError invalid_reply() { return server(std::nullopt, "resposta inválida"); }

    // The variant's name, and for Server also its code and message: `Server { code: Some("23505"), message: "..." }`.
    [[nodiscard]] std::string debug_text() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The user of a token reply.
struct AuthUser {
    std::string id;  // lower-case hyphenated UUID text
    std::optional<std::string> email;
};

// The token reply of the authentication endpoints.
struct AuthReply {
    SecretString access_token;
    SecretString refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> expires_at;
    AuthUser user;
};

// Called with the new session (or null for none) before the client stores it; runs with no lock of the
// client held, on whichever thread changes the session.
using SessionHook = std::function<void(const Session*)>;

// Wall-clock Unix seconds (tests set their own clock).
using UnixClock = std::function<std::int64_t()>;

struct BackendClientOptions {
    std::string base_url;  // every trailing "/" is removed
    std::string publishable_key;
    std::shared_ptr<HttpClient> http;  // the API client
    SessionHook on_session_change;
    std::optional<Session> session;  // restored at start; stored without calling the hook
    UnixClock unix_now;              // empty: the system clock
};

// The most bytes of one reply's body that the client reads. The largest legitimate reply is a pull page
// of kSyncPageSize rows, each holding a sealed event of kMaxSealedEventBytes as base64 beside its ids and
// number; every row is given 4 KiB for those and for members the client skips.
inline constexpr std::uint64_t kMaxApiReplyBytes =
    static_cast<std::uint64_t>(kSyncPageSize) * ((kMaxSealedEventBytes + 2) / 3 * 4 + 4096);

// A failure of the HTTP client: a reply that passed kMaxApiReplyBytes is a broken reply (Server "resposta
// inválida"); every other failure is Offline (no usable answer).
[[nodiscard]] ApiError from_transport_error(const TransportError& error);

// A reply whose status is not 2xx: NotAuthenticated for 401 or the codes PGRST301-303 and 42501, else
// Server with the body's `code` (or the status digits) and its first text among message, msg,
// error_description, error.
[[nodiscard]] ApiError classify_error_response(const HttpResponse& response);

// Reads a token reply. An unreadable body, a missing member, a member given twice, a user id that is no
// UUID or an access token that is not a valid header value: Server "resposta inválida".
[[nodiscard]] Result<AuthReply, ApiError> parse_auth_reply(std::string_view body);

// Reads the 2xx body of GET /rest/v1/vault_keys: a JSON array of wrapped-key rows, each read as the
// vault file reads WrappedVaultKeys. The first row, or none for an empty array; anything else (a row
// that does not read included) is Server "resposta inválida".
[[nodiscard]] Result<std::optional<WrappedVaultKeys>, ApiError> read_vault_keys_reply(std::string_view body);

// True when a token expiring at `expires_at` must be refreshed at `now`: it expires within 60 s (or
// has expired). Any pair of 64-bit values, the backend's included, compares without overflow.
[[nodiscard]] bool token_expires_soon(std::int64_t expires_at, std::int64_t now);

// The session of a token reply: expires_at from the reply, else now + expires_in (3600 when absent,
// the sum saturating at the 64-bit limits);
// the user's e-mail when present and not empty, else the fallback.
[[nodiscard]] Session session_from_reply(AuthReply reply, std::string_view fallback_email, std::int64_t now);

// Trims every "/" at the end.
[[nodiscard]] std::string trim_trailing_slashes(std::string url);

class BackendClient {
public:
    explicit BackendClient(BackendClientOptions options);
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    [[nodiscard]] const std::string& publishable_key() const noexcept { return publishable_key_; }
    [[nodiscard]] HttpClient& http() const noexcept { return *http_; }
    // Now in whole Unix seconds; a clock before 1970 reads 0.
    [[nodiscard]] std::int64_t now() const;

    // A request to base_url + path (which may carry a query) with the header apikey; no authorisation.
    [[nodiscard]] HttpRequest build_request(std::string_view method, std::string_view path) const;

    // build_request plus "Authorization: Bearer <access token>"; fails with the error of access_token
    // without building anything.
    [[nodiscard]] boost::asio::awaitable<Result<HttpRequest, ApiError>> authorized_request(std::string method,
                                                                                           std::string path);

    // The current access token, refreshed first when it expires within 60 s. Concurrent callers cause one
    // refresh. NotAuthenticated without a session or when the refresh is refused (400/401/403); a failed
    // refresh leaves the session as it was.
    [[nodiscard]] boost::asio::awaitable<Result<SecretString, ApiError>> access_token();

    // Calls the hook with the new value, then replaces the stored session (the old tokens wipe themselves).
    void set_session(std::optional<Session> session);
    // The lock that serialises refreshes; held, no refresh runs and none starts (sign-out clears the
    // session under it). Take it before the session mutex, never while holding it.
    [[nodiscard]] AsyncMutex& refresh_lock() noexcept { return refresh_lock_; }
    // A copy of the stored session, if any.
    [[nodiscard]] std::optional<Session> session() const;

    // The PKCE verifier of the last accepted sign-in e-mail.
    [[nodiscard]] std::optional<std::string> pending_code_verifier() const;
    void set_pending_code_verifier(std::optional<std::string> verifier);

    // Sends the request, reading at most kMaxApiReplyBytes of its reply (a longer one ends the transfer);
    // a transport failure becomes from_transport_error's ApiError.
    [[nodiscard]] boost::asio::awaitable<Result<HttpResponse, ApiError>> send(HttpRequest request);

    // Reads the reply of /auth/v1/verify or /auth/v1/token: 2xx installs its session (clearing the
    // pending verifier) and yields the session's e-mail; 429 RateLimited; other 4xx BadCode; else
    // classify_error_response.
    [[nodiscard]] Result<std::string, ApiError> read_auth_reply(const HttpResponse& response,
                                                                std::string_view fallback_email);

    // GET /rest/v1/vault_keys (bearer): the first row, or none for an empty array.
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<WrappedVaultKeys>, ApiError>> fetch_vault_keys();

    // POST /rest/v1/rpc/<name> (bearer) with the parameters as sorted compact JSON: the reply's JSON.
    [[nodiscard]] boost::asio::awaitable<Result<JsonValue, ApiError>> call_rpc(std::string name, JsonValue params);

private:
    std::string base_url_;
    std::string publishable_key_;
    std::shared_ptr<HttpClient> http_;
    SessionHook on_session_change_;
    UnixClock unix_now_;
    mutable std::mutex session_mutex_;
    std::optional<Session> session_;  // guarded by session_mutex_
    AsyncMutex refresh_lock_;         // taken before session_mutex_, never while holding it
    mutable std::mutex verifier_mutex_;
    std::optional<std::string> pending_code_verifier_;  // guarded by verifier_mutex_
};

// The JSON body of a vault_keys insert or update: user_id, the two sealed blobs, password_kdf and
// updated_at (the given whole Unix seconds as UTC text with ".000Z"; before 1970: the epoch). Send it as
// canonical_json (members in ascending order).
[[nodiscard]] JsonValue vault_keys_row_json(const Uuid& user_id, const WrappedVaultKeys& keys, std::int64_t now);

}  // namespace brenlow
