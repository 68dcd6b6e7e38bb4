/*
 * Tests how the worker's backend settings come from an environment lookup, and how a saved session
 * is restored at worker start. The first three tests feed `read_backend_config` maps through
 * `env_of` and check the base URL, the publishable key and the `https_only` flag, then check the
 * form of the built-in values. The `SessionRestore` fixture writes session.bin into a temporary
 * directory and installs a fake device-key provider before each start. `start_worker` then starts
 * a real worker thread and polls its control block for the backend client. `TearDown` resets the
 * provider and its cache so no later test sees this key.
 */
#include "worker/backend_config.hpp"
#include "worker/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "core/device_key.hpp"
#include "core/session_file.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// A name missing from the map reads as unset (nullopt), so an empty map acts like an empty
// environment. The map is moved into the lambda, so the lookup stays valid after the caller's map
// is gone.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(BackendConfig, UrlKeyAndThePlainHttpRule) {
    struct Row {
        const char* name;
        std::optional<std::string> url;
        std::string expected_url;
        bool https_only;
    };
    // The two fallback rows take their expected flag from `plain_http_allowed(built_in)` rather
    // than a fixed value, so the table holds whatever the built-in URL is.
    const std::string built_in(built_in_backend_url());
    const Row rows[] = {
        {"one trailing slash", "http://localhost:54321/", "http://localhost:54321", false},
        {"two trailing slashes", "http://localhost:54321//", "http://localhost:54321", false},
        {"three trailing slashes", "https://x.example.org///", "https://x.example.org", true},
        {"only slashes", "///", "", true},
        {"empty", "", "", true},
        {"loopback address with a port and a path", "http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base", false},
        {"exactly the prefix", "http://127.0.0.1", "http://127.0.0.1", false},
        {"another loopback address after the prefix", "http://127.0.0.10:1", "http://127.0.0.10:1", false},
        {"localhost without a port", "http://localhost", "http://localhost", false},
        {"host in capitals", "http://LOCALHOST:54321", "http://LOCALHOST:54321", true},
        {"longer host name", "http://localhost.example.net", "http://localhost.example.net", true},
        {"longer host after the address", "http://127.0.0.1.example.net", "http://127.0.0.1.example.net", true},
        {"user name before another host", "http://127.0.0.1@example.net", "http://127.0.0.1@example.net", true},
        {"localhost then a user name", "http://localhost:1@example.net/", "http://localhost:1@example.net", true},
        {"a LAN address", "http://192.168.0.2:54321", "http://192.168.0.2:54321", true},
        {"loopback not matching the prefix", "http://127.0.0.2:54321", "http://127.0.0.2:54321", true},
        {"too short for the prefix", "http://localhos", "http://localhos", true},
        {"port that is no number", "http://localhost:x", "http://localhost:x", true},
        {"not valid UTF-8: the built-in URL", std::string("http://\xff\xfe"), built_in, !plain_http_allowed(built_in)},
        {"unset: the built-in URL", std::nullopt, built_in, !plain_http_allowed(built_in)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> env;
        // An unset row leaves the variable out entirely, while "" sets it to empty. The table
        // expects an empty value to give an empty base URL, not the built-in one.
        if (row.url) env["BRENLOW_SUPABASE_URL"] = *row.url;
        BackendConfig config = read_backend_config(env_of(env));
        EXPECT_EQ(config.base_url, row.expected_url);
        EXPECT_EQ(config.https_only, row.https_only);
    }
}

// The key is kept byte for byte, even when it is empty or has spaces. Only invalid UTF-8 (a lone
// "\xc3") or an unset variable falls back to the built-in key.
TEST(BackendConfig, PublishableKeyIsUsedAsRead) {
    EXPECT_EQ(read_backend_config(env_of({{"BRENLOW_SUPABASE_ANON_KEY", ""}})).publishable_key, "");
    EXPECT_EQ(read_backend_config(env_of({{"BRENLOW_SUPABASE_ANON_KEY", " k "}})).publishable_key, " k ");
    EXPECT_EQ(read_backend_config(env_of({{"BRENLOW_SUPABASE_ANON_KEY", "\xc3"}})).publishable_key,
              built_in_publishable_key());
    EXPECT_EQ(read_backend_config(env_of({})).publishable_key, built_in_publishable_key());
}

TEST(BackendConfig, BuiltInValuesHaveTheBackendsForm) {
    // A publishable key: the vendor's 15-character prefix and 31 more characters.
    EXPECT_EQ(built_in_publishable_key().size(), 46u);
    EXPECT_TRUE(built_in_publishable_key().starts_with("sb_publishable_"));
    EXPECT_FALSE(built_in_backend_url().empty());
    EXPECT_NE(built_in_backend_url().back(), '/');
    // Unless a build names its backend, requests go to this computer, never to somebody's host by chance.
    const std::string_view url = built_in_backend_url();
    // The built-in URL must be https, or else a URL that the plain-http rule itself accepts.
    EXPECT_TRUE(url.starts_with("https://") || plain_http_allowed(url)) << url;
}

