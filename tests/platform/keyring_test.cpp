/*
 * Tests the Secret Service lookup behind the device key. keyring_device_key runs against a fake
 * service on a private bus, and each test checks the fake's State reply: a JSON record of the
 * calls it received and the items it holds. Further tests cover deadlines on buses that never
 * answer or are absent, the cache behind device_key, and a real gnome-keyring-daemon reached from
 * two helper processes. Each FakeKeyring gets a fresh bus and a fake configured by JSON, so tests
 * share no items. Secrets are given as lowercase hex so they compare directly with hex_of of the
 * returned key.
 */
#include "platform/linux/keyring.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/device_key.hpp"
#include "platform/bus_fixture.hpp"

namespace brenlow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The attributes the tests give items; the CreateItem check shows the code stores this same pair.
const json device_attributes = {{"application", "app.brenlow.Brenlow"}, {"kind", "device-key"}};

// Two lowercase digits per byte, high nibble first: 0xab gives "ab".
std::string hex_of(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// repeated_hex("11", 16) is the 32-character hex of sixteen bytes each 0x11.
std::string repeated_hex(const char* byte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += byte;
    return out;
}

// The fake's record of calls and items.
json fake_state(const test::PrivateBus& bus) {
    GVariant* reply = test::call_on_bus(bus.address(), "org.freedesktop.secrets", "/test", "org.brenlow.Test", "State",
                                        nullptr, G_VARIANT_TYPE("(s)"));
    // A missing reply gives an empty object instead of a parse of nothing.
    if (reply == nullptr) return json::object();
    const gchar* text = nullptr;
    // "&s" borrows the string inside the variant, so the parse must happen before the unref below.
    g_variant_get(reply, "(&s)", &text);
    json state = json::parse(text);
    g_variant_unref(reply);
    return state;
}

std::vector<std::string> calls_starting(const json& state, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& call : state["calls"]) {
        const std::string text = call.get<std::string>();
        // rfind(prefix, 0) matches only at position 0; a recorded call begins with its method
        // name.
        if (text.rfind(prefix, 0) == 0) out.push_back(text);
    }
    return out;
}

// bus is declared before service, so it is built first, and the service's initializer can use it.
struct FakeKeyring {
    explicit FakeKeyring(json config) : service(bus, "fake_secret_service.py", {config.dump()}) {}
    // The ten-second open deadline leaves room for a slow fake without letting a stuck test run
    // forever.
    [[nodiscard]] KeyringOptions options() const { return {.bus_address = bus.address(), .open_deadline = 10s}; }
    test::PrivateBus bus;
    test::FakeService service;
};

// A sixteen-byte secret is not taken as a key. Without create there is no key and no CreateItem.
// With create there is one CreateItem with replace=True, and it leaves a single item holding the
// new key's hex.
TEST(Keyring, SixteenByteItemGivesNoKeyWithoutCreateAndIsReplacedWithCreate) {
    FakeKeyring keyring(json{{"items", {{{"attributes", device_attributes}, {"secret", repeated_hex("11", 16)}}}}});
    ASSERT_TRUE(keyring.service.ready());

    EXPECT_FALSE(keyring_device_key(false, keyring.options()).has_value());
    EXPECT_TRUE(calls_starting(fake_state(keyring.bus), "CreateItem").empty());

    const std::optional<Key32> created = keyring_device_key(true, keyring.options());
    ASSERT_TRUE(created.has_value());
    const json state = fake_state(keyring.bus);
    const auto creations = calls_starting(state, "CreateItem");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0],
              "CreateItem replace=True label=Brenlow: chave deste dispositivo attributes="
              "{\"application\": \"app.brenlow.Brenlow\", \"kind\": \"device-key\"} "
              "content_type=application/octet-stream");
    ASSERT_EQ(state["items"].size(), 1u);  // replaced, not duplicated
    EXPECT_EQ(state["items"][0]["secret"], hex_of(created->span()));

    // A later lookup finds the new 32-byte secret.
    const std::optional<Key32> again = keyring_device_key(false, keyring.options());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *created);
}

// With two matching items the first supplies the key, and no GetSecret mentions /i2, the path
// checked for the second item.
TEST(Keyring, FirstOfTwoItemsIsUsedAndTheOtherNeverRead) {
    FakeKeyring keyring(json{{"items",
                          {{{"attributes", device_attributes}, {"secret", repeated_hex("aa", 32)}, {"label", "outro"}},
                           {{"attributes", device_attributes}, {"secret", repeated_hex("bb", 32)}}}}});
    ASSERT_TRUE(keyring.service.ready());
    const std::optional<Key32> key = keyring_device_key(false, keyring.options());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex_of(key->span()), repeated_hex("aa", 32));
    const json state = fake_state(keyring.bus);
    const auto reads = calls_starting(state, "GetSecret");
    for (const auto& read : reads) EXPECT_EQ(read.find("/i2"), std::string::npos) << read;
    // The loop above proves nothing unless at least one read was logged.
    EXPECT_FALSE(reads.empty());
}

