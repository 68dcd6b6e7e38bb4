// The realtime channel against the local backend's WebSocket service: join, heartbeats, token hand-over,
// broadcasts, reconnection, abort and the TLS checks.
#include "net/realtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "worker/sync_test_support.hpp"
#include "core/temp_dir.hpp"
#include "support/local_backend.hpp"

namespace brenlow {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LocalBackend;

// The token the channel is handed; tests change it to see it sent to the server.
struct TokenBox {
    // Guards token, because the test thread replaces it while the channel's coroutines read it on
    // the runtime threads.
    std::mutex mutex;
    std::optional<std::string> token;
};

// Gives the channel a SecretString copy of the current token, or nullopt when a test has cleared
// it. No co_await runs while the lock is held.
asio::awaitable<std::optional<SecretString>> current_token(std::shared_ptr<TokenBox> box) {
    std::lock_guard lock(box->mutex);
    if (!box->token) co_return std::nullopt;
    co_return SecretString(*box->token);
}

// A runtime with two threads, like the worker's.
class Runtime {
public:
    // The work guard keeps io_.run() from returning while no work is queued, so both threads stay
    // alive until the destructor runs.
    Runtime() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Releasing the guard and stopping the context makes run() return on both threads, so the
    // joins below cannot block.
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

using test::wait_until;

// A token source whose every call after the first waits until the test lets it go, as a slow refresh does.
struct GatedTokens {
    std::string token;
    // Counts calls to gated_token. Only the first call, the join's token, passes straight through.
    std::atomic<int> calls{0};
    // Set while a later call is parked, so a test can see that a heartbeat is waiting for its
    // token.
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
};

// Polls released every 10 ms on a timer instead of blocking, which leaves the runtime thread free
// for other handlers. as_tuple returns a wait error as a value instead of throwing it, and the
// loop then checks the flag again.
asio::awaitable<std::optional<SecretString>> gated_token(std::shared_ptr<GatedTokens> gate) {
    if (gate->calls++ > 0) {
        gate->waiting = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!gate->released) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        gate->waiting = false;
    }
    co_return SecretString(gate->token);
}

// The text frames a connection received from the client.
std::vector<json> received_messages(const LocalBackend& backend, std::int64_t connection) {
    // Only opcode 1 frames, which are WebSocket text frames, are parsed. Ping, close and binary
    // frames are skipped.
    const json frames = backend.control("GET", "/ws/frames?id=" + std::to_string(connection));
    std::vector<json> messages;
    for (const auto& frame : frames["received"]) {
        if (frame["opcode"] == 1 && frame["text"].is_string()) messages.push_back(json::parse(frame["text"].get<std::string>()));
    }
    return messages;
}

// Lists every connection the backend has seen, closed ones included. The tests index it by arrival
// order and read id, query and open from each entry.
std::vector<json> connections(const LocalBackend& backend) {
    return backend.control("GET", "/ws")["connections"].get<std::vector<json>>();
}

class RealtimeChannel : public ::testing::Test {
protected:
    // Each test starts from the reset shared backend with one new user, and that user's token is
    // what the channel is handed.
    void SetUp() override {
        backend_.reset();
        account_ = backend_.create_user("realtime@example.com");
        tokens_->token = account_.access_token;
    }

    // Short timings keep the tests quick: a heartbeat every 300 ms and a 700 ms pause before
    // reconnecting. The reconnect test measures that pause.
    RealtimeConfig config(const LocalBackend& backend) {
        RealtimeConfig c;
        c.base_url = backend.base_url();
        c.publishable_key = backend.apikey();
        c.user_id = account_.user_id;
        // Captures the shared_ptr rather than this, so the box stays alive for as long as any
        // coroutine holds the callback.
        c.access_token = [box = tokens_] { return current_token(box); };
        // Counts every SyncNow the channel reports. The tests wait for this count to reach exact
        // values.
        c.sync_now = [count = sync_now_] { ++*count; };
        c.timings.heartbeat = 300ms;
        c.timings.retry_pause = 700ms;
        c.timings.connect_timeout = 3s;
        c.timings.send_timeout = 3s;
        return c;
    }

