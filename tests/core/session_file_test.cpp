/*
 * Tests the encrypted session file. save_session_in seals the session's JSON under a device key
 * and writes session.bin as a 4-byte magic, a 24-byte nonce and the ciphertext with its 16-byte
 * tag; load_session_from reverses this and gives none for anything unusable. The fixture replaces
 * the device key provider so each test picks the key, or none, and counts requests with and
 * without creation. Files that fail cheap checks must be refused before the key is requested, and
 * no failed load may change or delete the file.
 */
#include "core/session_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/device_key.hpp"
#include "core/temp_dir.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::ScratchDir;
using testing::key_of;
using testing::read_file;
using testing::write_file;

// Builds a session whose refresh token holds quotes, so the JSON writer's escaping shows in the
// expected text.
Session sample_session(std::string access = "access.token.1") {
    Session s;
    s.access_token = SecretString(std::move(access));
    s.refresh_token = SecretString("refresh-\"token\"");
    s.expires_at = 1767225600;
    s.user_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.email = "pessoa@example.com";
    return s;
}

// Installs a provider that hands out `key` (or none) and counts the calls with and without creation.
class SessionFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the cache first makes sure no key left by an earlier test answers instead of
        // this provider.
        clear_device_key_cache();
        use_key(0x11);
    }
    void TearDown() override {
        // An empty provider and a cleared cache keep later tests from reaching this fixture's
        // lambda after it is gone.
        set_device_key_provider({});
        clear_device_key_cache();
    }
    void use_key(std::optional<std::uint8_t> fill) {
        clear_device_key_cache();
        // create tells whether the caller allows a new key to be made; a fill of none makes the
        // provider report that no key exists.
        set_device_key_provider([this, fill](bool create) -> std::optional<Key32> {
            ++(create ? creating_calls : plain_calls);
            if (!fill) return std::nullopt;
            return key_of(*fill);
        });
    }
    std::atomic<int> creating_calls{0};
    std::atomic<int> plain_calls{0};
    ScratchDir dir;
};

TEST_F(SessionFileTest, SavedSessionLoadsBackEqualAndIsTheJsonPlus44Bytes) {
    const Session session = sample_session();
    save_session_in(dir.path(), &session);
    // Saving asks for the key once, allowing creation.
    EXPECT_EQ(creating_calls.load(), 1);
    const std::string file = read_file(dir / "session.bin");
    const auto json = session_to_json(session).value();
    EXPECT_EQ(json.view(),
              R"({"access_token":"access.token.1","refresh_token":"refresh-\"token\"","expires_at":1767225600,)"
              R"("user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"pessoa@example.com"})");
    // The ciphertext is exactly as long as the JSON, so the file size pins down the framing.
    EXPECT_EQ(file.size(), json.size() + 44);
    EXPECT_EQ(file.substr(0, 4), "BRS1");
    // Without clearing, the key cached by the save would answer and plain_calls would stay at 0.
    clear_device_key_cache();
    auto loaded = load_session_from(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, session);
    EXPECT_EQ(plain_calls.load(), 1);  // loading never asks to create a key
}

TEST_F(SessionFileTest, TwoSavesOfOneSessionDifferInNonceAndCiphertext) {
    const Session session = sample_session();
    save_session_in(dir.path(), &session);
    const std::string first = read_file(dir / "session.bin");
    save_session_in(dir.path(), &session);
    const std::string second = read_file(dir / "session.bin");
    ASSERT_EQ(first.size(), second.size());
    // Bytes 4 to 27 are the nonce and the rest is ciphertext; both differ because every save draws
    // a new nonce.
    EXPECT_NE(first.substr(4, 24), second.substr(4, 24));
    EXPECT_NE(first.substr(28), second.substr(28));
}

