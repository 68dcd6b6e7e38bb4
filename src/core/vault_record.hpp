#pragma once
// The unlocked vault in memory and the results of the edits that change it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/otp.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"

namespace brenlow {

class VaultStore;

// Why an edit of the vault failed; the numbers are what the edit-result toasts are keyed on.
enum class EditError : std::uint8_t {
    Invalid = 0,   // a field fails the account checks
    NotFound = 1,  // no entry with this account id
    Locked = 2,    // the vault has no key
    TooLarge = 3,  // the sealed event would exceed 65,536 bytes
    Storage = 4,   // writing the local log failed, or an event id is already in it
};

// A number that no other call in this process returns.
inline std::uint64_t next_vault_revision() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The vault in memory: the entries that replaying the sealed log gives, and the key that opens the log.
// It is guarded by the shared state's mutex, never by a lock of its own. Not copyable: it holds the key
// and the secrets, which zero-fill themselves when the vault is dropped.
struct Vault {
    std::shared_ptr<VaultStore> store;          // the local log this vault was built from and appends to
    std::unordered_set<Uuid> applied_event_ids; // events applied since the collections were last made new
    std::unordered_set<Uuid> deleted_account_ids; // tombstones: accounts a deletion removed
    std::map<Uuid, Account> accounts;           // the current entries by account id
    Uuid user_id;                               // the owner; first half of every event's associated data
    std::optional<Key32> vault_key;             // absent while locked
    // Renewed by every change of the collections (an applied event, a replay, locking): a reader that kept
    // what it derived from `accounts` with the revision it saw knows, without walking them, that they did
    // not change. No two vaults share one.
    std::uint64_t revision = next_vault_revision();

    Vault() = default;
    Vault(std::shared_ptr<VaultStore> store_, Uuid user_id_, std::optional<Key32> key)
        : store(std::move(store_)), user_id(user_id_), vault_key(std::move(key)) {}
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;
    Vault(Vault&&) noexcept = default;
    Vault& operator=(Vault&&) noexcept = default;
    ~Vault() = default;
};

}  // namespace brenlow
