/*
 * Implements the backend client and its helpers: free functions turn transport failures and
 * non-2xx replies into ApiError, strictly parse token replies and build Sessions from them.
 * BackendClient builds requests with the apikey header, adds the bearer token from access_token
 * and sends through the HttpClient with a capped body size. access_token reads the session under
 * session_mutex_. When the token expires within the margin, it takes refresh_lock_, checks again,
 * posts the refresh token to /auth/v1/token and installs the result through set_session.
 * session_mutex_ is held only in short scopes that close before any co_await, and copies of tokens
 * in JSON trees and reply bodies are wiped once read.
 */
#include "net/backend_client.hpp"

#include <chrono>
#include <limits>

#include "core/json_wipe.hpp"

namespace brenlow {
namespace {

// Seconds of remaining life at or below which token_expires_soon asks for a refresh.
constexpr std::int64_t kRefreshMargin = 60;

bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

std::int64_t system_unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Optional members of a token reply: absent and null are the same.
const JsonValue* optional_member(const JsonValue& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::int64_t> as_int64(const JsonValue& value) {
    // Both signed and unsigned JSON integers are accepted when they fit int64_t;
    // 9223372036854775808 or any float or string gives none.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// The backend's numbers are any 64-bit values: sums saturate instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow needs both operands of one sign, so b's sign tells the direction: now = INT64_MAX -
    // 10 with b = 3600 gives INT64_MAX.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

bool token_expires_soon(std::int64_t expires_at, std::int64_t now) {
    std::int64_t left = 0;
    // A difference beyond 64 bits is far in the past (must refresh) or far in the future (need not).
    if (__builtin_sub_overflow(expires_at, now, &left)) return expires_at < now;
    // With expires_at 1000: now 950 leaves 50 and refreshes, now 900 leaves 100 and does not. With
    // expires_at INT64_MIN and now 1, the subtraction overflows and the token is expired.
    return left <= kRefreshMargin;
}

std::string ApiError::debug_text() const {
    switch (kind) {
    case Offline:
        return "Offline";
    case NotAuthenticated:
        return "NotAuthenticated";
    case BadCode:
        return "BadCode";
    case RateLimited:
        return "RateLimited";
    case Server:
        break;
    }
    // For code "23505" and message "dup" this yields Server { code: Some("23505"), message: "dup"
    // }; without a code it yields code: None.
    std::string text = "Server { code: ";
    text += code ? "Some(\"" + *code + "\")" : std::string("None");
    text += ", message: \"" + message + "\" }";
    return text;
}

ApiError from_transport_error(const TransportError& error) {
    // Only an oversized reply counts as a reply that arrived but is broken; every other transport
    // kind is Offline.
    if (error.kind == TransportErrorKind::TooLarge) return ApiError::invalid_reply();
    return ApiError{ApiError::Offline, std::nullopt, {}};
}

ApiError classify_error_response(const HttpResponse& response) {
    JsonValue body;  // null when the body is not JSON
    // Error bodies are parsed leniently (duplicates kept); a body that is not JSON leaves body
    // null, so neither code nor message is found.
    if (auto parsed = parse_json(response.body, DuplicateMembers::Keep)) body = std::move(*parsed);

    std::optional<std::string> code;
    if (body.is_object()) {
        if (auto it = body.find("code"); it != body.end()) {
            if (it->is_string()) code = it->get<std::string>();
            else if (auto number = as_int64(*it)) code = std::to_string(*number);
        }
    }
    // These map to NotAuthenticated whatever the message, so the caller sees a rejected token and
    // not a server failure.
    if (response.status == 401 ||
        (code && (*code == "PGRST301" || *code == "PGRST302" || *code == "PGRST303" || *code == "42501")))
        return ApiError{ApiError::NotAuthenticated, std::nullopt, {}};

    std::string message;
    if (body.is_object()) {
        // The first member in this order that holds a string wins; {"message": 5, "error": "x"}
        // yields "x".
        for (const char* name : {"message", "msg", "error_description", "error"}) {
            auto it = body.find(name);
            if (it != body.end() && it->is_string()) {
                message = it->get<std::string>();
                break;
            }
        }
    }
    // Without a body code the status digits stand in: a 503 with no JSON becomes Server with code
    // "503".
    return ApiError::server(code ? std::move(code) : std::optional<std::string>(std::to_string(response.status)),
                            std::move(message));
}

namespace {

Result<AuthReply, ApiError> auth_reply_of(const JsonValue& value) {
    if (!value.is_object()) return fail(ApiError::invalid_reply());
    AuthReply reply;

    auto access = value.find("access_token");
    auto refresh = value.find("refresh_token");
    // Both tokens must be present as strings; no default is made for either.
    if (access == value.end() || !access->is_string() || refresh == value.end() || !refresh->is_string())
        return fail(ApiError::invalid_reply());
    reply.access_token = SecretString(access->get<std::string>());
    reply.refresh_token = SecretString(refresh->get<std::string>());
    // The access token goes out as a header value later: one that cannot be sent is a broken reply.
    if (!is_valid_header_value(reply.access_token.view())) return fail(ApiError::invalid_reply());

    // Absent or null expiry members are allowed; one present but not an int64_t rejects the whole
    // reply.
    if (const JsonValue* in = optional_member(value, "expires_in")) {
        reply.expires_in = as_int64(*in);
        if (!reply.expires_in) return fail(ApiError::invalid_reply());
    }
    if (const JsonValue* at = optional_member(value, "expires_at")) {
        reply.expires_at = as_int64(*at);
        if (!reply.expires_at) return fail(ApiError::invalid_reply());
    }

    auto user = value.find("user");
    if (user == value.end() || !user->is_object()) return fail(ApiError::invalid_reply());
    auto id = user->find("id");
    if (id == user->end() || !id->is_string()) return fail(ApiError::invalid_reply());
    // The id is parsed and formatted again, so the stored text is in one normal form whatever
    // casing the backend sent.
    auto uuid = parse_uuid(id->get<std::string>());
    if (!uuid) return fail(ApiError::invalid_reply());
    reply.user.id = format_uuid(*uuid);
    if (const JsonValue* email = optional_member(*user, "email")) {
        if (!email->is_string()) return fail(ApiError::invalid_reply());
        reply.user.email = email->get<std::string>();
    }
    return reply;
}

}  // namespace

Result<AuthReply, ApiError> parse_auth_reply(std::string_view body) {
    // Token replies reject duplicate members, unlike error bodies, so a reply naming a token twice
    // is refused outright.
    auto parsed = parse_json(body, DuplicateMembers::Reject);
    if (!parsed) return fail(ApiError::invalid_reply());
    Result<AuthReply, ApiError> reply = auth_reply_of(*parsed);
    // The tree holds copies of both tokens.
    wipe_json_strings(*parsed);
    return reply;
}

Session session_from_reply(AuthReply reply, std::string_view fallback_email, std::int64_t now) {
    Session session;
    // expires_at wins when given; otherwise now + expires_in, so a reply with neither expires an
    // hour after now.
    session.expires_at = reply.expires_at ? *reply.expires_at : add_saturating(now, reply.expires_in.value_or(3600));
    session.access_token = std::move(reply.access_token);
    session.refresh_token = std::move(reply.refresh_token);
    session.user_id = std::move(reply.user.id);
    // An empty e-mail in the reply counts as absent and falls back too.
    session.email = (reply.user.email && !reply.user.email->empty()) ? std::move(*reply.user.email)
                                                                     : std::string(fallback_email);
    return session;
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

BackendClient::BackendClient(BackendClientOptions options)
    : base_url_(trim_trailing_slashes(std::move(options.base_url))),
      publishable_key_(std::move(options.publishable_key)),
      http_(std::move(options.http)),
      on_session_change_(std::move(options.on_session_change)),
      unix_now_(options.unix_now ? std::move(options.unix_now) : UnixClock(system_unix_now)),
      session_(std::move(options.session)) {}

std::int64_t BackendClient::now() const {
    std::int64_t t = unix_now_();
    // A clock before the epoch is clamped so that expiry arithmetic never sees negative times.
    return t < 0 ? 0 : t;
}

HttpRequest BackendClient::build_request(std::string_view method, std::string_view path) const {
    HttpRequest request;
    request.method = std::string(method);
    request.url = base_url_;
    // base_url_ has lost its trailing slashes, so a path like "/auth/v1/token" joins with exactly
    // one.
    request.url += path;
    request.headers.push_back({"apikey", publishable_key_});
    return request;
}

boost::asio::awaitable<Result<HttpRequest, ApiError>> BackendClient::authorized_request(std::string method,
                                                                                       std::string path) {
    auto token = co_await access_token();
    if (!token) co_return fail(std::move(token.error()));
    HttpRequest request = build_request(method, path);
    request.headers.push_back({"Authorization", "Bearer " + token->str()});
    co_return request;
}

boost::asio::awaitable<Result<SecretString, ApiError>> BackendClient::access_token() {
    {
        std::lock_guard lock(session_mutex_);
        if (!session_) co_return fail(ApiError{ApiError::NotAuthenticated, std::nullopt, {}});
        // Fast path: a clone is returned, so the caller's token does not share storage with the
        // stored session.
        if (!token_expires_soon(session_->expires_at, now())) co_return session_->access_token.clone();
    }

    // Only one caller at a time gets past here; the others wait and then find the fresh session at
    // the recheck below.
    AsyncMutex::Guard refreshing = co_await refresh_lock_.lock();
    SecretString refresh_token;
    std::string fallback_email;
    {
        std::lock_guard lock(session_mutex_);
        if (!session_) co_return fail(ApiError{ApiError::NotAuthenticated, std::nullopt, {}});
        // Another caller may have refreshed while this one waited.
        if (!token_expires_soon(session_->expires_at, now())) co_return session_->access_token.clone();
        // Cloned so the HTTP exchange runs without session_mutex_ held.
        refresh_token = session_->refresh_token.clone();
    }

    HttpRequest request = build_request("POST", "/auth/v1/token");
    request.add_query("grant_type", "refresh_token");
    JsonValue body = JsonValue::object();
    body["refresh_token"] = refresh_token.str();
    // Room for the token escaped whole, so no shorter buffer holding a part of it is let go while it grows.
    std::string text;
    text.reserve(32 + 6 * refresh_token.view().size());
    write_canonical_json(body, text);
    request.set_json_body(std::move(text));
    wipe_json_strings(body);  // the tree's copy of the token; the transport wipes the request's body

    auto reply = co_await send(std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!is_success(reply->status)) {
        // The refusal statuses become NotAuthenticated; like every failure path here, this returns
        // before set_session, so the stored session is unchanged.
        if (reply->status == 400 || reply->status == 401 || reply->status == 403)
            co_return fail(ApiError{ApiError::NotAuthenticated, std::nullopt, {}});
        co_return fail(classify_error_response(*reply));
    }
    auto parsed = parse_auth_reply(reply->body);
    // The body holds the new tokens; it is wiped before the parse result is checked, so an
    // unparseable reply is wiped too.
    wipe_string(reply->body);
    if (!parsed) co_return fail(std::move(parsed.error()));
    {
        std::lock_guard lock(session_mutex_);
        // Read again after the request, since the session may have changed while it was in flight.
        if (session_) fallback_email = session_->email;
    }
    Session fresh = session_from_reply(std::move(*parsed), fallback_email, now());
    SecretString token = fresh.access_token.clone();
    set_session(std::move(fresh));
    co_return token;
}

void BackendClient::set_session(std::optional<Session> session) {
    // The hook runs before the store and outside session_mutex_, so a hook calling session() still
    // sees the old value.
    if (on_session_change_) on_session_change_(session ? &*session : nullptr);
    std::optional<Session> old;
    {
        std::lock_guard lock(session_mutex_);
        // The old session is moved out so that its destruction happens after the lock is released.
        old = std::exchange(session_, std::move(session));
    }
    // `old` goes here: its tokens zero-fill their storage as they are destroyed.
}

std::optional<Session> BackendClient::session() const {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::nullopt;
    return session_->clone();
}

std::optional<std::string> BackendClient::pending_code_verifier() const {
    std::lock_guard lock(verifier_mutex_);
    return pending_code_verifier_;
}

void BackendClient::set_pending_code_verifier(std::optional<std::string> verifier) {
    std::lock_guard lock(verifier_mutex_);
    pending_code_verifier_ = std::move(verifier);
}

boost::asio::awaitable<Result<HttpResponse, ApiError>> BackendClient::send(HttpRequest request) {
    // A hostile or broken server must not be able to fill memory: the transfer ends at the limit.
    if (request.max_body_bytes == 0 || request.max_body_bytes > kMaxApiReplyBytes) request.max_body_bytes = kMaxApiReplyBytes;
    auto result = co_await http_->send(std::move(request));
    if (!result) co_return fail(from_transport_error(result.error()));
    co_return std::move(*result);
}

Result<std::string, ApiError> BackendClient::read_auth_reply(const HttpResponse& response,
                                                             std::string_view fallback_email) {
    if (is_success(response.status)) {
        auto parsed = parse_auth_reply(response.body);
        if (!parsed) return fail(std::move(parsed.error()));
        Session session = session_from_reply(std::move(*parsed), fallback_email, now());
        std::string email = session.email;
        // The verifier is cleared only when a reply parsed and a session is about to be installed.
        set_pending_code_verifier(std::nullopt);
        set_session(std::move(session));
        return email;
    }
    // Checked before the general 4xx rule, so 429 is not reported as BadCode.
    if (response.status == 429) return fail(ApiError{ApiError::RateLimited, std::nullopt, {}});
    if (response.status >= 400 && response.status <= 499) return fail(ApiError{ApiError::BadCode, std::nullopt, {}});
    return fail(classify_error_response(response));
}

boost::asio::awaitable<Result<JsonValue, ApiError>> BackendClient::call_rpc(std::string name, JsonValue params) {
    auto request = co_await authorized_request("POST", "/rest/v1/rpc/" + name);
    if (!request) co_return fail(std::move(request.error()));
    request->set_json_body(canonical_json(params));
    auto reply = co_await send(std::move(*request));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!is_success(reply->status)) co_return fail(classify_error_response(*reply));
    // Duplicate members are rejected in RPC replies as in token replies.
    auto value = parse_json(reply->body, DuplicateMembers::Reject);
    if (!value) co_return fail(ApiError::invalid_reply());
    co_return std::move(*value);
}

}  // namespace brenlow