    LocalBackend& backend_ = LocalBackend::shared();
    test::BackendAccount account_;
    std::shared_ptr<TokenBox> tokens_ = std::make_shared<TokenBox>();
    std::shared_ptr<std::atomic<int>> sync_now_ = std::make_shared<std::atomic<int>>(0);
    // Declared last, so it is destroyed first and its threads stop before the members above are
    // destroyed.
    Runtime runtime_;
};

TEST_F(RealtimeChannel, JoinsThenSendsHeartbeatsAndHandsOverANewToken) {
    auto task = start_realtime_task(runtime_.executor(), config(backend_));
    // The first SyncNow comes from the join reply, so a count of one means the channel has joined.
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 1; })) << "the join reply sends SyncNow";
    const auto conns = connections(backend_);
    ASSERT_EQ(conns.size(), 1u);
    const std::int64_t id = conns[0]["id"];
    // The API key and the protocol version travel in the query string of the upgrade request.
    EXPECT_EQ(conns[0]["query"], "apikey=" + backend_.apikey() + "&vsn=1.0.0");

    // Three frames means the join and at least two heartbeats, so the token change lands partway
    // through the conversation.
    ASSERT_TRUE(wait_until([&] { return received_messages(backend_, id).size() >= 3; }));
    {
        std::lock_guard lock(tokens_->mutex);
        // Creating the same user again issues a new access token, which the channel should send on
        // a later heartbeat.
        tokens_->token = backend_.create_user("realtime@example.com").access_token;
    }
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : received_messages(backend_, id)) {
            if (m["event"] == "access_token") return true;
        }
        return false;
    }));
    // Waiting for a heartbeat after the token message means the checks below also cover the
    // message that follows the hand-over.
    ASSERT_TRUE(wait_until([&] { return received_messages(backend_, id).back()["event"] == "heartbeat"; }));
    task->abort();

    const auto messages = received_messages(backend_, id);
    const std::string topic = realtime_topic(account_.user_id);
    // Five is the minimum: the join, two heartbeats, the token message and the heartbeat after it.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0].dump(), realtime_join_message(topic, account_.access_token));
    // The join used ref 1, so every later message, heartbeat or token, takes the next number in
    // turn: 2, 3, 4 and so on.
    std::uint64_t expected_ref = 2;
    bool token_sent = false;
    for (std::size_t i = 1; i < messages.size(); ++i, ++expected_ref) {
        SCOPED_TRACE(messages[i].dump());
        if (messages[i]["event"] == "access_token") {
            // Right after a heartbeat, with the next reference; sent once for one change.
            ASSERT_FALSE(token_sent);
            token_sent = true;
            EXPECT_EQ(messages[i - 1]["event"], "heartbeat");
            EXPECT_EQ(messages[i].dump(), realtime_access_token_message(topic, expected_ref, *tokens_->token));
        } else {
            EXPECT_EQ(messages[i].dump(), realtime_heartbeat_message(expected_ref));
        }
    }
    EXPECT_TRUE(token_sent);
    EXPECT_EQ(sync_now_->load(), 1) << "heartbeat replies are not join replies";
}

TEST_F(RealtimeChannel, APushBroadcastSendsSyncNowAndOtherEventsDoNot) {
    auto task = start_realtime_task(runtime_.executor(), config(backend_));
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 1; }));
    // Only the lower-case push should count. If PUSH or other were handled, the count would pass
    // 2, and the sleep below leaves time for that to show.
    backend_.control("POST", "/ws/broadcast", {{"user_id", account_.user_id}, {"event", "PUSH"}});
    backend_.control("POST", "/ws/broadcast", {{"user_id", account_.user_id}, {"event", "other"}});
    backend_.control("POST", "/ws/broadcast", {{"user_id", account_.user_id}, {"event", "push"}});
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 2; }));
    // Gives any late handling of the ignored events time to arrive before the final check.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sync_now_->load(), 2);
    task->abort();
}

TEST_F(RealtimeChannel, FramesWaitWhileTheHeartbeatWaitsForAToken) {
    auto gate = std::make_shared<GatedTokens>();
    gate->token = account_.access_token;
    auto handled_while_waiting = std::make_shared<std::atomic<int>>(0);
    auto c = config(backend_);
    // Every token request after the first is gated, so the first heartbeat after the join stalls.
    c.access_token = [gate] { return gated_token(gate); };
    // Records any SyncNow handled while a heartbeat is still waiting for its token. The channel
    // handles frames in order with the heartbeat, so this must stay zero.
    c.sync_now = [count = sync_now_, gate, handled_while_waiting] {
        if (gate->waiting) ++*handled_while_waiting;
        ++*count;
    };
    auto task = start_realtime_task(runtime_.executor(), c);
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 1; })) << "the join reply";
    ASSERT_TRUE(wait_until([&] { return gate->waiting.load(); })) << "a heartbeat asks for the token";

    backend_.control("POST", "/ws/broadcast", {{"user_id", account_.user_id}});
    // The push arrives while the heartbeat's token request waits: it must wait too.
    EXPECT_FALSE(wait_until([&] { return sync_now_->load() == 2; }, 1s));
    gate->released = true;
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 2; })) << "handled once the heartbeat is done";
    EXPECT_EQ(handled_while_waiting->load(), 0);
    task->abort();
    // abort does not wait for the task, so the test waits until it has stopped before the shared
    // backend is reused.
    ASSERT_TRUE(wait_until([&] { return !task->running(); }));
}

