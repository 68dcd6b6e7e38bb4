// Sync against the local backend: the first sync of a vault (pull, merge, write of vault.json, replay of
// every sealed event) for growing logs, and the push of 1,000 pending rows. Prints the time per event;
// the first sync of 5,000 events should stay under one second.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "worker/sync_task.hpp"
#include "worker/sync_test_support.hpp"
#include "worker/runtime.hpp"
#include "core/settings.hpp"
#include "core/vault.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

using namespace brenlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Key32 bench_key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// A computer of the account: a file-backed store in `dir` and an unlocked vault over it.
SharedStateHandle computer(const Uuid& user, const fs::path& dir) {
    fs::create_directories(dir);
    auto store = std::make_shared<VaultStore>(Data{}, dir / "vault.json");
    auto state = make_shared_state(Settings{});
    auto locked = state->lock();
    locked->vault = std::make_shared<Vault>(store, user, bench_key());
    locked->store = store;
    locked->store_user_id = user;
    return state;
}

// Adds `count` accounts as local edits (sealed events without seq).
void add_accounts(const SharedStateHandle& state, int count) {
    auto locked = state->lock();
    for (int i = 0; i < count; ++i) {
        NewAccount account;
        account.issuer = "Service " + std::to_string(i);
        account.label = "user" + std::to_string(i) + "@example.com";
        account.secret = SecretBytes(std::string_view("12345678901234567890"));
        if (!add_account(*locked->vault, account)) std::fprintf(stderr, "add_account failed\n");
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    test::LocalBackend backend;
    WorkerRuntime runtime;
    SyncLock lock;
    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("brenlow-sync-bench-" + std::to_string(random()));

    std::printf("%-34s %8s %10s %12s\n", "case", "events", "seconds", "us/event");
    for (int count : {500, 1000, 2000, 5000}) {
        backend.reset();
        const auto account = backend.create_user("bench@example.com");
        const Uuid user = *parse_uuid(account.user_id);
        // One computer makes the log and pushes it; a second one then syncs it for the first time.
        const auto maker = computer(user, root / ("maker-" + std::to_string(count)));
        add_accounts(maker, count);
        auto start = std::chrono::steady_clock::now();
        test::run_on(runtime.task_executor(),
                     sync_task(0ns, lock, maker, {}, test::client_for(backend, account)));
        const double push = seconds_since(start);
        if (count == 1000) {
            std::printf("%-34s %8d %10.3f %12.1f\n", "push of pending rows", count, push, push * 1e6 / count);
        }

        const auto fresh = computer(user, root / ("fresh-" + std::to_string(count)));
        start = std::chrono::steady_clock::now();
        test::run_on(runtime.task_executor(),
                     sync_task(0ns, lock, fresh, {}, test::client_for(backend, backend.create_user("bench@example.com"))));
        const double first = seconds_since(start);
        std::size_t accounts = 0;
        SyncStatus status;
        {
            auto locked = fresh->lock();
            accounts = locked->vault->accounts.size();
            status = locked->sync_status;
        }
        std::printf("%-34s %8d %10.3f %12.1f%s\n", "first sync (pull, write, replay)", count, first,
                    first * 1e6 / count,
                    accounts == static_cast<std::size_t>(count) && status == SyncStatus::Synced ? "" : "  WRONG RESULT");
        // The replay alone, to tell it from the network and file part of the first sync.
        start = std::chrono::steady_clock::now();
        {
            auto locked = fresh->lock();
            rebuild_vault_from_log(*locked->vault);
        }
        const double replay = seconds_since(start);
        std::printf("%-34s %8d %10.3f %12.1f\n", "  of which replay of the log", count, replay, replay * 1e6 / count);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    backend.stop();
    return 0;
}
