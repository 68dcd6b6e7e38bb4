#pragma once
// The program's worker against the tests' local backend, for the benchmarks that run it: a vault of the
// backend's account stored in a folder, and the worker's start options signed in as that account.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "support/local_backend.hpp"
#include "worker/start.hpp"

namespace brenlow::bench {

// A new vault of `user` in dir/vault.json, locked with `password` at `cost`; its keys, none on a failure.
inline std::optional<NewVaultKeys> store_new_vault(const std::filesystem::path& dir, const Uuid& user,
                                                   std::string_view password, KdfCost cost = {}) {
    auto keys = create_vault_keys(password, user, cost);
    if (!keys) return std::nullopt;
    VaultStore store(Data{}, dir / "vault.json");
    if (!update_store(store, [&](Data& d) { d.owner_user_id = user; })) return std::nullopt;
    store_wrapped_keys(store, keys->wrapped);
    return std::move(*keys);
}

// Start options of a worker whose data folder is `dir`, talking to `backend` as `account`.
inline WorkerStartOptions local_worker_options(test::LocalBackend& backend, const test::BackendAccount& account,
                                               const std::filesystem::path& dir) {
    WorkerStartOptions options;
    options.env = [&backend](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "BRENLOW_SUPABASE_URL") return backend.base_url();
        if (std::string_view(name) == "BRENLOW_SUPABASE_ANON_KEY") return backend.apikey();
        return std::nullopt;
    };
    options.data_dir = [dir] { return dir; };
    options.load_session = [&account](const std::filesystem::path&) {
        return std::optional<Session>(Session{SecretString(account.access_token), SecretString(account.refresh_token),
                                              account.expires_at, account.user_id, account.email});
    };
    options.save_session = [](const Session*) {};
    return options;
}

}  // namespace brenlow::bench
