// The cost of work on a large vault, in the vault core alone (no window): what one edit (favourite, rename,
// delete) and one import cost as the vault grows, with the vault.json written to a real file each time.
//   - one edit at 10,000, 20,000 and 30,000 entries: milliseconds (the file flushed to the disk included) and
//     the thread's CPU milliseconds, also per MB of vault.json written (an edit should cost in step with the
//     file it writes: the per-MB figure stays flat);
//   - an import of IMPORT (default 10,000) entries into a vault of 0 and of 20,000 entries (target: the second
//     at most 2 times the first).
// Each figure is the median of RUNS (default 5) runs. BRENLOW_BENCH_DIR chooses where the files go (default
// the temporary directory).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "timing.hpp"
#include "core/import/import_review.hpp"
#include "core/seal.hpp"
#include "core/sodium_init.hpp"
#include "core/vault.hpp"

namespace {

using namespace brenlow;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::thread_cpu_ms;

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

NewAccount entry(int i, const char* prefix) {
    NewAccount account;
    account.issuer = "Serviço " + std::to_string(i);
    account.label = "conta" + std::to_string(i) + "@exemplo.com";
    const std::string secret = std::string(prefix) + std::to_string(i);
    account.secret = SecretBytes(std::string_view(secret));
    return account;
}

// A file-backed vault of `count` entries, each added by its own event, written in one go.
struct LargeVault {
    std::filesystem::path path;
    Vault vault;

    LargeVault(const std::filesystem::path& file, int count, const Key32& key, const Uuid& user) : path(file) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        Data data;
        data.owner_user_id = user;
        data.client_id = new_uuid_v4();
        for (int i = 0; i < count; ++i) {
            VaultEvent event;
            event.event_id = new_uuid_v7();
            event.client_id = *data.client_id;
            event.created_at = 1767225600000 + i;
            event.data = added_event_data(new_uuid_v4(), entry(i, "segredo-"));
            std::string plaintext = event_plaintext(event);
            const SealedBlob blob = seal_blob(key, byte_span(plaintext), event_aad(user, event.event_id));
            const std::string text = sealed_blob_to_json(blob).value();
            data.events.push_back(Row{event.event_id, *data.client_id, {text.begin(), text.end()}, std::nullopt, i + 1});
        }
        auto store = std::make_shared<VaultStore>(Data{}, file);
        if (!update_store(*store, [&](Data& d) { d = std::move(data); })) std::abort();
        vault = Vault(store, user, key.clone());
        rebuild_vault_from_log(vault);
    }
};

double file_mb(const std::filesystem::path& path) { return static_cast<double>(std::filesystem::file_size(path)) / 1e6; }

}  // namespace

int main() {
    ensure_sodium();
    const int runs = env_int("RUNS", 5);
    const int import_count = env_int("IMPORT", 10000);
    const Key32 key = random_key();
    const Uuid user = new_uuid_v4();
    const char* base = std::getenv("BRENLOW_BENCH_DIR");
    const auto dir = std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().string()) /
                     ("brenlow-large-vault-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "vault.json";

    std::printf("%-9s %-10s %10s %10s %10s %12s\n", "entries", "edit", "ms", "cpu ms", "file MB", "cpu ms per MB");
    std::vector<double> per_mb;
    for (const int size : {10000, 20000, 30000}) {
        LargeVault large(path, size, key, user);
        const Uuid id = large.vault.accounts.begin()->first;
        const Uuid last = large.vault.accounts.rbegin()->first;
        struct Edit {
            const char* name;
            std::function<bool(int)> run;
        };
        const std::vector<Edit> edits = {
            {"favourite", [&](int run) { return set_favorite(large.vault, id, run % 2 == 0).has_value(); }},
            {"rename",
             [&](int run) {
                 auto sealed = seal_vault_event(large.vault, AccountRenamed{"Novo " + std::to_string(run), "nome", {}, id});
                 if (!sealed) return false;
                 std::vector<SealedEvent> one;
                 one.push_back(std::move(*sealed));
                 return append_local_events(large.vault, std::move(one)).has_value();
             }},
            {"delete",
             [&](int) {
                 // Each run deletes another entry, from the end of the map.
                 const Uuid victim = std::prev(large.vault.accounts.end())->first;
                 auto sealed = seal_vault_event(large.vault, AccountDeleted{victim});
                 if (!sealed) return false;
                 std::vector<SealedEvent> one;
                 one.push_back(std::move(*sealed));
                 return append_local_events(large.vault, std::move(one)).has_value();
             }},
        };
        (void)last;
        // A first edit flushes what the file system still holds of the vault just written.
        if (!edits.front().run(1)) return 1;
        for (const Edit& edit : edits) {
            std::vector<double> times, cpu;
            for (int run = 0; run < runs; ++run) {
                const auto start = Clock::now();
                const double cpu_start = thread_cpu_ms();
                if (!edit.run(run)) {
                    std::fprintf(stderr, "%s failed\n", edit.name);
                    return 1;
                }
                times.push_back(ms_since(start));
                cpu.push_back(thread_cpu_ms() - cpu_start);
            }
            const double mb = file_mb(path);
            per_mb.push_back(median(cpu) / mb);
            std::printf("%-9d %-10s %10.1f %10.1f %10.2f %12.2f\n", size, edit.name, median(times), median(cpu), mb,
                        per_mb.back());
        }
    }
    std::printf("edit CPU ms per MB written, largest / smallest: %.2f (flat when an edit costs in step with its file)\n",
                *std::max_element(per_mb.begin(), per_mb.end()) / *std::min_element(per_mb.begin(), per_mb.end()));

    std::vector<ImportRow> rows;
    rows.reserve(static_cast<std::size_t>(import_count));
    for (int i = 0; i < import_count; ++i) rows.push_back(ImportRow{entry(i, "importado-"), true, false, std::nullopt});
    std::vector<double> into[2];
    const int sizes[2] = {0, 20000};
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            LargeVault large(path, sizes[k], key, user);
            const auto start = Clock::now();
            auto imported = import_review_rows(large.vault, rows);
            into[k].push_back(ms_since(start));
            if (!imported || imported->imported != rows.size()) {
                std::fprintf(stderr, "the import failed\n");
                return 1;
            }
        }
    }
    const double empty = median(into[0]), full = median(into[1]);
    std::printf("import of %d entries: into an empty vault %.1f ms, into one of 20,000 %.1f ms: ratio %.2f (target <= 2)\n",
                import_count, empty, full, full / empty);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
