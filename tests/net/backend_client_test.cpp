/*
 * Tests BackendClient against LocalBackend, a local HTTP service that the fixture shares across
 * tests and resets before each one. It logs every request with its method, path, query, headers
 * and body, and it can be given faults such as statuses, delays, dropped connections or padding.
 * Free tests cover the pure helpers: error classification, auth reply parsing, session expiry and
 * the refresh margin. Fixture tests build a client through make_client, run its coroutines on a
 * CoroRunner and then check the logged wire form. They cover refresh around the 60 s margin, the
 * timing of the session hook, reply size limits, requests that are refused, and how faults map to
 * ApiError.
 */
#include "net/backend_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "core/vault_keys.hpp"
#include "net/coro_runner.hpp"
#include "support/local_backend.hpp"
#include "support/released_block.hpp"

namespace brenlow {
namespace {

using test::BackendAccount;
using test::CoroRunner;
using test::LocalBackend;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Passed to HttpClient and expected verbatim in every logged User-Agent header.
constexpr const char* kUserAgent = "Brenlow-Windows/1.0.0";

// Wall-clock seconds since the epoch. Sessions that must not refresh use expiry times such as now
// + 3600.
std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each logged header is a two-element JSON array of name and value. Keeping them as ordered pairs
// makes the comparisons below check header order too.
Headers headers_of(const nlohmann::json& entry) {
    Headers out;
    for (const auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

// Requests in the log with this method and path.
std::vector<nlohmann::json> logged(const LocalBackend& backend, std::string_view method, std::string_view path) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : backend.requests())
        if (entry["method"] == method && entry["path"] == path) out.push_back(entry);
    return out;
}

// Builds a session from the account's own tokens. The expiry the test chooses decides whether
// access_token() must refresh before returning.
Session session_of(const BackendAccount& account, std::int64_t expires_at) {
    return Session{SecretString(account.access_token), SecretString(account.refresh_token), expires_at,
                   account.user_id, account.email};
}

// A response with no headers, for feeding the classifiers directly.
HttpResponse reply(long status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

class BackendClientTest : public ::testing::Test {
protected:
    // The backend is shared by all fixture tests; resetting it keeps an earlier test's users and
    // log from showing up here.
    void SetUp() override { backend().reset(); }
    static LocalBackend& backend() { return LocalBackend::shared(); }

    // Defaults point the client at the shared backend with its publishable key. An unset session
    // means signed out; the clock and hook are left default-constructed.
    struct Options {
        std::optional<Session> session;
        UnixClock clock;
        SessionHook hook;
        std::string key = LocalBackend::shared().apikey();
        std::string base_url = LocalBackend::shared().base_url();
        bool https_only = false;
    };

    // `https_only` reaches the HttpClient itself; the local backend speaks plain http, so setting
    // it must refuse every request. A failure to create the HTTP client throws and fails the test.
    std::shared_ptr<BackendClient> make_client(Options options) {
        auto http = HttpClient::create({.user_agent = kUserAgent,
                                        .connect_timeout = std::chrono::seconds(10),
                                        .total_timeout = std::chrono::seconds(30),
                                        .https_only = options.https_only});
        if (!http) throw std::runtime_error(http.error());
        return std::make_shared<BackendClient>(BackendClientOptions{std::move(options.base_url), std::move(options.key),
                                                                    *http, std::move(options.hook),
                                                                    std::move(options.session), std::move(options.clock)});
    }

    CoroRunner runner;
};

// Table of status and body pairs with the ApiError each must classify to.
TEST(ClassifyErrorResponse, StatusAndBodyGiveTheError) {
    const auto not_authenticated = ApiError{ApiError::NotAuthenticated, std::nullopt, {}};
    struct Row {
        const char* name;
        long status;
        std::string body;
        ApiError expected;
    };
    // Rules shown by the rows. 401 is NotAuthenticated whatever the body. The codes PGRST301–303
    // and 42501 (as text or as a number) mean NotAuthenticated on any status. An integer code
    // becomes its decimal text, while a fractional or non-numeric code falls back to the status.
    // The message is taken from "message" if it is text, else "msg", else "error_description"
    // before "error".
    const Row rows[] = {
        {"401 with any body", 401, R"({"code":"23505","message":"m"})", not_authenticated},
        {"401 without JSON", 401, "<html>", not_authenticated},
        {"PGRST301", 400, R"({"code":"PGRST301"})", not_authenticated},
        {"PGRST302", 400, R"({"code":"PGRST302"})", not_authenticated},
        {"PGRST303", 500, R"({"code":"PGRST303"})", not_authenticated},
        {"42501 as text on 403", 403, R"({"code":"42501","message":"denied"})", not_authenticated},
        {"42501 as a number", 403, R"({"code":42501})", not_authenticated},
        {"body not JSON", 502, "Bad Gateway", ApiError::server("502", "")},
        {"empty body", 500, "", ApiError::server("500", "")},
        {"text code and message", 409, R"({"code":"23505","message":"duplicate key"})",
         ApiError::server("23505", "duplicate key")},
        {"negative number code", 400, R"({"code":-7,"msg":"m"})", ApiError::server("-7", "m")},
        {"fractional code", 400, R"({"code":1.5,"message":"x"})", ApiError::server("400", "x")},
        {"code neither text nor number", 400, R"({"code":true})", ApiError::server("400", "")},
        {"message not text, msg text", 400, R"({"message":5,"msg":"from msg"})", ApiError::server("400", "from msg")},
        {"error_description before error", 400, R"({"error":"e","error_description":"d"})",
         ApiError::server("400", "d")},
        {"error alone", 400, R"({"error":"e"})", ApiError::server("400", "e")},
        {"array body", 418, R"([1,2])", ApiError::server("418", "")},
        {"auth service form", 422, R"({"code":422,"error_code":"otp_disabled","msg":"Signups not allowed"})",
         ApiError::server("422", "Signups not allowed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SCOPED_TRACE names the failing row in the report.
        EXPECT_EQ(classify_error_response(reply(row.status, row.body)), row.expected);
    }
}

TEST(ParseAuthReply, RefusesMalformedRepliesAndTokensThatCannotBeSent) {
    const std::string user = R"("user":{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","email":"a@x.org"})";
    struct Row {
        const char* name;
        std::string body;
        bool ok;
    };
    // Besides missing or ill-formed members, the parser refuses a duplicate member, a fractional
    // expires_in, and tokens with CR, LF or DEL. Such tokens could not be sent safely in a header
    // line.
    const Row rows[] = {
        {"complete", R"({"access_token":"a.b.c","refresh_token":"r","expires_in":10,"extra":[1],)" + user + "}", true},
        {"null optional members", R"({"access_token":"a","refresh_token":"r","expires_in":null,)" + user + "}", true},
        {"not JSON", "nope", false},
        {"no user", R"({"access_token":"a","refresh_token":"r"})", false},
        {"user id not a UUID", R"({"access_token":"a","refresh_token":"r","user":{"id":"42"}})", false},
        {"member twice", R"({"access_token":"a","access_token":"b","refresh_token":"r",)" + user + "}", false},
        {"expires_in a fraction", R"({"access_token":"a","refresh_token":"r","expires_in":1.5,)" + user + "}", false},
        {"line break in the access token", R"({"access_token":"a\r\nX: y","refresh_token":"r",)" + user + "}", false},
        {"DEL in the access token", R"({"access_token":"a\u007f","refresh_token":"r",)" + user + "}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_auth_reply(row.body);
        EXPECT_EQ(parsed.has_value(), row.ok);
        // A refused reply must always report the same invalid_reply error, never a more specific
        // one.
        if (!row.ok && !parsed) {
            EXPECT_EQ(parsed.error(), ApiError::invalid_reply());
        }
    }
    auto parsed = parse_auth_reply(R"({"access_token":"a","refresh_token":"r",)" + user + "}");
    ASSERT_TRUE(parsed);
    // The user id is stored lowercased, whatever case the reply used.
    EXPECT_EQ(parsed->user.id, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
}

TEST(SessionFromReply, ExpiryAndEmailFallbacks) {
    // Builds a reply with the given expires_in (`in`), expires_at (`at`) and email, then reads it
    // with now = 1000 and a fallback email.
    auto make = [](std::optional<std::int64_t> in, std::optional<std::int64_t> at, std::optional<std::string> email) {
        AuthReply reply{SecretString(std::string("a")), SecretString(std::string("r")), in, at,
                        AuthUser{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::move(email)}};
        return session_from_reply(std::move(reply), "fallback@x.org", 1000);
    };
    // With no expiry given, 3600 s are assumed: 1000 + 3600 = 4600. With expires_in 120 the result
    // is 1000 + 120 = 1120. An explicit expires_at wins over expires_in. An empty or missing email
    // takes the fallback.
    EXPECT_EQ(make(std::nullopt, std::nullopt, "u@x.org").expires_at, 4600);
    EXPECT_EQ(make(120, std::nullopt, "u@x.org").expires_at, 1120);
    EXPECT_EQ(make(120, 5000, "u@x.org").expires_at, 5000);
    EXPECT_EQ(make(120, 5000, "u@x.org").email, "u@x.org");
    EXPECT_EQ(make(120, 5000, "").email, "fallback@x.org");
    EXPECT_EQ(make(120, 5000, std::nullopt).email, "fallback@x.org");
    // A backend's expires_in near the 64-bit limits saturates instead of overflowing.
    EXPECT_EQ(make(INT64_MAX, std::nullopt, "u@x.org").expires_at, INT64_MAX);
    // INT64_MIN + 1000 does not overflow, so it is kept exactly, while INT64_MAX + 1000 would
    // overflow and so saturates to INT64_MAX.
    EXPECT_EQ(make(INT64_MIN, std::nullopt, "u@x.org").expires_at, INT64_MIN + 1000);
}

TEST(TokenExpiresSoon, SixtySecondsMarginAcrossTheWholeRange) {
    struct Row {
        const char* name;
        std::int64_t expires_at;
        std::int64_t now;
        bool soon;
    };
    // A token counts as soon when at most 60 s remain: 1060 − 1000 = 60 is soon, 1061 − 1000 = 61
    // is not. The last rows pair extreme values whose plain difference would overflow.
    const Row rows[] = {
        {"61 s left", 1061, 1000, false},
        {"60 s left", 1060, 1000, true},
        {"expired", 999, 1000, true},
        {"clock before 1970 reads 0", 60, 0, true},
        {"far past from the backend", INT64_MIN, 1'700'000'000, true},
        {"far future from the backend", INT64_MAX, 1'700'000'000, false},
        {"far future, clock at its lowest", INT64_MAX, INT64_MIN, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(token_expires_soon(row.expires_at, row.now), row.soon);
    }
}

TEST_F(BackendClientTest, ReadAuthReplyClassifiesStatusesAndInstallsTheSession) {
    std::vector<std::string> hooked;
    // Records the email of each session handed to the hook, or "none" for a null session.
    auto client = make_client({.hook = [&](const Session* s) { hooked.push_back(s ? s->email : "none"); }});
    // Set first so the test can show that failed replies keep the verifier and a good one clears
    // it.
    client->set_pending_code_verifier("verifier");
    struct Row {
        long status;
        ApiError::Kind kind;
    };
    // When reading an auth reply, 429 is RateLimited and every other 4xx status, 401 included, is
    // BadCode; classify_error_response maps 401 to NotAuthenticated instead. 5xx and 3xx are
    // Server.
    for (const auto& row : {Row{429, ApiError::RateLimited}, Row{400, ApiError::BadCode}, Row{403, ApiError::BadCode},
                            Row{401, ApiError::BadCode}, Row{499, ApiError::BadCode}, Row{500, ApiError::Server},
                            Row{302, ApiError::Server}}) {
        SCOPED_TRACE(row.status);
        auto result = client->read_auth_reply(reply(row.status, R"({"code":"x"})"), "a@x.org");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, row.kind);
    }
    // No failed reply installs a session or calls the hook.
    EXPECT_TRUE(hooked.empty());
    EXPECT_EQ(client->pending_code_verifier(), "verifier");

    // A 200 without the required members is an invalid reply, not a status error.
    auto bad = client->read_auth_reply(reply(200, "{}"), "a@x.org");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ApiError::invalid_reply());

    auto good = client->read_auth_reply(
        reply(200, R"({"access_token":"t","refresh_token":"r","expires_at":99,"user":{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"}})"),
        "typed@x.org");
    ASSERT_TRUE(good);
    // The reply carries no email, so the typed address is used and returned. Success installs the
    // session, calls the hook once, clears the verifier and keeps the reply's expires_at of 99.
    EXPECT_EQ(*good, "typed@x.org");
    EXPECT_EQ(hooked, std::vector<std::string>{"typed@x.org"});
    EXPECT_FALSE(client->pending_code_verifier());
    ASSERT_TRUE(client->session());
    EXPECT_EQ(client->session()->expires_at, 99);
}

// The refresh boundary: a token that expires within 60 s (by the client's clock; before 1970 it reads 0)
// is refreshed first, one that lives longer is used as it is.
TEST_F(BackendClientTest, RefreshesOnlyWhenTheTokenExpiresWithinSixtySeconds) {
    // The rows set expiry times relative to this one reading of the clock, so the 60 s and 61 s
    // rows fall exactly on the boundary.
    const std::int64_t now = wall_now();
    struct Row {
        const char* name;
        std::int64_t clock;
        std::int64_t expires_at;
        bool refresh;
    };
    const Row rows[] = {
        {"expires in 60 s", now, now + 60, true},
        {"expires in 61 s", now, now + 61, false},
        {"expired", now, now - 1000, true},
        {"clock before 1970, expires at 60", -5000, 60, true},
        {"clock before 1970, expires at 61", -5000, 61, false},
        // Expiry times from the disk or the server at the ends of the range: no difference may overflow.
        {"expires at the lowest time there is", now, std::numeric_limits<std::int64_t>::min(), true},
        {"expires at the highest time there is", now, std::numeric_limits<std::int64_t>::max(), false},
        {"clock at the highest time, expiry lower", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::min() + 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh backend and user for each row, so the log holds only this row's refresh and the
        // account's tokens are still valid.
        backend().reset();
        BackendAccount account = backend().create_user("boundary@x.org");
        int hook_calls = 0;
        auto client = make_client({.session = session_of(account, row.expires_at),
                                   .clock = [&] { return row.clock; },
                                   .hook = [&](const Session*) { ++hook_calls; }});
        // Refreshes first when needed, then returns the access token to use.
        auto token = runner.run(client->access_token());
        ASSERT_TRUE(token) << token.error().debug_text();
        auto refreshes = logged(backend(), "POST", "/auth/v1/token");
        EXPECT_EQ(refreshes.size(), row.refresh ? 1u : 0u);
        EXPECT_EQ(hook_calls, row.refresh ? 1 : 0);
        if (row.refresh) {
            EXPECT_EQ(client->session()->access_token, *token);
            // A refresh rotates the refresh token, and the session keeps the account's email.
            EXPECT_NE(client->session()->refresh_token.str(), account.refresh_token);
            EXPECT_EQ(client->session()->email, "boundary@x.org");
        } else {
            // Without a refresh, the stored access token comes back unchanged.
            EXPECT_EQ(token->str(), account.access_token);
        }
    }
}

TEST_F(BackendClientTest, RefreshRequestOnTheWire) {
    BackendAccount account = backend().create_user("wire@x.org");
    // Expiry 0 lies far in the past, so the first access_token() call must refresh.
    auto client = make_client({.session = session_of(account, 0)});
    auto token = runner.run(client->access_token());
    ASSERT_TRUE(token) << token.error().debug_text();
    auto refreshes = logged(backend(), "POST", "/auth/v1/token");
    ASSERT_EQ(refreshes.size(), 1u);
    const std::string body = R"({"refresh_token":")" + account.refresh_token + R"("})";
    EXPECT_EQ(refreshes[0]["query"], "grant_type=refresh_token");
    // Exact headers in order: the refresh sends the apikey and a JSON body but no Authorization
    // header, and Content-Length matches the body.
    EXPECT_EQ(headers_of(refreshes[0]), (Headers{{"Host", "127.0.0.1:" + std::to_string(backend().port())},
                                                 {"User-Agent", kUserAgent},
                                                 {"Accept", "*/*"},
                                                 {"apikey", backend().apikey()},
                                                 {"Content-Type", "application/json"},
                                                 {"Content-Length", std::to_string(body.size())}}));
    EXPECT_EQ(refreshes[0]["body_text"], body);
}

// The tokens pass through JSON trees, request bodies and header lines on their way: none of these goes
// back to the heap holding a token.
TEST_F(BackendClientTest, NoCopyOfATokenIsLeftInTheBlocksItLetsGo) {
    // Long, distinctive tokens, so that a copy left in a freed heap block can be found.
    const std::string access = "access-" + std::string(40, 'a') + "-token";
    const std::string refresh = "refresh-" + std::string(40, 'r') + "-token";
    const HttpResponse token_reply =
        reply(200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                       R"(","expires_in":3600,"user":{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"}})");
    struct Row {
        const char* name;
        std::int64_t expires_at;  // of the account's session (no session: -1)
        std::function<bool(BackendClient&)> call;
        std::function<std::vector<std::string>(const BackendAccount&)> tokens;  // what must not be left behind
    };
    const Row rows[] = {
        {"a refresh sends the refresh token in its body", 0,
         [&](BackendClient& client) { return runner.run(client.access_token()).has_value(); },
         [](const BackendAccount& account) { return std::vector{account.refresh_token}; }},
        {"a call sends the access token in its Bearer header", wall_now() + 3600,
         [&](BackendClient& client) {
             JsonValue pull = JsonValue::object();
             pull["max_count"] = 1;
             pull["after_seq"] = 0;
             return runner.run(client.call_rpc("pull_events", pull)).has_value();
         },
         [](const BackendAccount& account) { return std::vector{account.access_token}; }},
        {"a token reply is read", -1,
         [&](BackendClient& client) { return client.read_auth_reply(token_reply, "a@x.org").has_value(); },
         [&](const BackendAccount&) { return std::vector{access, refresh}; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        backend().reset();
        const BackendAccount account = backend().create_user("wiped@x.org");
        const std::vector<std::string> tokens = row.tokens(account);
        // Every token of the row is watched, so a block freed while still holding any one of them
        // is counted.
        const test::SecretPieces pieces(std::vector<std::string_view>(tokens.begin(), tokens.end()));
        std::size_t released_with_token = 0;
        {
            test::ReleasedPiecesWatch watch(pieces);
            Options options;
            // -1 means no session at all; that row installs one through read_auth_reply.
            if (row.expires_at >= 0) options.session = session_of(account, row.expires_at);
            std::shared_ptr<BackendClient> client = make_client(std::move(options));
            EXPECT_TRUE(row.call(*client));
            // The client is destroyed inside the watch's scope, so blocks it frees on destruction
            // are counted as well.
            client.reset();
            released_with_token = watch.blocks_holding();
        }
        EXPECT_EQ(released_with_token, 0u) << "blocks went back to the heap holding the token";
    }
}

TEST_F(BackendClientTest, RefusedRefreshKeepsTheSessionAndCallsNoHook) {
    BackendAccount account = backend().create_user("refused@x.org");
    int hook_calls = 0;
    Session stale = session_of(account, 0);
    // The session is refused by the backend only because of its refresh token. The clone is kept
    // to show the client still holds exactly this session afterwards.
    stale.refresh_token = SecretString(std::string("not-a-refresh-token"));
    auto client = make_client({.session = stale.clone(), .hook = [&](const Session*) { ++hook_calls; }});
    auto token = runner.run(client->access_token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, ApiError::NotAuthenticated);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(client->session(), stale);

    // The next refresh gets a 503 whose body message becomes the error text.
    backend().add_fault({{"path", "/auth/v1/token"}, {"status", 503}, {"body", R"({"message":"down"})"}});
    token = runner.run(client->access_token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), ApiError::server("503", "down"));

    // A signed-out client fails without sending anything, so the log holds only the two refresh
    // attempts made above.
    auto signed_out = make_client({});
    auto none = runner.run(signed_out->access_token());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ApiError::NotAuthenticated);
    EXPECT_TRUE(logged(backend(), "POST", "/auth/v1/token").size() == 2u);
}

TEST_F(BackendClientTest, ConcurrentCallersCauseExactlyOneRefresh) {
    BackendAccount account = backend().create_user("together@x.org");
    // The refresh answers slowly, so the second caller surely waits for the first one's refresh.
    backend().add_fault({{"path", "/auth/v1/token"}, {"action", "delay"}, {"delay_ms", 400}});
    auto client = make_client({.session = session_of(account, 0)});
    // Both calls start before either finishes. The delayed refresh keeps the first one in flight
    // while the second asks, so the second must wait and reuse the first one's result.
    auto first = runner.start(client->access_token());
    auto second = runner.start(client->access_token());
    auto a = CoroRunner::wait(std::move(first));
    auto b = CoroRunner::wait(std::move(second));
    ASSERT_TRUE(a && b);
    // Both callers get the same new token, and only one refresh request reached the backend.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(client->session()->access_token, *a);
    EXPECT_NE(client->session()->refresh_token.str(), account.refresh_token);
    EXPECT_EQ(logged(backend(), "POST", "/auth/v1/token").size(), 1u);
}

TEST_F(BackendClientTest, SessionHookRunsWithNoClientLockHeldAndBeforeTheSwap) {
    BackendAccount account = backend().create_user("hook@x.org");
    std::shared_ptr<BackendClient> client;
    bool reached_other_thread = false;
    std::optional<Session> seen_in_store;
    std::string hooked_token;
    // The hook receives the new session before the client stores it, so the old session is still
    // readable here.
    auto hook = [&](const Session* fresh) {
        ASSERT_NE(fresh, nullptr);
        hooked_token = fresh->access_token.str();
        // Another thread takes every plain lock of the client; a lock held here would stall it.
        auto probe = std::async(std::launch::async, [&] {
            seen_in_store = client->session();
            (void)client->pending_code_verifier();
            return true;
        });
        if (probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready) reached_other_thread = probe.get();
        else std::abort();  // a deadlock: fail loudly instead of hanging the test
    };
    client = make_client({.session = session_of(account, 0), .hook = hook});
    auto token = runner.run(client->access_token());
    ASSERT_TRUE(token);
    EXPECT_TRUE(reached_other_thread);
    EXPECT_EQ(hooked_token, token->str());
    ASSERT_TRUE(seen_in_store);
    EXPECT_EQ(seen_in_store->access_token.str(), account.access_token);  // still the old session
    EXPECT_EQ(client->session()->access_token, *token);
}

TEST_F(BackendClientTest, VaultKeyReadOnTheWireAndItsResults) {
    BackendAccount account = backend().create_user("keys@x.org");
    auto client = make_client({.session = session_of(account, wall_now() + 3600)});

    // With no row stored yet, the call succeeds with an empty optional.
    auto none = runner.run(client->fetch_vault_keys());
    ASSERT_TRUE(none) << none.error().debug_text();
    EXPECT_FALSE(*none);
    auto reads = logged(backend(), "GET", "/rest/v1/vault_keys");
    ASSERT_EQ(reads.size(), 1u);
    // Selects the three key columns, with the comma encoded as %2C, and asks for at most one row.
    EXPECT_EQ(reads[0]["query"], "select=wrapped_by_password%2Cpassword_kdf%2Cwrapped_by_recovery&limit=1");
    // A GET carries the Bearer token but no Content-Type or Content-Length, and its body is empty.
    EXPECT_EQ(headers_of(reads[0]), (Headers{{"Host", "127.0.0.1:" + std::to_string(backend().port())},
                                             {"User-Agent", kUserAgent},
                                             {"Accept", "*/*"},
                                             {"apikey", backend().apikey()},
                                             {"Authorization", "Bearer " + account.access_token}}));
    EXPECT_EQ(reads[0]["body_text"], "");

    // A row written through authorized_request comes back equal.
    auto user = parse_uuid(account.user_id);
    ASSERT_TRUE(user);
    auto keys = create_vault_keys("correct horse battery", *user);
    ASSERT_TRUE(keys);
    // Writes a row through authorized_request and send, as the vault key upload would.
    // "return=minimal" asks for no body, and the backend answers 201.
    auto insert = [&]() -> boost::asio::awaitable<Result<HttpResponse, ApiError>> {
        auto request = co_await client->authorized_request("POST", "/rest/v1/vault_keys");
        if (!request) co_return fail(request.error());
        request->set_header("Prefer", "return=minimal");
        request->set_json_body(canonical_json(vault_keys_row_json(*user, keys->wrapped, client->now())));
        co_return co_await client->send(std::move(*request));
    };
    auto inserted = runner.run(insert());
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->status, 201) << inserted->body;
    auto found = runner.run(client->fetch_vault_keys());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, keys->wrapped);

    struct Row {
        const char* name;
        nlohmann::json fault;
        ApiError expected;
    };
    const Row rows[] = {
        {"object instead of an array", {{"status", 200}, {"body", "{}"}}, ApiError::invalid_reply()},
        {"an element that is no row", {{"status", 200}, {"body", R"([{"wrapped_by_password":1}])"}},
         ApiError::invalid_reply()},
        {"42501", {{"status", 403}, {"body", R"({"code":"42501","message":"denied"})"}},
         ApiError{ApiError::NotAuthenticated, std::nullopt, {}}},
        // libcurl retries once on a fresh connection when a reused one dies before any answer.
        {"dropped connection", {{"action", "drop"}, {"times", 2}}, ApiError{ApiError::Offline, std::nullopt, {}}},
        {"truncated body", {{"action", "truncate"}}, ApiError{ApiError::Offline, std::nullopt, {}}},
    };
    // Each row adds a fault for this path; its effect on the next read decides the expected error.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fault = row.fault;
        fault["path"] = "/rest/v1/vault_keys";
        backend().add_fault(fault);
        auto result = runner.run(client->fetch_vault_keys());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }
}

TEST_F(BackendClientTest, ProceduresOnTheWire) {
    BackendAccount account = backend().create_user("rpc@x.org");
    auto client = make_client({.session = session_of(account, wall_now() + 3600)});
    JsonValue event = JsonValue::object();
    event["event_id"] = "0190a5d2-8c3e-7b4a-9d2f-1234567890ab";
    event["client_id"] = "5d0b8f3e-2a71-4c9e-8b6d-0f1e2d3c4b5a";
    event["blob"] = "AAEC";
    JsonValue push = JsonValue::object();
    push["expected_head"] = 0;
    push["events"] = JsonValue::array({event});
    auto pushed = runner.run(client->call_rpc("push_events", push));
    ASSERT_TRUE(pushed) << pushed.error().debug_text();
    EXPECT_EQ((*pushed)["status"], "ok");
    EXPECT_EQ((*pushed)["head"], 1);

    JsonValue pull = JsonValue::object();
    pull["max_count"] = 500;
    pull["after_seq"] = 0;
    auto pulled = runner.run(client->call_rpc("pull_events", pull));
    ASSERT_TRUE(pulled) << pulled.error().debug_text();
    ASSERT_TRUE(pulled->is_array());
    ASSERT_EQ(pulled->size(), 1u);
    EXPECT_EQ((*pulled)[0]["blob"], "AAEC");

    auto pushes = logged(backend(), "POST", "/rest/v1/rpc/push_events");
    auto pulls = logged(backend(), "POST", "/rest/v1/rpc/pull_events");
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pushes[0]["body_text"],
              R"({"events":[{"blob":"AAEC","client_id":"5d0b8f3e-2a71-4c9e-8b6d-0f1e2d3c4b5a",)"
              R"("event_id":"0190a5d2-8c3e-7b4a-9d2f-1234567890ab"}],"expected_head":0})");
    EXPECT_EQ(pulls[0]["body_text"], R"({"after_seq":0,"max_count":500})");
    for (const auto& entry : {pushes[0], pulls[0]}) {
        const std::string length = std::to_string(entry["body_text"].get<std::string>().size());
        EXPECT_EQ(entry["query"], "");
        EXPECT_EQ(headers_of(entry), (Headers{{"Host", "127.0.0.1:" + std::to_string(backend().port())},
                                              {"User-Agent", kUserAgent},
                                              {"Accept", "*/*"},
                                              {"apikey", backend().apikey()},
                                              {"Authorization", "Bearer " + account.access_token},
                                              {"Content-Type", "application/json"},
                                              {"Content-Length", length}}));
    }

    backend().add_fault({{"path", "/rest/v1/rpc/pull_events"}, {"status", 200}, {"body", "[1,"}});
    auto broken = runner.run(client->call_rpc("pull_events", pull));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), ApiError::invalid_reply());
}

