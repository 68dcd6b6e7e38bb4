#pragma once
// Edits of the unlocked vault and the replay of its log. Every edit seals an event, stores it in the local log
// and only then applies it in memory. Every function here runs with the shared state's mutex held by the
// caller; the store's mutex is taken inside, after it.
#include <map>
#include <memory>
#include <span>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/otp.hpp"
#include "core/result.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

// Checks the text limits of an entry written on this computer, counted in Unicode characters: issuer and
// label at most 256 each, at most 32 domains of at most 253 each. Invalid otherwise.
[[nodiscard]] Result<void, EditError> validate_account_fields(std::string_view issuer, std::string_view label,
                                                            std::span<const std::string> domains);

// Adds an entry: Invalid unless digits is 6 or 8, period 30 or 60, the secret non-empty and the texts within
// their limits; then seals and appends an added event for a new random account id (errors of sealing and
// appending as they come). Returns the new account id; the entry is then in `accounts`, not favourite.
[[nodiscard]] Result<Uuid, EditError> add_account(Vault& vault, const NewAccount& account);

// Marks or unmarks an entry as favourite (an event is written even when the flag does not change).
// Locked: no key; NotFound: no such entry; then the errors of sealing and appending.
[[nodiscard]] Result<void, EditError> set_favorite(Vault& vault, const Uuid& account_id, bool favorite);

// The checks of add_account (Invalid), then the data of its added event for a new random account id.
[[nodiscard]] Result<AccountAdded, EditError> new_account_event(const NewAccount& account);

// The checks of set_favorite (Locked, NotFound), then the data of its event.
[[nodiscard]] Result<EventData, EditError> favorite_event(const Vault& vault, const Uuid& account_id, bool favorite);

// Seals one event and appends it: the common end of every single edit (the errors of sealing and appending).
[[nodiscard]] Result<void, EditError> record_vault_event(Vault& vault, EventData data);

// The data of an added event for `account_id` with copies of the new account's fields.
[[nodiscard]] AccountAdded added_event_data(const Uuid& account_id, const NewAccount& account);

// The same as added_event_data (the name the import uses).
[[nodiscard]] inline AccountAdded clone_account(const Uuid& account_id, const NewAccount& account) {
    return added_event_data(account_id, account);
}

// Stores sealed events in the local log in one rewrite of vault.json (each gets the next local_order, no
// seq), then applies them to the vault in order. An empty list succeeds without writing. Storage: an event id
// is already in the log (or twice in the list), or the write failed; TooLarge: vault.json would grow past
// kMaxVaultFileBytes (it could not be read back); nothing is then written or applied.
[[nodiscard]] Result<void, EditError> append_local_events(Vault& vault, std::vector<SealedEvent> events);

// Seals new events for the vault of `user_id` under `key` (as seal_event does, with the store's client id)
// and stores them in the local log with one write of vault.json, as append_local_events does; a store without
// a client id gets a new one in that same write. Applies nothing: it needs no vault and no shared state, and
// the caller applies the returned events (apply_vault_event) once it holds the vault. An empty list stores
// nothing. TooLarge: an event seals to more than 65,536 bytes, or vault.json would grow past
// kMaxVaultFileBytes; Storage: the write failed; nothing is then stored.
[[nodiscard]] Result<std::vector<SealedEvent>, EditError> store_new_events(VaultStore& store, const Key32& key,
                                                                           const Uuid& user_id,
                                                                           std::vector<EventData> data);

// Applies one event: records its id (an event applied before changes nothing), then adds (the first addition
// wins, a deleted id never comes back), renames or (un)marks an existing entry, or deletes it and records the
// tombstone.
void apply_vault_event(Vault& vault, const VaultEvent& event);
// The same, taking the event's texts and secret instead of copying them.
void apply_vault_event(Vault& vault, VaultEvent&& event);

// Replaces the applied ids, tombstones and entries with the replay of the whole log: rows with seq by seq,
// then pending rows by local_order. A row that cannot be read, opened, matched to its ids or parsed is
// skipped alone. Does nothing without a vault key. The store's mutex is held only to copy the rows.
void rebuild_vault_from_log(Vault& vault);

// A replay of a log made apart from its vault: the collections rebuild_vault_from_log gives the vault, and
// the Data they come from.
struct VaultReplay {
    std::shared_ptr<const Data> data;
    std::unordered_set<Uuid> applied_event_ids;
    std::unordered_set<Uuid> deleted_account_ids;
    std::map<Uuid, Account> accounts;
};

// Replays the whole log of `data` as rebuild_vault_from_log does, with the vault's key and owner. Needs no
// vault and no lock: a large log is replayed without holding the shared state.
[[nodiscard]] VaultReplay replay_vault_log(std::shared_ptr<const Data> data, const Key32& key, const Uuid& user_id);

// Puts a replay's collections in the vault when the vault holds a key and the replay was made from the
// Data its store holds now (nothing was stored since: no edit is missing from it); whether it did. The
// vault's previous collections are left in `replay`, to be freed once the shared state's lock is released.
[[nodiscard]] bool install_vault_replay(Vault& vault, VaultReplay& replay);

// Locks the vault: zero-fills and drops the key and empties the collections; store and user id stay.
void reset_vault(Vault& vault);

}  // namespace brenlow