TEST_F(SessionFileTest, WithoutDeviceKeyNothingIsWrittenAndNothingLoads) {
    const Session older = sample_session("older");
    save_session_in(dir.path(), &older);
    const std::string before = read_file(dir / "session.bin");
    // With no device key, saving leaves the older file as it is instead of writing or deleting it,
    // and loading gives none without removing it.
    use_key(std::nullopt);
    const Session newer = sample_session("newer");
    save_session_in(dir.path(), &newer);
    EXPECT_EQ(read_file(dir / "session.bin"), before);
    EXPECT_FALSE(load_session_from(dir.path()).has_value());
    EXPECT_EQ(read_file(dir / "session.bin"), before);
}

TEST_F(SessionFileTest, UnusableFilesGiveNoneAndStayOnDisk) {
    const Session session = sample_session();
    save_session_in(dir.path(), &session);
    const std::string good = read_file(dir / "session.bin");
    std::string flipped_last = good;
    flipped_last.back() = static_cast<char>(flipped_last.back() ^ 0x01);
    std::string flipped_nonce = good;
    // Byte 10 falls inside the nonce.
    flipped_nonce[10] = static_cast<char>(flipped_nonce[10] ^ 0x80);
    struct Case {
        const char* name;
        std::string bytes;
        bool asks_for_key;
    };
    // The first three fail before decryption and never ask for the key: 43 bytes is one short of
    // the 44-byte minimum, and a different magic is refused outright. The others pass those checks
    // and fail authentication, so a key is requested.
    const Case cases[] = {
        {"43 bytes", good.substr(0, 43), false},
        {"empty", "", false},
        {"another magic", "BRS2" + good.substr(4), false},
        {"last byte changed", flipped_last, true},
        {"nonce changed", flipped_nonce, true},
        {"44 bytes of nothing sealed", "BRS1" + std::string(40, '\0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "session.bin", c.bytes);
        clear_device_key_cache();  // so that asking for the key reaches the provider
        plain_calls = 0;
        EXPECT_FALSE(load_session_from(dir.path()).has_value());
        EXPECT_EQ(plain_calls.load() > 0, c.asks_for_key);
        EXPECT_EQ(read_file(dir / "session.bin"), c.bytes);
    }
    // Sealed under another computer's key.
    write_file(dir / "session.bin", good);
    use_key(0x22);
    EXPECT_FALSE(load_session_from(dir.path()).has_value());
    EXPECT_EQ(read_file(dir / "session.bin"), good);
    // A directory in place of the file.
    std::filesystem::remove(dir / "session.bin");
    std::filesystem::create_directory(dir / "session.bin");
    EXPECT_FALSE(load_session_from(dir.path()).has_value());
}

// A session file that is not what it seems gives none without waiting, and without asking for the key.
TEST_F(SessionFileTest, ALinkAPipeOrAnOversizedFileGivesNone) {
    const Session session = sample_session();
    ScratchDir elsewhere;
    // The good file lives in a separate directory so the link case can point at it.
    save_session_in(elsewhere.path(), &session);
    // The file behind the link really loads, so refusing the link is about the link itself.
    ASSERT_TRUE(load_session_from(elsewhere.path()).has_value());
    const std::string good = read_file(elsewhere / "session.bin");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, std::optional<test::NamedPipe>&)> make;
    };
    // Appending kMaxSessionFileBytes bytes to a valid file puts the oversized case past the limit,
    // however the limit is compared.
    const Case cases[] = {
        {"link to a good file",
         [&](const std::filesystem::path& file, auto&) { std::filesystem::create_symlink(elsewhere / "session.bin", file); }},
        {"named pipe", [](const std::filesystem::path& file, auto& pipe) { pipe.emplace(file); }},
        {"oversized",
         [&](const std::filesystem::path& file, auto&) { write_file(file, good + std::string(kMaxSessionFileBytes, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir here;
        // Holds the named pipe for the case that makes one, keeping it alive until the load has
        // run.
        std::optional<test::NamedPipe> pipe;
        c.make(here / "session.bin", pipe);
        clear_device_key_cache();
        plain_calls = 0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(load_session_from(here.path()).has_value());
        // Opening a pipe with no writer could block; the load must return quickly instead.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(plain_calls.load(), 0);
        // symlink_status looks at the path itself rather than at a link's target, proving the
        // entry is left in place.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(here / "session.bin")));
    }
}

TEST_F(SessionFileTest, SavingNoneDeletesTheFileAndIgnoresAMissingOne) {
    save_session_in(dir.path(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "session.bin"));
    const Session session = sample_session();
    save_session_in(dir.path(), &session);
    ASSERT_TRUE(std::filesystem::exists(dir / "session.bin"));
    save_session_in(dir.path(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "session.bin"));
    // Only the one real save asked to create a key; neither deletion did.
    EXPECT_EQ(creating_calls.load(), 1);
}

TEST_F(SessionFileTest, FailedWriteKeepsThePreviousFile) {
    const Session older = sample_session("older");
    save_session_in(dir.path(), &older);
    const std::string before = read_file(dir / "session.bin");
    // With writes to session.bin blocked, the save must fail without touching the previous file.
    testing::block_writes_of(dir / "session.bin");
    const Session newer = sample_session("newer");
    save_session_in(dir.path(), &newer);
    EXPECT_EQ(read_file(dir / "session.bin"), before);
}

TEST(SessionJson, ReaderRulesForTheFiveMembers) {
    struct Case {
        const char* name;
        std::string_view text;
        bool loads;
    };
    // user_id may be written in capitals without hyphens and is read back in the lower-case
    // hyphenated form, as checked below; expires_at may be negative. The array form takes the five
    // values in the order access_token, refresh_token, expires_at, user_id, email, and must have
    // exactly five.
    const Case cases[] = {
        {"another member order", R"({"email":"e","user_id":"0F8FAD5BD9CB469FA16570867728950E","expires_at":-5,"refresh_token":"r","access_token":"a"})", true},
        {"an extra member of any value", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"e","x":[{}]})", true},
        {"an array of the five values", R"(["a","r",1,"0f8fad5b-d9cb-469f-a165-70867728950e","e"])", true},
        {"white space after", "[\"a\",\"r\",1,\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"e\"]\n ", true},
        {"no email", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
        {"a member named twice", R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"e"})", false},
        {"expires_at as a float", R"({"access_token":"a","refresh_token":"r","expires_at":1.0,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"e"})", false},
        {"expires_at beyond 64 bits", R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"e"})", false},
        {"user_id not a UUID", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"me","email":"e"})", false},
        {"a token that is not a string", R"({"access_token":1,"refresh_token":"r","expires_at":1,"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"e"})", false},
        {"an array of four", R"(["a","r",1,"0f8fad5b-d9cb-469f-a165-70867728950e"])", false},
        {"trailing text", R"(["a","r",1,"0f8fad5b-d9cb-469f-a165-70867728950e","e"]x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = parse_session_json(c.text);
        EXPECT_EQ(session.has_value(), c.loads);
        if (session) {
            EXPECT_EQ(session->user_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
        }
    }
}

TEST_F(SessionFileTest, ConcurrentSavesLeaveOneWholeSession) {
    std::vector<Session> sessions;
    // Each session's access token has a different length, so the encrypted files differ in size
    // and a file mixing two writes would fail to load.
    for (int i = 0; i < 8; ++i) sessions.push_back(sample_session("token-" + std::to_string(i) + std::string(i * 50, 'x')));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) save_session_in(dir.path(), &sessions[i]);
        });
    }
    for (auto& t : threads) t.join();
    auto loaded = load_session_from(dir.path());
    ASSERT_TRUE(loaded.has_value());
    // The survivor must be one of the eight whole sessions.
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), *loaded), sessions.end());
    EXPECT_FALSE(std::filesystem::exists(dir / "session.tmp"));
}

}  // namespace
}  // namespace brenlow