// The first item's read fails and the second supplies the key; with create set, nothing is
// created, because a good item was found.
TEST(Keyring, FailedReadIsSkippedForALaterGoodItem) {
    FakeKeyring keyring(json{{"items",
                          {{{"attributes", device_attributes}, {"secret", repeated_hex("cc", 32)}, {"read_fails", true}},
                           {{"attributes", device_attributes}, {"secret", repeated_hex("dd", 32)}}}}});
    ASSERT_TRUE(keyring.service.ready());
    const std::optional<Key32> key = keyring_device_key(true, keyring.options());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex_of(key->span()), repeated_hex("dd", 32));
    EXPECT_TRUE(calls_starting(fake_state(keyring.bus), "CreateItem").empty());
}

// The fake raises an unlock prompt that is then dismissed, and the item's read fails. The search
// still runs, both prompts are shown and one read is tried, and no key comes back.
TEST(Keyring, DismissedUnlockPromptStillSearchesAndSkipsTheLockedItem) {
    FakeKeyring keyring(json{{"unlock_prompt", true},
                             {"items", {{{"attributes", device_attributes}, {"secret", repeated_hex("ee", 32)},
                                         {"read_fails", true}}}}});
    ASSERT_TRUE(keyring.service.ready());
    EXPECT_FALSE(keyring_device_key(false, keyring.options()).has_value());
    const json state = fake_state(keyring.bus);
    EXPECT_EQ(calls_starting(state, "Prompt").size(), 2u);  // the collection's and the item's
    EXPECT_EQ(calls_starting(state, "GetSecret").size(), 1u);
}

// The creation needs a prompt the fake never completes by itself, so the forger thread decides how
// the prompt ends.
TEST(Keyring, APromptCompletedByAnotherConnectionIsNotTaken) {
    FakeKeyring keyring(json{{"create_prompt", true}, {"prompt_unanswered", true}});
    ASSERT_TRUE(keyring.service.ready());
    // Another process on the bus, once the program waits on the creation's prompt: it claims that an item
    // was stored, then the person dismisses the real prompt.
    std::thread forger([&] {
        // Polls every 20 ms up to 500 times, about ten seconds, until the program has reached the
        // prompt.
        for (int i = 0; i < 500 && calls_starting(fake_state(keyring.bus), "Prompt").empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            keyring.bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Without a connection the forger still dismisses the prompt, so the lookup on the main
        // thread can end.
        if (connection == nullptr) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            GVariant* dismissed = test::call_on_bus(keyring.bus.address(), "org.freedesktop.secrets", "/test",
                                                    "org.brenlow.Test", "Dismiss");
            if (dismissed != nullptr) g_variant_unref(dismissed);
            return;
        }
        // Keeps a closing connection from ending the test process.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // A Completed signal on the prompt's path, not dismissed and naming a forged item, sent by
        // a connection other than the service's.
        EXPECT_TRUE(g_dbus_connection_emit_signal(
            connection, nullptr, "/org/freedesktop/secrets/prompt/p1", "org.freedesktop.Secret.Prompt", "Completed",
            g_variant_new("(bv)", FALSE, g_variant_new_object_path("/org/freedesktop/secrets/collection/login/forged")),
            nullptr));
        // Sent after the forgery on the same connection: the bus hands the dismissal on after it.
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/test", "org.brenlow.Test",
                                                      "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        EXPECT_NE(reply, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    });
    // Runs on the main thread while the forger acts; joining afterwards keeps the fake's record
    // complete before the checks.
    const std::optional<Key32> key = keyring_device_key(true, keyring.options());
    forger.join();
    EXPECT_FALSE(key.has_value()) << "a key the keyring never stored";
    EXPECT_EQ(calls_starting(fake_state(keyring.bus), "CreateItem").size(), 1u);
}

// A failed SearchItems gives no key and creates nothing, even with create set, so a search error
// is never taken to mean that no item exists.
TEST(Keyring, FailedSearchGivesNoKeyAndCreatesNothing) {
    FakeKeyring keyring(json{{"search_fails", true}});
    ASSERT_TRUE(keyring.service.ready());
    EXPECT_FALSE(keyring_device_key(true, keyring.options()).has_value());
    const json state = fake_state(keyring.bus);
    EXPECT_FALSE(calls_starting(state, "SearchItems").empty());
    EXPECT_TRUE(calls_starting(state, "CreateItem").empty());
    EXPECT_TRUE(state["items"].empty());
}

// With no default alias a collection is created first. The order check pins the whole sequence
// from OpenSession to CreateItem.
TEST(Keyring, UnsetDefaultAliasGetsACollectionAndTheRequestsComeInOrder) {
    FakeKeyring keyring(json{{"alias_set", false}});
    ASSERT_TRUE(keyring.service.ready());
    ASSERT_TRUE(keyring_device_key(true, keyring.options()).has_value());
    std::vector<std::string> order;
    const json state = fake_state(keyring.bus);
    for (const auto& call : state["calls"]) {
        const std::string text = call.get<std::string>();
        // The text before the first space is the method name.
        order.push_back(text.substr(0, text.find(' ')));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"OpenSession", "ReadAlias", "CreateCollection", "Unlock", "SearchItems",
                                               "CreateItem"}))
        << state.dump();
}