TEST_F(BackendClientTest, RequestsThatMustNotGoOutFailAsOffline) {
    BackendAccount account = backend().create_user("refuse@x.org");
    struct Row {
        const char* name;
        Options options;
    };
    // A key containing a line break would add a forged header line, and https_only forbids the
    // plain-http backend. Both must fail as Offline before any request is sent.
    Row rows[] = {
        {"publishable key with a line break", {.key = "key\nX-Injected: 1"}},
        {"plain http under https only", {.https_only = true}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.options.session = session_of(account, wall_now() + 3600);
        auto client = make_client(std::move(row.options));
        auto result = runner.run(client->fetch_vault_keys());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ApiError::Offline);
    }
    // Nothing reached the backend from either row.
    EXPECT_TRUE(backend().requests().empty());
}

// A reply is read up to the size of the largest legitimate one (a full pull page of the largest events);
// past it the transfer ends and the reply counts as broken.
TEST_F(BackendClientTest, RepliesPastTheLimitAreBrokenWithoutBeingReadWhole) {
    BackendAccount account = backend().create_user("big@x.org");
    auto client = make_client({.session = session_of(account, wall_now() + 3600)});
    // The limit must hold a 500-event pull page of 65536-byte events in base64: 500 × 87381 =
    // 43,690,500 bytes.
    EXPECT_GE(kMaxApiReplyBytes, 500u * (65536 * 4 / 3));
    struct Row {
        const char* name;
        long status;
        std::uint64_t padding;  // white space before the body
        std::optional<ApiError> error;
    };
    // The body is "[]" (2 bytes) after the padding. A padding of limit − 2 gives a reply of
    // exactly the limit, which is read; limit − 1 gives one byte over, which is broken. Error
    // replies obey the same limit.
    const Row rows[] = {
        {"exactly the limit", 200, kMaxApiReplyBytes - 2, std::nullopt},
        {"one byte more", 200, kMaxApiReplyBytes - 1, ApiError::invalid_reply()},
        {"a gigabyte", 200, std::uint64_t{1} << 30, ApiError::invalid_reply()},
        {"an error reply past the limit", 500, kMaxApiReplyBytes, ApiError::invalid_reply()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend().add_fault({{"method", "POST"}, {"path", "/rest/v1/rpc/pull_events"}, {"status", row.status},
                             {"body", "[]"}, {"pad_bytes", row.padding}});
        const auto started = std::chrono::steady_clock::now();
        auto result = runner.run(client->call_rpc("pull_events", nlohmann::ordered_json{{"after_seq", 0}, {"max_count", 500}}));
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *row.error);
            // Finishing quickly shows the transfer was cut at the limit rather than the whole
            // gigabyte being read.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "read past the limit";
        } else {
            ASSERT_TRUE(result) << result.error().debug_text();
            EXPECT_EQ(*result, JsonValue::array());
        }
    }
}

TEST_F(BackendClientTest, TrailingSlashesOfTheServiceUrlAreRemoved) {
    BackendAccount account = backend().create_user("slash@x.org");
    // Three trailing slashes are removed, so the stored base URL and request paths match the plain
    // one.
    auto client = make_client({.session = session_of(account, wall_now() + 3600),
                               .base_url = backend().base_url() + "///"});
    EXPECT_EQ(client->base_url(), backend().base_url());
    auto result = runner.run(client->fetch_vault_keys());
    ASSERT_TRUE(result) << result.error().debug_text();
    EXPECT_EQ(logged(backend(), "GET", "/rest/v1/vault_keys").size(), 1u);
}

// debug_text prints the variant name, and for Server also the optional code and the message.
// invalid_reply is a Server error with no code.
TEST(ApiErrorText, NamesTheVariantAndServerDetails) {
    EXPECT_EQ(ApiError{ApiError::Offline}.debug_text(), "Offline");
    EXPECT_EQ(ApiError::server("23505", "dup").debug_text(), R"(Server { code: Some("23505"), message: "dup" })");
    EXPECT_EQ(ApiError::invalid_reply().debug_text(), R"(Server { code: None, message: "resposta inválida" })");
}

}  // namespace
}  // namespace brenlow
