// Figures of the vault's event log: a full replay of 10,000 sealed events (target: under 100 ms), compared
// with the bare decryption of the same blobs in interleaved rounds (target: at most 3 times, in every round;
// ROUNDS sets their number), and one local edit appended to a log of 10,000 rows (the whole vault.json is
// rewritten and flushed). Each round's ratio is given in wall-clock time and in the thread's CPU time, which
// leaves out the time the thread waited for a core (on a loaded machine the wall-clock one also measures
// when the scheduler took the core away).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "timing.hpp"
#include "core/seal.hpp"
#include "core/sodium_init.hpp"
#include "core/vault.hpp"

namespace {

using namespace brenlow;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::thread_cpu_ms;

// "median M, best B, worst W" of a list of ratios.
void print_spread(const char* what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: median %.2f, best %.2f, worst %.2f (target: worst <= 3)\n", what, ratios[ratios.size() / 2],
                ratios.front(), ratios.back());
}

constexpr int kEvents = 10000;

// A log like a real one: entries added, then renamed, (un)marked as favourite and some deleted.
EventData event_data(int i, std::vector<Uuid>& ids) {
    if (i < kEvents / 2) {
        AccountAdded added;
        added.issuer = "Service " + std::to_string(i);
        added.label = "user" + std::to_string(i) + "@example.com";
        added.secret = SecretBytes(std::string_view("12345678901234567890"));
        added.domains = {"service" + std::to_string(i) + ".example.com"};
        added.account_id = new_uuid_v4();
        ids.push_back(added.account_id);
        return added;
    }
    const Uuid& id = ids[static_cast<std::size_t>(i) % ids.size()];
    switch (i % 3) {
        case 0: return AccountRenamed{"Renamed", "label " + std::to_string(i), {"a.example", "b.example"}, id};
        case 1: return AccountFavorited{i % 2 == 0, id};
        default: return AccountDeleted{id};
    }
}

}  // namespace

int main() {
    ensure_sodium();
    const Key32 key = random_key();
    const Uuid user = new_uuid_v4();
    const Uuid client = new_uuid_v4();

    Data data;
    data.owner_user_id = user;
    data.client_id = client;
    std::vector<Uuid> ids;
    for (int i = 0; i < kEvents; ++i) {
        VaultEvent event;
        event.event_id = new_uuid_v7();
        event.client_id = client;
        event.created_at = 1767225600000 + i;
        event.data = event_data(i, ids);
        const std::string plaintext = event_plaintext(event);
        const SealedBlob blob = seal_blob(key, byte_span(plaintext), event_aad(user, event.event_id));
        const std::string text = sealed_blob_to_json(blob).value();
        const bool synced = i < kEvents * 9 / 10;
        data.events.push_back(Row{event.event_id, client, {text.begin(), text.end()},
                                  synced ? std::optional<std::int64_t>(i + 1) : std::nullopt, i + 1});
    }
    data.head_seq = kEvents * 9 / 10;

    // The same blobs, already read, opened by the cipher alone.
    std::vector<SealedBlob> blobs;
    std::vector<std::string> aads;
    for (const auto& row : data.events) {
        blobs.push_back(parse_sealed_blob(row.blob).value());
        aads.push_back(event_aad(user, row.event_id));
    }
    auto bare_decryption = [&] {
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            if (!open_blob(blobs[i], key, aads[i])) return false;
        }
        return true;
    };

    // Replay from memory against the bare decryption, in interleaved rounds (the order alternating) so that
    // whatever else the machine does weighs on both alike. The ratio must hold in every round.
    auto store = std::make_shared<VaultStore>(data);
    Vault vault(store, user, key.clone());
    rebuild_vault_from_log(vault);  // warm-up: the allocator's arenas and the caches
    if (!bare_decryption()) return 1;
    const char* rounds_text = std::getenv("ROUNDS");
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 15;
    std::vector<double> replay, bare, ratios, cpu_ratios;
    std::printf("%-6s %10s %10s %7s %11s %11s %7s\n", "round", "replay ms", "bare ms", "ratio", "replay cpu", "bare cpu",
                "ratio");
    for (int round = 0; round < rounds; ++round) {
        double replay_ms = 0, bare_ms = 0, replay_cpu = 0, bare_cpu = 0;
        for (int half = 0; half < 2; ++half) {
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            if ((half == 0) == (round % 2 == 0)) {
                rebuild_vault_from_log(vault);
                replay_ms = ms_since(start);
                replay_cpu = thread_cpu_ms() - cpu_start;
            } else {
                if (!bare_decryption()) return 1;
                bare_ms = ms_since(start);
                bare_cpu = thread_cpu_ms() - cpu_start;
            }
        }
        replay.push_back(replay_ms);
        bare.push_back(bare_ms);
        ratios.push_back(replay_ms / bare_ms);
        cpu_ratios.push_back(replay_cpu / bare_cpu);
        std::printf("%-6d %10.1f %10.1f %7.2f %11.1f %11.1f %7.2f\n", round + 1, replay_ms, bare_ms, ratios.back(),
                    replay_cpu, bare_cpu, cpu_ratios.back());
    }
    if (vault.applied_event_ids.size() != static_cast<std::size_t>(kEvents)) {
        std::fprintf(stderr, "replay applied %zu events\n", vault.applied_event_ids.size());
        return 1;
    }
    std::printf("replay of %d sealed events: %.1f ms median (target < 100 ms); %zu entries result\n", kEvents,
                median(replay), vault.accounts.size());
    std::printf("bare decryption of the same blobs: %.1f ms median\n", median(bare));
    print_spread(("replay / decryption over " + std::to_string(rounds) + " rounds, wall clock").c_str(), ratios);
    print_spread(("replay / decryption over " + std::to_string(rounds) + " rounds, thread CPU time").c_str(), cpu_ratios);

    // One edit appended to a file-backed log of 10,000 rows.
    const char* base = std::getenv("BRENLOW_BENCH_DIR");
    const auto dir = std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().string()) /
                     ("brenlow-vault-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "vault.json";
    auto file_store = std::make_shared<VaultStore>(Data{}, path);
    if (!update_store(*file_store, [&](Data& d) { d = data; })) return 1;
    Vault file_vault(file_store, user, key.clone());
    std::vector<double> append;
    for (int run = 0; run < 11; ++run) {
        auto sealed = seal_vault_event(file_vault, AccountFavorited{run % 2 == 0, ids.front()});
        if (!sealed) return 1;
        std::vector<SealedEvent> one;
        one.push_back(std::move(*sealed));
        const auto start = Clock::now();
        if (!append_local_events(file_vault, std::move(one))) return 1;
        append.push_back(ms_since(start));
    }
    const auto size = std::filesystem::file_size(path);
    std::printf("append_local_events of one event to a log of %d rows: %.1f ms (median of 11), vault.json %.2f MB (%ju bytes) in %s\n",
                kEvents, median(append), static_cast<double>(size) / 1e6, static_cast<std::uintmax_t>(size),
                dir.string().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