TEST_F(RealtimeChannel, ReconnectsAfterThePauseWhenTheConnectionEnds) {
    // Each row ends the first connection a different way, and every way must lead to a new
    // connection after the retry pause.
    struct Row {
        const char* name;
        std::function<void(LocalBackend&, std::int64_t)> end;
    };
    const Row rows[] = {
        {"server drops the connection", [](LocalBackend& b, std::int64_t id) { b.control("POST", "/ws/drop", {{"id", id}}); }},
        {"server sends a close frame",
         [](LocalBackend& b, std::int64_t id) { b.control("POST", "/ws/close", {{"id", id}, {"code", 1000}}); }},
        {"phx_error on the topic",
         [](LocalBackend& b, std::int64_t id) {
             b.control("POST", "/ws/send", {{"id", id}, {"text", R"({"event":"phx_error","topic":"x"})"}});
         }},
        {"a text frame that is not JSON",
         [](LocalBackend& b, std::int64_t id) { b.control("POST", "/ws/send", {{"id", id}, {"text", "{oops"}}); }},
        {"a message over 1 MiB, which would otherwise be an event to ignore",
         [](LocalBackend& b, std::int64_t id) {
             // The padding alone is 1 MiB, so the frame exceeds the limit even though its event
             // would otherwise be ignored.
             const json big = {{"event", "other"}, {"topic", "x"}, {"payload", {{"pad", std::string(1024 * 1024, 'a')}}}};
             b.control("POST", "/ws/send", {{"id", id}, {"text", big.dump()}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a clean backend, a new token and a zero counter, because the
        // previous row's task has been stopped.
        backend_.reset();
        account_ = backend_.create_user("realtime@example.com");
        tokens_->token = account_.access_token;
        sync_now_->store(0);
        const auto c = config(backend_);
        auto task = start_realtime_task(runtime_.executor(), c);
        ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 1; }));
        const std::int64_t first = connections(backend_).at(0)["id"];

        // Taken just before the connection ends, so the gap measured to the second join must be at
        // least retry_pause, 700 ms here.
        const auto ended_at = std::chrono::steady_clock::now();
        row.end(backend_, first);
        ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 2; })) << "a new connection joins again";
        EXPECT_GE(std::chrono::steady_clock::now() - ended_at, c.timings.retry_pause);
        const auto conns = connections(backend_);
        ASSERT_EQ(conns.size(), 2u);
        // The first connection is listed as closed and a second one has replaced it.
        EXPECT_FALSE(conns[0]["open"].get<bool>());
        // The new connection counts its references afresh.
        EXPECT_EQ(received_messages(backend_, conns[1]["id"]).at(0)["ref"], "1");
        task->abort();
        ASSERT_TRUE(wait_until([&] { return !task->running(); }));
    }
}

TEST_F(RealtimeChannel, AbortStopsTheTaskWithoutReconnecting) {
    const auto c = config(backend_);
    auto task = start_realtime_task(runtime_.executor(), c);
    ASSERT_TRUE(wait_until([&] { return sync_now_->load() == 1; }));
    task->abort();
    ASSERT_TRUE(wait_until([&] { return !task->running(); }));
    ASSERT_TRUE(wait_until([&] { return !connections(backend_).at(0)["open"].get<bool>(); }));
    // Sleeps past one retry pause plus 300 ms. A reconnect would have added a second connection by
    // then.
    std::this_thread::sleep_for(c.timings.retry_pause + 300ms);
    EXPECT_EQ(connections(backend_).size(), 1u);
}

