#pragma once
// A "computer" for the account tests: a data directory, a shared state and a running worker pointed at the
// local backend, with a session hook that keeps a session.bin stand-in, and checks of logged requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/start.hpp"
#include "core/files.hpp"
#include "core/vault.hpp"
#include "core/vault_store.hpp"
#include "support/local_backend.hpp"

namespace brenlow::test {

using namespace std::chrono_literals;

// Argon2id at its lowest accepted cost: fast enough for many vaults per test.
inline constexpr KdfCost kTestKdf{1, kKdfMemlimitMin};

inline Session session_of(const BackendAccount& account) {
    return Session{SecretString(account.access_token), SecretString(account.refresh_token), account.expires_at,
                   account.user_id, account.email};
}

struct ComputerOptions {
    std::optional<Session> session;       // restored at start
    KdfCost kdf = kTestKdf;
    HttpClientOptions api_client;         // user_agent empty: the program's
    std::function<void(WorkerHooks&)> hooks;  // extra hooks
};

class Computer {
public:
    explicit Computer(const std::string& name, ComputerOptions options = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("brenlow-" + name + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        Settings settings;
        settings.auto_update = false;
        state_ = make_shared_state(settings);
        start(std::move(options));
    }
    ~Computer() {
        worker_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Starts (or restarts) the worker with these options.
    void start(ComputerOptions options) {
        worker_.reset();
        auto& backend = LocalBackend::shared();
        WorkerStartOptions start;
        start.env = [url = backend.base_url(), key = backend.apikey()](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "BRENLOW_SUPABASE_URL") return url;
            if (std::string_view(name) == "BRENLOW_SUPABASE_ANON_KEY") return key;
            return std::nullopt;
        };
        start.data_dir = [dir = dir_] { return dir; };
        auto restored = std::make_shared<std::optional<Session>>(std::move(options.session));
        start.load_session = [restored](const std::filesystem::path&) {
            return *restored ? std::optional<Session>((*restored)->clone()) : std::nullopt;
        };
        start.save_session = [file = session_file()](const Session* session) {
            std::error_code ignored;
            if (!session) {
                std::filesystem::remove(file, ignored);
                return;
            }
            std::ofstream(file) << session->user_id;
        };
        start.timing = WorkerTiming{1h, 1h, 400ms};
        start.vault_kdf = options.kdf;
        start.api_client = options.api_client;
        start.hooks.check_for_update = [this](Worker&, bool) -> boost::asio::awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                ++drains_;
            }
            changed_.notify_all();
            co_return;
        };
        if (options.hooks) options.hooks(start.hooks);
        auto [tx, rx] = make_command_channel();
        sender_ = tx;
        auto started = WorkerThread::start(WorkerArgs{state_, tx, {}, std::move(rx), std::move(start)});
        if (!started) throw std::runtime_error(started.error());
        worker_.emplace(std::move(*started));
    }

    // Sends the command and waits until the worker has carried it out.
    void run(Command command) {
        sender_.send(std::move(command));
        drain();
    }
    // Waits until every command sent so far has been carried out.
    void drain() {
        std::unique_lock lock(mutex_);
        const int target = drains_ + 1;
        lock.unlock();
        sender_.send(Command::CheckUpdate{true});
        lock.lock();
        if (!changed_.wait_for(lock, 60s, [&] { return drains_ >= target; }))
            throw std::runtime_error("the worker did not finish its commands");
    }
    void send(Command command) { sender_.send(std::move(command)); }

