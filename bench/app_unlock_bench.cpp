// Unlocking with the master password at the program's Argon2id cost, end to end through the worker
// (command sent until the codes screen is up in the shared state), against the bare key derivation.
// Target: the end-to-end median at most 1.10 times the derivation's median.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "worker/start.hpp"
#include "core/vault.hpp"
#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "local_worker.hpp"
#include "support/local_backend.hpp"

namespace {

using namespace brenlow;
using Clock = std::chrono::steady_clock;

// Fifteen rounds is an odd count, so median_ms returns the true middle sample: index 7 of the
// fifteen once sorted.
constexpr int kRounds = 15;
constexpr std::string_view kPassword = "senha mestra longa";

// Takes the samples by value, so sorting leaves the caller's vector untouched. For an even count
// it returns the upper of the two middle values, and it needs at least one value.
double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Polls every 50 microseconds until the shared state shows `kind` with busy cleared, so a screen
// the worker set before finishing its command does not count yet. Returns false once `limit` has
// passed.
bool wait_for(const SharedStateHandle& state, Screen::Kind kind, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        {
            // The lock lives only in this block, so it is released before the sleep and the worker
            // can take it in between polls.
            auto locked = state->lock();
            if (locked->screen.kind == kind && !locked->busy) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

}  // namespace

int main() {
    test::LocalBackend backend;
    backend.reset();
    auto account = backend.create_user("ana@example.com");
    const Uuid user = *parse_uuid(account.user_id);

    auto dir = std::filesystem::temp_directory_path() / ("brenlow-unlock-bench-" + std::to_string(::getpid()));
    // Clears anything left in a directory of the same name before the vault is written.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The stored vault's KDF parameters, keys->wrapped.password_kdf, are reused below for the bare
    // derivation, so both timings run at the same cost.
    auto keys = bench::store_new_vault(dir, user, kPassword);
    if (!keys) return 1;

    Settings settings;
    settings.auto_update = false;
    SharedStateHandle state = make_shared_state(settings);
    WorkerStartOptions options = bench::local_worker_options(backend, account, dir);
    auto [sender, receiver] = make_command_channel();
    auto worker = WorkerThread::start(WorkerArgs{state, sender, {}, std::move(receiver), std::move(options)});
    if (!worker) return 1;
    // The worker must first reach the Unlock screen; no unlock round starts before that.
    sender.send(Command::OpenVault{});
    if (!wait_for(state, Screen::Unlock, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the vault did not open\n");
        return 1;
    }

    std::vector<double> end_to_end;
    std::vector<double> derivation;
    for (int round = 0; round < kRounds; ++round) {
        {
            // Each round calls reset_vault and puts the Unlock screen back, so every
            // UnlockWithPassword starts from the same screen as the first.
            auto locked = state->lock();
            if (locked->vault) reset_vault(*locked->vault);
            locked->screen = Screen::Unlock;
        }
        // The clock starts before the send, so the figure includes queueing, the worker's
        // derivation, its work up to the Codes screen with busy cleared, and up to one 50 µs poll
        // of lag.
        auto start = Clock::now();
        sender.send(Command::UnlockWithPassword{SecretString(std::string(kPassword))});
        if (!wait_for(state, Screen::Codes, std::chrono::seconds(30))) {
            std::fprintf(stderr, "unlocking did not reach the codes screen\n");
            return 1;
        }
        end_to_end.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        start = Clock::now();
        // Runs on this thread with the same password and parameters, so the end-to-end time minus
        // this one is the worker's overhead.
        auto key = derive_password_key(kPassword, keys->wrapped.password_kdf);
        derivation.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!key) return 1;
    }
    worker->stop();
    std::filesystem::remove_all(dir);

    const double e2e = median_ms(end_to_end);
    const double bare = median_ms(derivation);
    std::printf("unlock end to end (median of %d): %.1f ms\n", kRounds, e2e);
    std::printf("Argon2id derivation alone (median of %d): %.1f ms (opslimit %lld, memlimit %lld)\n", kRounds, bare,
                static_cast<long long>(keys->wrapped.password_kdf.opslimit),
                static_cast<long long>(keys->wrapped.password_kdf.memlimit));
    // Printed only; the exit status stays 0 even above 1.10. For example, 330 ms against 310 ms
    // gives 1.065.
    std::printf("ratio: %.3f (target <= 1.10)\n", e2e / bare);
    return 0;
}
