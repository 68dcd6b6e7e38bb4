// Memory over many sync rounds started by realtime pushes: the worker runs as in the program (its runtime,
// backend client, realtime channel and sync tasks) against the local backend, unlocked on the codes screen
// with 20 entries. Each round is started by a push announced on the user's realtime channel, as another
// computer's push announces it. By default the rounds carry no new rows, so the vault keeps its size and any
// growth is the machinery's; with PUSHED_ROWS=1 another computer's event (an entry marked or unmarked as
// favourite) is stored on the server before each announcement, so every round also pulls a row, rewrites
// vault.json and replays the log, and the log's own growth is shown beside the figures. Prints the resident
// set and the allocator's bytes in use after a warm-up and after ROUNDS rounds (1,000 by default), every 100
// rounds on the way (MALLOC_STATS=1: the allocator's arenas at the end). Target: growth within 1 MiB (without
// rows).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "memory_figures.hpp"
#include "worker/start.hpp"
#include "core/json.hpp"
#include "core/seal.hpp"
#include "core/vault.hpp"
#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "local_worker.hpp"
#include "support/local_backend.hpp"

namespace {

using namespace brenlow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "senha mestra longa";
constexpr int kWarmUpRounds = 50;

// Polls `ready` until it holds or `limit` passes.
template <class Ready>
bool wait_for(Ready ready, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(500us);
    }
    return true;
}

// The newest logged request's id (0 when none).
std::int64_t last_request_id(const test::LocalBackend& backend) {
    const auto log = backend.requests();
    return log.empty() ? 0 : log.back()["id"].get<std::int64_t>();
}

// The local backend's pushes and the rounds they start.
class Rounds {
public:
    Rounds(const test::LocalBackend& backend, SharedStateHandle state, std::string user_id, bool with_rows)
        : backend_(backend), state_(std::move(state)), user_id_(std::move(user_id)), since_(last_request_id(backend)),
          head_(backend.events(user_id_)["head"].get<std::int64_t>()) {
        if (!with_rows) return;
        auto locked = state_->lock();
        key_.emplace(locked->vault->vault_key->clone());
        for (const auto& [id, account] : locked->vault->accounts) entries_.push_back(id);
    }

    // One push announced on the channel (after storing another computer's event, with rows), then waits for
    // the round it starts to pull and to end.
    bool one() {
        // (The server's whole log is not asked for again: this process would hold its text.)
        if (key_) head_ = backend_.seed_events(user_id_, nlohmann::json::array({other_computers_event(head_ + 1)}));
        backend_.control("POST", "/ws/broadcast", {{"user_id", user_id_}, {"payload", {{"head", head_}}}});
        const bool pulled = wait_for([&] {
            for (const auto& entry : backend_.requests(since_)) {
                since_ = entry["id"].get<std::int64_t>();
                if (entry["path"] == "/rest/v1/rpc/pull_events") return true;
            }
            return false;
        });
        return pulled && wait_for([&] { return state_->lock()->sync_status == SyncStatus::Synced; });
    }

private:
    // A row as the server stores another computer's push: an entry marked or unmarked as favourite.
    nlohmann::json other_computers_event(std::int64_t seq) {
        VaultEvent event;
        event.event_id = new_uuid_v7();
        event.client_id = other_client_;
        event.created_at = 1767225600000 + seq;
        event.data = AccountFavorited{seq % 2 == 0, entries_[static_cast<std::size_t>(seq) % entries_.size()]};
        const std::string plaintext = event_plaintext(event);
        const Uuid user = *parse_uuid(user_id_);
        const std::string blob = sealed_blob_to_json(seal_blob(*key_, byte_span(plaintext), event_aad(user, event.event_id))).value();
        return {{"seq", seq},
                {"blob", encode_base64(byte_span(blob))},
                {"event_id", format_uuid(event.event_id)},
                {"client_id", format_uuid(event.client_id)}};
    }

    const test::LocalBackend& backend_;
    SharedStateHandle state_;
    std::string user_id_;
    std::int64_t since_;
    std::int64_t head_;         // the server's head
    std::optional<Key32> key_;  // with rows: the vault key that seals the other computer's events
    std::vector<Uuid> entries_;
    const Uuid other_client_ = new_uuid_v4();
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* rounds_text = std::getenv("ROUNDS");
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 1000;
    const char* rows_text = std::getenv("PUSHED_ROWS");
    const bool with_rows = rows_text != nullptr && std::atoi(rows_text) != 0;

