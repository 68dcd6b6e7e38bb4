#pragma once
// Pieces shared by the worker's account and vault handlers: the pending vault creation, entering the
// unlocked vault and where the local store lives.
#include <filesystem>

#include "worker/worker.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "core/vault_keys.hpp"

namespace brenlow {

// The keys of a vault creation whose publication is not yet confirmed, kept so that a retry with the same
// password sends the same keys. Its secrets wipe themselves when it is dropped.
struct PendingCreation {
    SecretString password;  // the master password of the attempt
    Uuid user_id;           // the account the attempt was made for
    Key32 vault_key;
    Key32 recovery_secret;
    WrappedVaultKeys keys;  // the vault key wrapped under the password and under the recovery secret
};

// The path of vault.json in the worker's data directory.
[[nodiscard]] std::filesystem::path vault_file_path(const Worker& worker);

// Enters the unlocked vault with its key (screen Codes, the vault replayed from the local log), then starts
// the realtime channel and a first sync round. Without an opened store or user id nothing happens and the
// key is wiped.
void on_vault_key(Worker& worker, Key32 vault_key);

}  // namespace brenlow
