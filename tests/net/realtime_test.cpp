// The realtime channel's endpoint, outgoing messages and the handling of incoming ones.
#include "net/realtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/released_block.hpp"

namespace brenlow {
namespace {

TEST(RealtimeEndpoint, BuildsTheUrlAndAcceptsPlainOnlyForLoopback) {
    struct Row {
        const char* name;
        const char* base_url;
        const char* key;
        const char* url;  // nullptr: refused
        std::optional<RealtimeUrlError> error;
    };
    const Row rows[] = {
        {"loopback address with port", "http://127.0.0.1:54321", "anon-key",
         "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=anon-key&vsn=1.0.0", std::nullopt},
        {"https becomes wss", "https://abc.example.co", "sb_publishable_x",
         "wss://abc.example.co/realtime/v1/websocket?apikey=sb_publishable_x&vsn=1.0.0", std::nullopt},
        {"localhost", "http://localhost:8000", "k", "ws://localhost:8000/realtime/v1/websocket?apikey=k&vsn=1.0.0",
         std::nullopt},
        {"anywhere in 127/8", "http://127.3.2.1", "k", "ws://127.3.2.1/realtime/v1/websocket?apikey=k&vsn=1.0.0",
         std::nullopt},
        {"the key is inserted unencoded", "http://127.0.0.1:1", "a b&c",
         "ws://127.0.0.1:1/realtime/v1/websocket?apikey=a b&c&vsn=1.0.0", std::nullopt},
        {"a tab is a valid header character", "http://127.0.0.1:1", "a\tb",
         "ws://127.0.0.1:1/realtime/v1/websocket?apikey=a\tb&vsn=1.0.0", std::nullopt},
        {"plain to a LAN address is refused", "http://192.168.1.5:8000", "k", nullptr,
         RealtimeUrlError::PlainNotLocal},
        {"plain to a name merely starting with localhost is refused", "http://localhost.example.com", "k", nullptr,
         RealtimeUrlError::PlainNotLocal},
        {"plain to 128.0.0.1 is refused", "http://128.0.0.1", "k", nullptr, RealtimeUrlError::PlainNotLocal},
        {"CR LF in the key", "http://127.0.0.1:1", "k\r\nX-Evil: 1", nullptr, RealtimeUrlError::BadKey},
        {"DEL in the key", "http://127.0.0.1:1", "k\x7f", nullptr, RealtimeUrlError::BadKey},
        {"no scheme", "127.0.0.1:1", "k", nullptr, RealtimeUrlError::BadUrl},
        {"no host", "https://", "k", nullptr, RealtimeUrlError::BadUrl},
        {"bad port", "https://host:99999", "k", nullptr, RealtimeUrlError::BadUrl},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row yields either the expected URL or exactly the expected error.
        const auto endpoint = realtime_endpoint(row.base_url, row.key);
        if (row.url == nullptr) {
            ASSERT_FALSE(endpoint.has_value());
            EXPECT_EQ(endpoint.error(), *row.error);
        } else {
            ASSERT_TRUE(endpoint.has_value());
            EXPECT_EQ(endpoint->url, row.url);
        }
    }
}

TEST(RealtimeEndpoint, SplitsHostPortAndTarget) {
    // The port is kept as text. host_header includes an explicit port and leaves out the default
    // 443 that https supplies.
    const auto plain = realtime_endpoint("http://127.0.0.1:54321", "key");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, "54321");
    EXPECT_EQ(plain->host_header, "127.0.0.1:54321");
    EXPECT_EQ(plain->target, "/realtime/v1/websocket?apikey=key&vsn=1.0.0");

    const auto tls = realtime_endpoint("https://abc.example.co", "key");
    ASSERT_TRUE(tls.has_value());
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->host, "abc.example.co");
    EXPECT_EQ(tls->port, "443");
    EXPECT_EQ(tls->host_header, "abc.example.co");
}

TEST(RealtimeMessages, AreCompactWithMembersInByteOrder) {
    const std::string topic = realtime_topic("0190f5a2-7b3c-7def-8a12-3456789abcde");
    EXPECT_EQ(topic, "realtime:vault:0190f5a2-7b3c-7def-8a12-3456789abcde");
    // Members are in byte order at every level and there are no spaces, so whole strings can be
    // compared with received frames. The quote in the token is escaped, and the join always uses
    // ref and join_ref "1".
    EXPECT_EQ(realtime_join_message(topic, "tok\"en"),
              "{\"event\":\"phx_join\",\"join_ref\":\"1\",\"payload\":{\"access_token\":\"tok\\\"en\",\"config\":"
              "{\"broadcast\":{\"ack\":false,\"self\":false},\"postgres_changes\":[],\"presence\":{\"key\":\"\"},"
              "\"private\":true}},\"ref\":\"1\",\"topic\":\"realtime:vault:0190f5a2-7b3c-7def-8a12-3456789abcde\"}");
    // A heartbeat goes to the phoenix topic with an empty payload and no join_ref, and its ref is
    // the number written as text.
    EXPECT_EQ(realtime_heartbeat_message(2), "{\"event\":\"heartbeat\",\"payload\":{},\"ref\":\"2\",\"topic\":\"phoenix\"}");
    EXPECT_EQ(realtime_access_token_message(topic, 12, "new"),
              "{\"event\":\"access_token\",\"join_ref\":\"1\",\"payload\":{\"access_token\":\"new\"},\"ref\":\"12\","
              "\"topic\":\"realtime:vault:0190f5a2-7b3c-7def-8a12-3456789abcde\"}");
}