// With no service directories the bus cannot start a secrets service, so the lookup must fail at
// once instead of waiting out a deadline.
TEST(Keyring, NoServiceOnTheBusGivesNoKeyAtOnce) {
    test::PrivateBus bus;  // no service directories: nothing can start on demand
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyring_device_key(true, {.bus_address = bus.address()}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The socket accepts connections into its backlog but never answers, so the D-Bus handshake stalls
// and only the 300 ms open deadline can end it.
TEST(Keyring, BusThatNeverAnswersEndsAtTheDeadline) {
    test::TempDir dir;
    const std::string socket_path = (dir.path() / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts an over-long path to the size of sun_path rather than writing past it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the queue; nobody ever answers
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyring_device_key(true, {.bus_address = "unix:path=" + socket_path, .open_deadline = 300ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ::close(listener);
}

TEST(Keyring, NoBusAtAllGivesNoKey) {
    // Nothing listens at that path, so the connection fails.
    EXPECT_FALSE(keyring_device_key(true, {.bus_address = "unix:path=/nonexistent/bus"}).has_value());
}

// The fake hangs while opening. A time of at least 300 ms shows the deadline was waited for, and
// under 5 s shows it ended the wait.
TEST(Keyring, OpeningThatHangsEndsAtTheDeadline) {
    FakeKeyring keyring(json{{"hang_open", true}});
    ASSERT_TRUE(keyring.service.ready());
    KeyringOptions options = keyring.options();
    options.open_deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyring_device_key(true, options).has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

// Clears the cache before and after each test and removes the installed provider, so no key or
// provider crosses into another test.
class KeyringProvider : public ::testing::Test {
protected:
    void SetUp() override { clear_device_key_cache(); }
    void TearDown() override {
        set_device_key_provider({});
        clear_device_key_cache();
    }
};

// The second call returns the created key while the fake's call count stays the same, so it came
// from the cache.
TEST_F(KeyringProvider, CachedKeyAnswersWithoutBusTraffic) {
    FakeKeyring keyring(json::object());
    ASSERT_TRUE(keyring.service.ready());
    install_keyring_device_key_provider(keyring.options());
    const std::optional<Key32> created = device_key(true);
    ASSERT_TRUE(created.has_value());
    const std::size_t calls_before = fake_state(keyring.bus)["calls"].size();

    const std::optional<Key32> cached = device_key(false);
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(*cached == *created);
    EXPECT_EQ(fake_state(keyring.bus)["calls"].size(), calls_before);
}

// A failed lookup is not cached: once a service starts on the same bus, the next call finds it and
// returns a key.
TEST_F(KeyringProvider, MissingServiceIsAskedAgainAtTheNextCall) {
    test::PrivateBus bus;
    install_keyring_device_key_provider({.bus_address = bus.address()});
    EXPECT_FALSE(device_key(true).has_value());
    test::FakeService service(bus, "fake_secret_service.py", {"{}"});
    ASSERT_TRUE(service.ready());
    EXPECT_TRUE(device_key(true).has_value());
}

// A real gnome-keyring-daemon on a private bus, unlocked with a test password; each lookup runs in a
// process of its own, as two starts of the program would.
TEST(KeyringReal, KeyCreatedOnceIsFoundAgainByASecondProcess) {
    test::RealKeyring keyring;
    ASSERT_TRUE(keyring.ready());

    // Each lookup is a separate helper process running "device-key" with the real keyring's
    // environment and returns its output and exit status.
    auto lookup = [&](const char* create) {
        test::ChildProcess helper({test::helper_program(), "device-key", create}, keyring.env());
        return helper.finish();
    };
    const auto [none_yet, status0] = lookup("0");
    EXPECT_EQ(none_yet, "none\n");
    const auto [first, status1] = lookup("1");
    // 65 characters: 64 hex digits for the 32 key bytes plus the newline.
    ASSERT_EQ(first.size(), 65u) << first;
    const auto [second, status2] = lookup("0");
    // A later process without create prints the same key, so the key was stored and found again.
    EXPECT_EQ(second, first);
    EXPECT_EQ(status2, 0);
}

}  // namespace
}  // namespace brenlow