    test::LocalBackend backend;
    auto account = backend.create_user("ana@example.com");
    const Uuid user = *parse_uuid(account.user_id);
    const auto dir = std::filesystem::temp_directory_path() / ("brenlow-sync-memory-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    // A vault of this account stored on the computer, unlocked below with its master password.
    auto keys = bench::store_new_vault(dir, user, kPassword, KdfCost{1, kKdfMemlimitMin});
    if (!keys) return 1;

    Settings settings;
    settings.auto_update = false;
    SharedStateHandle state = make_shared_state(settings);
    WorkerStartOptions options = bench::local_worker_options(backend, account, dir);
    // Only the pushes start rounds here (the timers' first rounds at start aside).
    options.timing = WorkerTiming{24h, 24h, 400ms};
    auto [sender, receiver] = make_command_channel();
    auto worker = WorkerThread::start(WorkerArgs{state, sender, [] {}, std::move(receiver), std::move(options)});
    if (!worker) return 1;

    sender.send(Command::OpenVault{});
    if (!wait_for([&] { return state->lock()->screen.kind == Screen::Unlock; })) {
        std::fprintf(stderr, "the vault did not open\n");
        return 1;
    }
    sender.send(Command::UnlockWithPassword{SecretString(std::string(kPassword))});
    if (!wait_for([&] { return state->lock()->screen.kind == Screen::Codes; })) {
        std::fprintf(stderr, "the vault did not unlock\n");
        return 1;
    }
    {
        auto locked = state->lock();
        for (int i = 0; i < 20; ++i) {
            NewAccount entry;
            entry.issuer = "Serviço " + std::to_string(i);
            entry.label = "conta" + std::to_string(i) + "@exemplo.com";
            entry.secret = SecretBytes(std::string_view("12345678901234567890"));
            entry.domains = {"servico" + std::to_string(i) + ".exemplo.com"};
            if (!add_account(*locked->vault, entry)) return 1;
        }
    }
    sender.send(Command::SyncNow{});
    const bool pushed = wait_for([&] {
        auto locked = state->lock();
        return locked->sync_status == SyncStatus::Synced && locked->pending_count == 0;
    });
    const bool joined = wait_for([&] {
        const auto sockets = backend.control("GET", "/ws");
        for (const auto& connection : sockets["connections"]) {
            if (connection["open"].get<bool>() && !connection["topics"].empty()) return true;
        }
        return false;
    });
    if (!pushed || !joined) {
        std::fprintf(stderr, "the entries were not pushed or the realtime channel did not join\n");
        return 1;
    }

    Rounds round(backend, state, account.user_id, with_rows);
    for (int i = 0; i < kWarmUpRounds; ++i) {
        if (!round.one()) {
            std::fprintf(stderr, "a warm-up round did not run\n");
            return 1;
        }
    }
    const auto log_size = [&] {
        return std::make_pair(state->lock()->store->read([](const Data& d) { return d.events.size(); }),
                              std::filesystem::file_size(dir / "vault.json"));
    };
    const auto start_log = log_size();
    const auto start = bench::memory_figures();
    const auto started_at = Clock::now();
    std::printf("%8s %12s %12s\n", "rounds", "VmRSS MiB", "in use MiB");
    for (int i = 1; i <= rounds; ++i) {
        if (!round.one()) {
            std::fprintf(stderr, "round %d did not run\n", i);
            return 1;
        }
        if (i % 100 == 0) {
            const auto now = bench::memory_figures();
            std::printf("%8d %12.2f %12.2f\n", i, now.rss_mib, now.heap_mib);
        }
    }
    const auto end = bench::memory_figures();
    const auto end_log = log_size();
    if (std::getenv("MALLOC_STATS")) ::malloc_stats();
    const double seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    const std::size_t entries = state->lock()->vault->accounts.size();
    worker->stop();
    std::filesystem::remove_all(dir);

    std::printf("%d sync rounds, each started by a realtime push%s, in %.1f s (%zu entries, warm-up %d rounds)\n",
                rounds, with_rows ? " of another computer's row" : "", seconds, entries, kWarmUpRounds);
    std::printf("the log: %zu rows, vault.json %.2f MiB at the start; %zu rows, %.2f MiB at the end\n", start_log.first,
                static_cast<double>(start_log.second) / (1024.0 * 1024.0), end_log.first,
                static_cast<double>(end_log.second) / (1024.0 * 1024.0));
    bench::print_growth("memory of the process", start, end);
    return 0;
}