// The messages that carry the access token leave no copy of it in the blocks they let go; the caller wipes
// the text it gets.
TEST(RealtimeMessages, LeaveNoCopyOfTheTokenBehind) {
    // At over 300 characters, every string holding the token is stored on the heap, where the
    // watch can see freed blocks.
    const std::string token = "access-" + std::string(300, 't') + "-token";
    const std::string topic = realtime_topic("0190f5a2-7b3c-7def-8a12-3456789abcde");
    const test::SecretPieces pieces({token});
    struct Row {
        const char* name;
        std::function<std::string()> message;
    };
    const Row rows[] = {
        {"the join", [&] { return realtime_join_message(topic, token); }},
        {"a new token", [&] { return realtime_access_token_message(topic, 7, token); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t released_with_token = 0;
        bool carries_token = false;
        {
            test::ReleasedPiecesWatch watch(pieces);
            std::string text = row.message();
            // Confirms the message really contains the token, so a zero count below is not true by
            // default.
            carries_token = text.find(token) != std::string::npos;
            wipe_string(text);
            // The count is taken while text is still alive, so it covers only the blocks the
            // message builder released.
            released_with_token = watch.blocks_holding();
        }
        EXPECT_TRUE(carries_token);
        EXPECT_EQ(released_with_token, 0u) << "blocks went back to the heap holding the token";
    }
}

TEST(RealtimeDispatch, DecidesByEventRefAndPayload) {
    using namespace std::string_view_literals;
    struct Row {
        const char* name;
        std::string_view text;
        RealtimeAction action;
    };
    // A reply with the string ref "1" is the join reply: ok means SyncNow, and anything else,
    // including a missing payload or status, means Close. Replies with other refs, a numeric ref
    // or no ref are ignored. A broadcast leads to SyncNow only when its inner event is exactly
    // push. Text that cannot be read closes the connection, while readable JSON that is not an
    // object with a text event is ignored.
    const Row rows[] = {
        {"join accepted", R"({"event":"phx_reply","ref":"1","payload":{"status":"ok"}})", RealtimeAction::SyncNow},
        {"white space around the value", " \n{\"event\":\"phx_reply\",\"ref\":\"1\",\"payload\":{\"status\":\"ok\"}}\t ",
         RealtimeAction::SyncNow},
        {"join refused", R"({"event":"phx_reply","ref":"1","payload":{"status":"error"}})", RealtimeAction::Close},
        {"join reply without status", R"({"event":"phx_reply","ref":"1","payload":{}})", RealtimeAction::Close},
        {"join reply with a non-text status", R"({"event":"phx_reply","ref":"1","payload":{"status":1}})",
         RealtimeAction::Close},
        {"join reply without payload", R"({"event":"phx_reply","ref":"1"})", RealtimeAction::Close},
        {"heartbeat reply, any status", R"({"event":"phx_reply","ref":"2","payload":{"status":"error"}})",
         RealtimeAction::Ignore},
        {"reply with a numeric ref", R"({"event":"phx_reply","ref":1,"payload":{"status":"ok"}})",
         RealtimeAction::Ignore},
        {"reply without ref", R"({"event":"phx_reply","payload":{"status":"ok"}})", RealtimeAction::Ignore},
        {"push broadcast", R"({"event":"broadcast","payload":{"event":"push","payload":{"head":3}}})",
         RealtimeAction::SyncNow},
        {"PUSH in capitals", R"({"event":"broadcast","payload":{"event":"PUSH"}})", RealtimeAction::Ignore},
        {"another broadcast", R"({"event":"broadcast","payload":{"event":"pull"}})", RealtimeAction::Ignore},
        {"broadcast without event", R"({"event":"broadcast","payload":{}})", RealtimeAction::Ignore},
        {"phx_error on any topic", R"({"event":"phx_error","topic":"other"})", RealtimeAction::Close},
        {"phx_close", R"({"event":"phx_close"})", RealtimeAction::Close},
        {"unknown event", R"({"event":"presence_state","payload":{}})", RealtimeAction::Ignore},
        {"event not text", R"({"event":5})", RealtimeAction::Ignore},
        {"no event", R"({"payload":{"status":"ok"}})", RealtimeAction::Ignore},
        {"an array", R"([1,2])", RealtimeAction::Ignore},
        {"a number", "42", RealtimeAction::Ignore},
        {"not JSON", "{event", RealtimeAction::Close},
        {"trailing text", R"({"event":"phx_close"} x)", RealtimeAction::Close},
        // The strict reader: what a lenient one skips or cuts off makes the frame unreadable.
        {"byte-order mark before a push", "\xEF\xBB\xBF{\"event\":\"broadcast\",\"payload\":{\"event\":\"push\"}}",
         RealtimeAction::Close},
        {"NUL byte after a push", "{\"event\":\"broadcast\",\"payload\":{\"event\":\"push\"}}\0x"sv,
         RealtimeAction::Close},
        {"member named twice", R"({"event":"broadcast","payload":{"event":"pull","event":"push"}})",
         RealtimeAction::Close},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row's text maps to exactly the action listed beside it.
        EXPECT_EQ(realtime_dispatch(row.text), row.action);
    }
}

}  // namespace
}  // namespace brenlow