    // Runs `f` on the shared state under its lock and returns what it returns.
    template <class F>
    auto with_state(F&& f) {
        auto locked = state_->lock();
        return std::forward<F>(f)(*locked);
    }
    [[nodiscard]] Screen screen() {
        return with_state([](SharedState& s) { return s.screen; });
    }
    [[nodiscard]] std::optional<std::string> message() {
        return with_state([](SharedState& s) { return s.message; });
    }
    [[nodiscard]] bool offline() {
        return with_state([](SharedState& s) { return s.offline; });
    }
    // The text of the toast shown now; empty without one.
    [[nodiscard]] std::string toast() {
        return with_state([](SharedState& s) { return s.toast ? s.toast->text : std::string(); });
    }
    [[nodiscard]] std::size_t account_count() {
        return with_state([](SharedState& s) { return s.vault ? s.vault->accounts.size() : std::size_t{0}; });
    }
    // Waits (at most `limit`) until `ready` holds on the shared state.
    bool wait_until(const std::function<bool(SharedState&)>& ready, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (with_state(ready)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] std::filesystem::path vault_file() const { return dir_ / "vault.json"; }
    [[nodiscard]] std::filesystem::path session_file() const { return dir_ / "session.bin"; }
    [[nodiscard]] std::shared_ptr<BackendClient> backend() const {
        std::lock_guard lock(worker_->control()->mutex);
        return worker_->control()->backend;
    }
    [[nodiscard]] Data vault_data() const {
        auto loaded = load_vault_file(vault_file());
        if (!loaded) throw std::runtime_error("vault.json does not load");
        return *loaded;
    }
    [[nodiscard]] std::optional<WrappedVaultKeys> stored_keys() const {
        VaultStore store(vault_data());
        return load_wrapped_keys(store);
    }
    const SharedStateHandle& state() const { return state_; }

    void stop() { worker_.reset(); }

private:
    std::filesystem::path dir_;
    SharedStateHandle state_;
    CommandSender sender_;
    std::optional<WorkerThread> worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int drains_ = 0;
};

// The id of the newest logged request (0 when none): checks then look only at later ones.
inline std::int64_t last_request_id() {
    auto log = LocalBackend::shared().requests();
    return log.empty() ? 0 : log.back()["id"].get<std::int64_t>();
}

// Logged requests after `since`, without the realtime upgrades and the sync procedures (which the
// tasks started by entering a vault send on their own schedule).
inline nlohmann::json account_requests(std::int64_t since) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : LocalBackend::shared().requests(since)) {
        std::string path = entry["path"];
        if (path == "/realtime/v1/websocket" || path.starts_with("/rest/v1/rpc/")) continue;
        kept.push_back(entry);
    }
    return kept;
}

// The value of a logged request's header (ASCII case ignored), or none.
inline std::optional<std::string> logged_header(const nlohmann::json& entry, std::string_view name) {
    for (const auto& pair : entry["headers"]) {
        std::string key = pair[0];
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return pair[1].get<std::string>();
    }
    return std::nullopt;
}

// What a request must be on the wire. Headers not listed in `headers` must be absent, except the
// transport's own (Host, User-Agent, Accept, Content-Length).
struct ExpectedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

inline void expect_request(const nlohmann::json& entry, const ExpectedRequest& expected) {
    SCOPED_TRACE(expected.method + " " + expected.path);
    EXPECT_EQ(entry["method"], expected.method);
    EXPECT_EQ(entry["path"], expected.path);
    EXPECT_EQ(entry["query"], expected.query);
    EXPECT_EQ(entry["body_text"].is_null() ? std::string("<binary>") : entry["body_text"].get<std::string>(),
              expected.body);
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& pair : entry["headers"]) {
        std::string name = pair[0];
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "host" || lower == "accept" || lower == "content-length") continue;
        if (lower == "user-agent") {
            EXPECT_EQ(pair[1], "Brenlow-Windows/1.0.0");
            continue;
        }
        own.emplace_back(name, pair[1]);
    }
    EXPECT_EQ(own, expected.headers);
}

}  // namespace brenlow::test

namespace brenlow::test {

// A computer signed in to the account (its session restored at start), with OpenVault carried out.
inline std::unique_ptr<Computer> signed_in(const std::string& name, const BackendAccount& account,
                                           ComputerOptions options = {}) {
    options.session = session_of(account);
    auto computer = std::make_unique<Computer>(name, std::move(options));
    computer->run(Command::OpenVault{});
    return computer;
}

// A signed-in computer that has created the vault with the tests' master password and shows Codes.
inline std::unique_ptr<Computer> signed_in_with_vault(const std::string& name, const BackendAccount& account) {
    auto computer = signed_in(name, account);
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    if (computer->screen() != Screen::Codes) throw std::runtime_error("vault not created");
    return computer;
}

// Locks the vault as the window does: key wiped, screen Unlock.
inline void lock_vault(Computer& computer) {
    computer.with_state([](SharedState& s) {
        if (s.vault) reset_vault(*s.vault);
        s.fresh_recovery_key.reset();
        s.screen = Screen::Unlock;
    });
}

// The headers of a bearer request with a JSON body, in the order the worker adds them.
inline std::vector<std::pair<std::string, std::string>> bearer_headers(const std::string& token,
                                                                       std::optional<std::string> prefer,
                                                                       bool json_body) {
    std::vector<std::pair<std::string, std::string>> headers = {{"apikey", LocalBackend::shared().apikey()},
                                                                {"Authorization", "Bearer " + token}};
    if (prefer) headers.emplace_back("Prefer", *prefer);
    if (json_body) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

// The logged requests after `since` with this method and path.
inline std::vector<nlohmann::json> requests_to(std::int64_t since, std::string_view method, std::string_view path) {
    std::vector<nlohmann::json> found;
    for (auto& entry : LocalBackend::shared().requests(since))
        if (entry["method"] == method && entry["path"] == path) found.push_back(entry);
    return found;
}

inline const std::string kKeysQuery = "select=wrapped_by_password%2Cpassword_kdf%2Cwrapped_by_recovery&limit=1";

}  // namespace brenlow::test