// session.bin is read at start only with a device key that already exists; every other case starts
// signed out, leaves the file alone and creates no key.
class SessionRestore : public ::testing::Test {
protected:
    // The directory name carries the pid and the test name, so parallel test processes do not
    // share files.
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        key_bytes_.fill(0x5a);
    }
    // The provider is replaced by an empty one and the key cache is cleared, so a later test
    // starts with neither this provider nor its cached key.
    void TearDown() override {
        set_device_key_provider({});
        clear_device_key_cache();
        std::filesystem::remove_all(dir_);
    }

    Key32 key() const { return Key32(std::span<const std::uint8_t, 32>(key_bytes_)); }

    // `trunc` makes each row replace the previous row's file instead of appending to it.
    void write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir_ / "session.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Returns the whole file, so a row can check that the worker left the bytes unchanged.
    std::vector<std::uint8_t> read() const {
        std::ifstream in(dir_ / "session.bin", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the worker start with the program's own session loader and hook, and returns the session the
    // backend client was built with.
    std::optional<Session> start_worker() {
        WorkerStartOptions options;
        options.env = env_of({{"BRENLOW_SUPABASE_URL", "http://127.0.0.1:9"}});
        options.data_dir = [this] { return dir_; };
        options.timing = WorkerTiming{1h, 1h, 400ms};
        auto [sender, receiver] = make_command_channel();
        auto worker = WorkerThread::start(
            WorkerArgs{make_shared_state(Settings{}), sender, {}, std::move(receiver), std::move(options)});
        EXPECT_TRUE(worker);
        std::shared_ptr<BackendClient> backend;
        // Polls up to 500 times with 10 ms sleeps, about 5 s in all, reading `backend` under the
        // control mutex because the worker thread sets it.
        for (int i = 0; i < 500 && !backend; ++i) {
            {
                std::lock_guard lock(worker->control()->mutex);
                backend = worker->control()->backend;
            }
            if (!backend) std::this_thread::sleep_for(10ms);
        }
        if (!backend) {
            ADD_FAILURE() << "the worker did not build its backend client";
            return std::nullopt;
        }
        // `worker` is local, so the worker thread object is destroyed once this returns, after the
        // session has been taken.
        return backend->session();
    }

    const Session session_{SecretString(std::string("access")), SecretString(std::string("refresh")), 1234,
                           "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "a@x.org"};
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("brenlow-restore-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::array<std::uint8_t, 32> key_bytes_{};
};

// A session comes back only for the intact file with a key present. Only a file that parses (the
// valid one, or the "no device key" row) makes the worker ask the keyring, and then exactly once
// with create=false. A missing, 43-byte or wrong-magic file never reaches the keyring.
TEST_F(SessionRestore, OnlyAReadableFileWithAnExistingDeviceKeyGivesASession) {
    auto sealed = seal_session_file(session_, key());
    ASSERT_TRUE(sealed);
    std::vector<std::uint8_t> wrong_magic = *sealed;
    wrong_magic[0] = 'X';
    struct Row {
        const char* name;
        std::optional<std::vector<std::uint8_t>> file;
        bool keyring_has_key;
        bool restored;
        bool key_asked;
    };
    const Row rows[] = {
        {"valid file and key", *sealed, true, true, true},
        {"no file", std::nullopt, true, false, false},
        {"43 bytes", std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 43), true, false, false},
        {"other magic", wrong_magic, true, false, false},
        {"no device key", *sealed, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without a file, so the "no file" row truly has none.
        std::filesystem::remove(dir_ / "session.bin");
        if (row.file) write(*row.file);
        // Without clearing, a key cached by the previous row would answer the lookup and `asked`
        // would stay empty.
        clear_device_key_cache();
        std::vector<bool> asked;  // the create flag of every keyring lookup
        set_device_key_provider([&](bool create) -> std::optional<Key32> {
            asked.push_back(create);
            if (!row.keyring_has_key) return std::nullopt;
            return key();
        });
        auto restored = start_worker();
        EXPECT_EQ(restored.has_value(), row.restored);
        if (restored) {
            EXPECT_EQ(*restored, session_);
        }
        // `{false}` means one lookup that may not create a key; `{}` means no lookup at all.
        EXPECT_EQ(asked, row.key_asked ? std::vector<bool>{false} : std::vector<bool>{});
        if (row.file) {
            EXPECT_EQ(read(), *row.file);  // never written at start
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir_ / "session.bin"));
        }
    }
}

}  // namespace
}  // namespace brenlow