TEST_F(RealtimeChannel, ARefusedJoinEndsTheConnection) {
    // The backend answers the join with status error, which the channel treats as a reason to
    // close.
    backend_.set_settings({{"join_status", "error"}});
    auto task = start_realtime_task(runtime_.executor(), config(backend_));
    ASSERT_TRUE(wait_until([&] { return !connections(backend_).empty(); }));
    ASSERT_TRUE(wait_until([&] { return !connections(backend_).at(0)["open"].get<bool>(); }));
    // A refused join never leads to SyncNow.
    EXPECT_EQ(sync_now_->load(), 0);
    task->abort();
}

TEST_F(RealtimeChannel, NoConnectionWithoutATokenOrWithAKeyThatIsNoHeaderValue) {
    struct Row {
        const char* name;
        bool token;
        std::string key_suffix;
    };
    // Neither row may send anything: one has no token, and the other has a key containing CR LF,
    // which the endpoint check refuses.
    const Row rows[] = {{"no token", false, ""}, {"CR LF in the key", true, "\r\nX-Injected: 1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.token) tokens_->token.reset();
        auto c = config(backend_);
        c.publishable_key += row.key_suffix;
        // The request count before the start, so the check below can show that no request was
        // made.
        const auto mark = backend_.requests().size();
        auto task = start_realtime_task(runtime_.executor(), c);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(connections(backend_).empty());
        EXPECT_EQ(backend_.requests().size(), mark) << "nothing reached the server";
        // A failed attempt does not end the task; it stays running until its next try.
        EXPECT_TRUE(task->running()) << "the task waits for its next attempt";
        task->abort();
        ASSERT_TRUE(wait_until([&] { return !task->running(); }));
        // Restores the token that the first row cleared, for the rows that follow.
        tokens_->token = account_.access_token;
    }
}

// A temporary directory with a self-signed certificate made by openssl for the given names.
class Certificate {
public:
    // Runs openssl to write a P-256 key and a self-signed certificate valid for two days, with the
    // given subjectAltName. openssl's errors are discarded, and a non-zero exit throws.
    explicit Certificate(const std::string& subject_alt_names) {
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                    "-subj /CN=brenlow-test -addext subjectAltName=" + subject_alt_names +
                                    " -keyout " + key().string() + " -out " + cert().string() + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    }
    fs::path cert() const { return dir_.path() / "cert.pem"; }
    fs::path key() const { return dir_.path() / "key.pem"; }

private:
    test::TempDir dir_;
};

TEST_F(RealtimeChannel, TlsChecksTheCertificateAndTheHostName) {
    struct Row {
        const char* name;
        const char* names;     // in the certificate
        bool trust;            // the certificate is added to the trusted roots
        bool joins;
    };
    const Row rows[] = {
        {"trusted certificate for 127.0.0.1", "IP:127.0.0.1", true, true},
        {"self-signed and not trusted: no join", "IP:127.0.0.1", false, false},
        {"trusted, but for another host name: no join", "DNS:other.example", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new certificate and its own TLS backend, so trust from one row cannot
        // carry into the next.
        const Certificate certificate(row.names);
        test::LocalBackendOptions options;
        options.tls_cert = certificate.cert().string();
        options.tls_key = certificate.key().string();
        options.max_seconds = 60;
        LocalBackend tls_backend(options);
        // rfind at position 0 checks that the base URL starts with https, meaning this backend
        // serves TLS.
        ASSERT_EQ(tls_backend.base_url().rfind("https://", 0), 0u);
        account_ = tls_backend.create_user("realtime@example.com");
        tokens_->token = account_.access_token;
        sync_now_->store(0);

        auto c = config(tls_backend);
        // Without extra_ca_file the self-signed certificate is untrusted, so the handshake has to
        // fail.
        if (row.trust) c.extra_ca_file = certificate.cert().string();
        auto task = start_realtime_task(runtime_.executor(), c);
        if (row.joins) {
            EXPECT_TRUE(wait_until([&] { return sync_now_->load() == 1; }));
        } else {
            // 1.5 s covers more than two 700 ms retry pauses, so several attempts have had the
            // chance to reach the server.
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(connections(tls_backend).empty()) << "no upgrade, so no join, reached the server";
            EXPECT_EQ(sync_now_->load(), 0);
        }
        task->abort();
        ASSERT_TRUE(wait_until([&] { return !task->running(); }));
        // Stops the private backend before the certificate's directory is dropped at the end of
        // this iteration.
        tls_backend.stop();
    }
}

}  // namespace
}  // namespace brenlow
