/*
 * Tests HttpClient against a shared local backend that logs each request it receives and can be
 * told to hang, drop or truncate responses on a path. Each test builds a client with make_client,
 * runs send on a CoroRunner pool, and checks either the returned result or the backend's request
 * log. The backend is shared across tests, so SetUp resets it first, and the hang tests remove
 * their faults through the control endpoint when they end. The TLS test starts its own backend
 * with a freshly generated self-signed certificate and also checks how BackendClient reports the
 * same failure.
 */
#include "net/http_client.hpp"

#include "net/backend_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/coro_runner.hpp"
#include "support/local_backend.hpp"

namespace brenlow {
namespace {

using test::CoroRunner;
using test::LocalBackend;

// Fills in a user agent when none is given, so the header checks can expect "Brenlow-Test/1.0". A
// failed create becomes an exception, so the test fails loudly instead of dereferencing an error.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    if (options.user_agent.empty()) options.user_agent = "Brenlow-Test/1.0";
    auto client = HttpClient::create(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// The logged headers of one request as name/value pairs.
std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& entry) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each logged header is a two-element array of name and value. Their order is kept, so
    // comparing whole vectors also checks the order in which headers were sent.
    for (const auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

// Exact, case-sensitive match on the name.
bool has_header(const nlohmann::json& entry, std::string_view name) {
    for (const auto& [n, v] : headers_of(entry))
        if (n == name) return true;
    return false;
}

class HttpClientTest : public ::testing::Test {
protected:
    // The log-size assertions below depend on each test starting from a reset backend.
    void SetUp() override { backend().reset(); }
    static LocalBackend& backend() { return LocalBackend::shared(); }
    std::string url(std::string_view path) const { return backend().base_url() + std::string(path); }
    // A fresh runner per test; its destructor stops and joins the pool when the test ends.
    CoroRunner runner;
};

TEST_F(HttpClientTest, EmptyPostCarriesNoContentTypeAndLargeBodyNoExpect) {
    auto client = make_client();
    HttpRequest empty{"POST", url("/functions/v1/delete-account"), {{"apikey", backend().apikey()}}, {}};
    auto first = runner.run(client->send(std::move(empty)));
    ASSERT_TRUE(first.has_value()) << first.error().text;

    HttpRequest large{"POST", url("/rest/v1/rpc/pull_events"), {{"apikey", backend().apikey()}}, {}};
    large.set_json_body("\"" + std::string(1 << 20, 'a') + "\"");
    auto second = runner.run(client->send(std::move(large)));
    ASSERT_TRUE(second.has_value()) << second.error().text;

    auto log = backend().requests();
    ASSERT_EQ(log.size(), 2u);
    const auto port = std::to_string(backend().port());
    // The exact list, order included: Host with the backend port, user agent, Accept, the caller's
    // apikey, then Content-Length 0 and no Content-Type for the empty body.
    EXPECT_EQ(headers_of(log[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"Host", "127.0.0.1:" + port},
                                      {"User-Agent", "Brenlow-Test/1.0"},
                                      {"Accept", "*/*"},
                                      {"apikey", backend().apikey()},
                                      {"Content-Length", "0"}}));
    EXPECT_EQ(log[0]["body_text"], "");
    EXPECT_FALSE(has_header(log[1], "Expect"));
    // 1 << 20 bytes of 'a' plus the two quotes gives 1048578 bytes, so the whole body arrived.
    EXPECT_EQ(log[1]["body_text"].get<std::string>().size(), (1u << 20) + 2);
}

TEST_F(HttpClientTest, EmptyHeaderValueIsSentEmpty) {
    auto client = make_client();
    // An empty apikey is still sent as a header. The backend's 401 comes back as a successful
    // transport result carrying that status, not as an error.
    auto result = runner.run(client->send(HttpRequest{"GET", url("/rest/v1/vault_keys"), {{"apikey", ""}}, {}}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 401);
    auto log = backend().requests();
    ASSERT_EQ(log.size(), 1u);
    // The empty header is the last one sent, after the client's own headers.
    EXPECT_EQ(headers_of(log[0]).back(), (std::pair<std::string, std::string>{"apikey", ""}));
}

// Every row must be refused by the client itself: a plain URL under https_only, CR LF or DEL in a
// value, a space in a name, and a non-HTTP scheme. The empty log at the end shows none of them
// reached the network.
TEST_F(HttpClientTest, RefusesBeforeSendingWhatMustNotGoOut) {
    struct Row {
        const char* name;
        bool https_only;
        HttpRequest request;
    };
    const std::string plain = url("/rest/v1/vault_keys");
    std::vector<Row> rows;
    rows.push_back({"plain http under https only", true, HttpRequest{"GET", plain, {}, {}}});
    rows.push_back({"line break in a value", false, HttpRequest{"GET", plain, {{"apikey", "a\r\nX-Evil: 1"}}, {}}});
    rows.push_back({"DEL in a value", false, HttpRequest{"GET", plain, {{"Authorization", "Bearer \x7f"}}, {}}});
    rows.push_back({"space in a name", false, HttpRequest{"GET", plain, {{"api key", "k"}}, {}}});
    rows.push_back({"other scheme", false, HttpRequest{"GET", "file:///etc/passwd", {}, {}}});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client per row, because https_only is set when the client is created.
        auto client = make_client({.user_agent = "UA", .https_only = row.https_only});
        auto result = runner.run(client->send(std::move(row.request)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, TransportErrorKind::Refused);
    }
    EXPECT_TRUE(backend().requests().empty());
}

TEST_F(HttpClientTest, TotalTimeoutEndsAHungRequest) {
    backend().add_fault({{"path", "/rest/v1/vault_keys"}, {"action", "hang"}});
    // A 300 ms total timeout against a hanging endpoint. The 10 s bound only catches a timeout
    // that never applied, and it stays below CoroRunner's 30 s limit.
    auto client = make_client({.user_agent = "UA", .total_timeout = std::chrono::milliseconds(300)});
    auto started = std::chrono::steady_clock::now();
    auto result = runner.run(client->send(HttpRequest{"GET", url("/rest/v1/vault_keys"), {}, {}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TransportErrorKind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Removes the hang fault so later tests on the same path are not stalled.
    backend().control("DELETE", "/faults");
}

TEST_F(HttpClientTest, DroppedConnectionAndTruncatedBodyAreNetworkFailures) {
    auto client = make_client();
    // Both faults must map to Network, with the same client reused for both.
    for (const char* action : {"drop", "truncate"}) {
        SCOPED_TRACE(action);
        backend().add_fault({{"path", "/rest/v1/vault_keys"}, {"action", action}});
        auto result = runner.run(
            client->send(HttpRequest{"GET", url("/rest/v1/vault_keys"), {{"apikey", backend().apikey()}}, {}}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, TransportErrorKind::Network);
    }
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineAbortsTheRequest) {
    backend().add_fault({{"path", "/rest/v1/vault_keys"}, {"action", "hang"}});
    auto client = make_client();
    auto strand = boost::asio::make_strand(runner.executor());
    boost::asio::cancellation_signal signal;
    // The cancellation slot is bound to the completion token, so emitting the signal cancels the
    // send coroutine.
    auto future = boost::asio::co_spawn(
        strand, client->send(HttpRequest{"GET", url("/rest/v1/vault_keys"), {}, {}}),
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    // Wait until the request has reached the server, then cancel it on the coroutine's strand.
    for (int i = 0; i < 200 && backend().requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The emit is posted to the coroutine's strand so it does not race with the coroutine on
    // another pool thread. The by-reference capture is fine because wait blocks until the
    // coroutine ends.
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    auto result = CoroRunner::wait(std::move(future));
    ASSERT_FALSE(result.has_value());
    // Terminal cancellation reports Aborted, which is distinct from Timeout.
    EXPECT_EQ(result.error().kind, TransportErrorKind::Aborted);
    backend().control("DELETE", "/faults");
}

TEST_F(HttpClientTest, BodyLimitEndsTheTransferAsTooLarge) {
    // Bigger than libcurl's receive buffer, so the limit is passed in the middle of the transfer.
    const std::string bytes(3 * 65536 + 7, 'x');
    // Stores 3 * 65536 + 7 = 196615 bytes on the backend's update store through its control path.
    auto put = backend().request("PUT", "/__control/updates/limit/big.bin", bytes);
    ASSERT_EQ(put.status, 200) << put.body;
    auto client = make_client();
    const std::string target = backend().update_base_url() + "limit/big.bin";
    struct Row {
        const char* name;
        std::uint64_t limit;
        bool fits;
    };
    // A limit of 0 means unlimited. A limit equal to the size passes, so only a body strictly
    // larger fails: 196614 fails by one byte, and 1000 fails inside the first piece received.
    const Row rows[] = {{"no limit", 0, true},
                        {"exactly the body", bytes.size(), true},
                        {"one byte short", bytes.size() - 1, false},
                        {"within the first piece", 1000, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request{"GET", target, {}, {}};
        request.max_body_bytes = row.limit;
        auto result = runner.run(client->send(std::move(request)));
        if (row.fits) {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->body, bytes);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, TransportErrorKind::TooLarge);
            EXPECT_EQ(result.error().text, "response body larger than " + std::to_string(row.limit) + " bytes");
        }
    }
    // The client stays usable after a transfer it ended.
    auto after = runner.run(client->send(HttpRequest{"GET", target, {}, {}}));
    ASSERT_TRUE(after.has_value()) << after.error().text;
    EXPECT_EQ(after->body.size(), bytes.size());
}

TEST(HttpRequestQuery, ComponentsAreFormEncoded) {
    HttpRequest request{"GET", "http://h/p", {}, {}};
    // Form encoding: ':' and '/' become %3A and %2F, ',' becomes %2C, a space becomes '+', and '~'
    // becomes %7E, while '*', '-', '.' and '_' stay literal. Pairs are joined with '&' after '?'.
    request.add_query("redirect_to", "brenlow://auth-callback");
    request.add_query("select", "a,b c*-._~");
    EXPECT_EQ(request.url, "http://h/p?redirect_to=brenlow%3A%2F%2Fauth-callback&select=a%2Cb+c*-._%7E");
}

TEST(HttpClientTls, SelfSignedCertificateFailsTheHandshake) {
    // A per-process directory keeps parallel test runs from sharing certificate files.
    auto dir = std::filesystem::temp_directory_path() / ("brenlow-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cert = (dir / "cert.pem").string();
    const auto key = (dir / "key.pem").string();
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                                "' >/dev/null 2>&1";
    // Needs openssl on the PATH; a nonzero exit fails the test.
    ASSERT_EQ(std::system(command.c_str()), 0);
    test::LocalBackendOptions options;
    options.tls_cert = cert;
    options.tls_key = key;
    LocalBackend tls(options);
    ASSERT_EQ(tls.base_url().rfind("https://", 0), 0u);

    CoroRunner runner;
    // https_only is set and the URL is https, so the request passes the client's own checks and
    // fails only at the handshake.
    auto client = make_client({.user_agent = "UA", .https_only = true});
    auto result = runner.run(
        client->send(HttpRequest{"GET", tls.base_url() + "/rest/v1/vault_keys", {{"apikey", tls.apikey()}}, {}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TransportErrorKind::Tls) << result.error().text;

    // Through the backend client the same failure is Offline.
    BackendClient backend(BackendClientOptions{tls.base_url(), tls.apikey(), client, {}, std::nullopt, {}});
    auto reply = runner.run(backend.send(backend.build_request("GET", "/rest/v1/vault_keys")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ApiError::Offline);
    // Neither attempt got past the handshake, so the TLS backend logged nothing.
    EXPECT_TRUE(tls.requests().empty());
    tls.stop();
    // Removes the generated key and certificate after the backend has been stopped.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brenlow
