#include "core/vault.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace brenlow {
namespace {

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t count_characters(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Applies the data of one event. With `Take` the event's texts and secret are moved into the entry (the
// replay drops its events right after), otherwise copied.
template <bool Take>
struct Applier {
    Vault& vault;

    template <class T>
    using In = std::conditional_t<Take, T&&, const T&>;

    template <class T>
    static decltype(auto) pass(T& field) {
        if constexpr (Take) {
            return std::move(field);
        } else {
            return static_cast<const T&>(field);
        }
    }

    void operator()(In<AccountAdded> d) {
        // The first addition wins, and a deleted id never comes back.
        const auto place = vault.accounts.lower_bound(d.account_id);
        if (place != vault.accounts.end() && place->first == d.account_id) return;
        if (vault.deleted_account_ids.contains(d.account_id)) return;
        Account account;
        account.account_id = d.account_id;
        account.issuer = pass(d.issuer);
        account.label = pass(d.label);
        if constexpr (Take) {
            account.secret = std::move(d.secret);
        } else {
            account.secret = d.secret.clone();
        }
        account.digits = d.digits;
        account.period = d.period;
        account.algorithm = d.algorithm;
        account.favorite = false;
        account.domains = pass(d.domains);
        vault.accounts.emplace_hint(place, d.account_id, std::move(account));
    }
    void operator()(In<AccountRenamed> d) {
        auto found = vault.accounts.find(d.account_id);
        if (found == vault.accounts.end()) return;
        found->second.issuer = pass(d.issuer);
        found->second.label = pass(d.label);
        found->second.domains = pass(d.domains);
    }
    void operator()(In<AccountFavorited> d) {
        auto found = vault.accounts.find(d.account_id);
        if (found != vault.accounts.end()) found->second.favorite = d.favorite;
    }
    void operator()(In<AccountDeleted> d) {
        vault.accounts.erase(d.account_id);
        vault.deleted_account_ids.insert(d.account_id);
    }
};

// Canonical padded standard base64 into `out` (whose buffer is reused), as strict as the general reader
// (length a multiple of four, "=" only as the last one or two characters, unused low bits zero), without its
// constant-time care: blobs hold no secret in the clear, and the replay decodes thousands of them. False on
// any other text.
bool decode_blob_base64(std::string_view text, std::vector<std::uint8_t>& out) {
    // For each of the four places in a group, every symbol's six bits already where they go in the group's
    // 24 bits; a byte that is no symbol sets bit 24 in all four, so one test after OR-ing a group finds it.
    static constexpr auto place = [] {
        std::array<std::array<std::uint32_t, 256>, 4> t{};
        for (auto& row : t) row.fill(1u << 24);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint32_t i = 0; i < alphabet.size(); ++i) {
            const auto c = static_cast<unsigned char>(alphabet[i]);
            t[0][c] = i << 18;
            t[1][c] = i << 12;
            t[2][c] = i << 6;
            t[3][c] = i;
        }
        return t;
    }();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t groups = text.size() / 4 - (padding != 0 ? 1 : 0);  // the groups without padding
    out.resize(groups * 3 + (padding != 0 ? 3 - padding : 0));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* at = out.data();
    for (std::size_t g = 0; g < groups; ++g, in += 4, at += 3) {
        const std::uint32_t bits = place[0][in[0]] | place[1][in[1]] | place[2][in[2]] | place[3][in[3]];
        if (bits >> 24 != 0) return false;
        at[0] = static_cast<std::uint8_t>(bits >> 16);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
        at[2] = static_cast<std::uint8_t>(bits);
    }
    if (padding == 2) {  // two symbols: one byte, the low 4 bits of the second unused
        const std::uint32_t bits = place[0][in[0]] | place[1][in[1]];
        if (bits >> 24 != 0 || (bits & 0xF000) != 0) return false;
        at[0] = static_cast<std::uint8_t>(bits >> 16);
    } else if (padding == 1) {  // three symbols: two bytes, the low 2 bits of the third unused
        const std::uint32_t bits = place[0][in[0]] | place[1][in[1]] | place[2][in[2]];
        if (bits >> 24 != 0 || (bits & 0xC0) != 0) return false;
        at[0] = static_cast<std::uint8_t>(bits >> 16);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return true;
}

// Reads a blob text in exactly the form this program writes (members in order, no white space, the one
// cipher name and version) into `blob`, reusing its buffers, without building a JSON tree: the replay reads
// thousands of them. False on anything else; the caller then uses the general reader, which reads every
// text taken here the same way.
bool read_own_blob_text(std::string_view text, SealedBlob& blob) {
    constexpr std::string_view head = "{\"alg\":\"xchacha20poly1305\",\"ct\":\"";
    constexpr std::string_view between = "\",\"nonce\":\"";
    constexpr std::string_view tail = "\",\"v\":1}";
    static_assert(head.substr(8, kSealAlg.size()) == kSealAlg && kSealVersion == 1);
    // The base64 decoder refuses every byte that could end a JSON string early or needs an escape.
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    const std::size_t ct_end = text.find('"');
    if (ct_end == std::string_view::npos || !decode_blob_base64(text.substr(0, ct_end), blob.ct)) return false;
    text.remove_prefix(ct_end);
    if (!text.starts_with(between)) return false;
    text.remove_prefix(between.size());
    const std::size_t nonce_end = text.find('"');
    if (nonce_end == std::string_view::npos || !decode_blob_base64(text.substr(0, nonce_end), blob.nonce)) return false;
    if (text.substr(nonce_end) != tail) return false;
    blob.alg = kSealAlg;
    blob.v = kSealVersion;
    return true;
}

// Replays stored rows one by one. The blob's buffers and the associated data (whose first half, the user id,
// never changes) are kept from row to row.
class RowReplayer {
public:
    RowReplayer(const Key32& key, const Uuid& user_id) : key_(key), aad_(event_aad(user_id, user_id)) {}

    // Applies the row's event to `into`; a row that cannot be read or opened, whose plaintext is no event or
    // whose event carries other ids than the row is skipped.
    void replay(const Row& row, Vault& into) {
        const std::string_view text(reinterpret_cast<const char*>(row.blob.data()), row.blob.size());
        if (!read_own_blob_text(text, blob_)) {
            auto general = parse_sealed_blob_text(text);
            if (!general) return;
            blob_ = std::move(*general);
        }
        if (blob_.v != 1 || blob_.alg != kSealAlg) return;
        format_uuid_to(row.event_id, std::span<char, kUuidTextLength>(aad_.data() + kUuidTextLength + 1, kUuidTextLength));
        auto plaintext = open_blob(blob_, key_, aad_);
        if (!plaintext) return;
        auto event = parse_vault_event(plaintext->span());
        if (!event || event->event_id != row.event_id || event->client_id != row.client_id) return;
        apply_vault_event(into, std::move(*event));
    }

private:
    const Key32& key_;
    std::string aad_;
    SealedBlob blob_;
};

// Adds the rows of sealed events to a copy of the store's data, each with the next local_order and no seq:
// one pass over the rows already there, whatever their number. False when an event id is already in the log
// or twice in the list, or when the numbers would pass the signed 64-bit range.
bool add_rows(Data& data, std::span<const SealedEvent> events) {
    std::unordered_set<Uuid> fresh;
    fresh.reserve(events.size());
    for (const SealedEvent& sealed : events) {
        if (!fresh.insert(sealed.event_id).second) return false;
    }
    std::int64_t largest = 0;
    for (const Row& row : data.events) {
        if (fresh.contains(row.event_id)) return false;
        largest = std::max(largest, row.local_order);
    }
    // Numbers past the signed 64-bit range cannot be given: refuse rather than wrap.
    if (largest > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(events.size())) return false;
    std::int64_t next = largest + 1;
    data.events.reserve(data.events.size() + events.size());
    for (const SealedEvent& sealed : events) {
        data.events.push_back(Row{sealed.event_id, sealed.client_id, sealed.blob, std::nullopt, next++});
    }
    return true;
}

// Stores the rows of sealed events with one change of the store. A store without a client id takes
// `new_client_id` in the same write (the events were sealed with it); one that got another meanwhile refuses.
// TooLarge: the file would grow past what can be read back; Storage: a refused row or a failed write.
Result<void, EditError> store_rows(VaultStore& store, std::span<const SealedEvent> events,
                                   const std::optional<Uuid>& new_client_id) {
    auto written = update_store_if(store, [&](Data& data) {
        if (new_client_id) {
            if (data.client_id) return false;
            data.client_id = new_client_id;
        }
        return add_rows(data, events);
    });
    if (!written) return fail(written.error() == std::errc::file_too_large ? EditError::TooLarge : EditError::Storage);
    if (!*written) return fail(EditError::Storage);
    return {};
}

}  // namespace

Result<void, EditError> validate_account_fields(std::string_view issuer, std::string_view label,
                                               std::span<const std::string> domains) {
    if (count_characters(issuer) > 256) return fail(EditError::Invalid);
    if (domains.size() > 32 || count_characters(label) > 256) return fail(EditError::Invalid);
    for (const auto& d : domains) {
        if (count_characters(d) > 253) return fail(EditError::Invalid);
    }
    return {};
}

AccountAdded added_event_data(const Uuid& account_id, const NewAccount& account) {
    AccountAdded added;
    added.issuer = account.issuer;
    added.label = account.label;
    added.secret = account.secret.clone();
    added.domains = account.domains;
    added.account_id = account_id;
    added.digits = account.digits;
    added.period = account.period;
    added.algorithm = account.algorithm;
    return added;
}

Result<AccountAdded, EditError> new_account_event(const NewAccount& account) {
    if (account.digits != 8 && account.digits != 6) return fail(EditError::Invalid);
    if (account.period != 60 && account.period != 30) return fail(EditError::Invalid);
    if (account.secret.empty()) return fail(EditError::Invalid);
    if (auto valid = validate_account_fields(account.issuer, account.label, account.domains); !valid) {
        return fail(valid.error());
    }
    return added_event_data(new_uuid_v4(), account);
}

Result<EventData, EditError> favorite_event(const Vault& vault, const Uuid& account_id, bool favorite) {
    if (!vault.vault_key) return fail(EditError::Locked);
    if (!vault.accounts.contains(account_id)) return fail(EditError::NotFound);
    return AccountFavorited{favorite, account_id};
}

Result<void, EditError> record_vault_event(Vault& vault, EventData data) {
    auto sealed = seal_vault_event(vault, std::move(data));
    if (!sealed) return fail(sealed.error());
    std::vector<SealedEvent> events;
    events.push_back(std::move(*sealed));
    return append_local_events(vault, std::move(events));
}

Result<Uuid, EditError> add_account(Vault& vault, const NewAccount& account) {
    auto added = new_account_event(account);
    if (!added) return fail(added.error());
    const Uuid account_id = added->account_id;
    if (auto recorded = record_vault_event(vault, std::move(*added)); !recorded) return fail(recorded.error());
    return account_id;
}

Result<void, EditError> set_favorite(Vault& vault, const Uuid& account_id, bool favorite) {
    auto event = favorite_event(vault, account_id, favorite);
    if (!event) return fail(event.error());
    return record_vault_event(vault, std::move(*event));
}

Result<void, EditError> append_local_events(Vault& vault, std::vector<SealedEvent> events) {
    if (events.empty()) return {};
    if (!vault.store) return fail(EditError::Storage);
    if (auto stored = store_rows(*vault.store, events, std::nullopt); !stored) return fail(stored.error());
    for (SealedEvent& sealed : events) apply_vault_event(vault, std::move(sealed.event));
    return {};
}

Result<std::vector<SealedEvent>, EditError> store_new_events(VaultStore& store, const Key32& key, const Uuid& user_id,
                                                             std::vector<EventData> data) {
    std::vector<SealedEvent> sealed;
    if (data.empty()) return sealed;
    std::optional<Uuid> client_id = store.read([](const Data& d) { return d.client_id; });
    const std::optional<Uuid> drawn = client_id ? std::nullopt : std::optional<Uuid>(new_uuid_v4());
    sealed.reserve(data.size());
    for (EventData& one : data) {
        auto event = seal_event(key, user_id, client_id ? *client_id : *drawn, std::move(one));
        if (!event) return fail(event.error());
        sealed.push_back(std::move(*event));
    }
    if (auto stored = store_rows(store, sealed, drawn); !stored) return fail(stored.error());
    return sealed;
}

void apply_vault_event(Vault& vault, const VaultEvent& event) {
    if (!vault.applied_event_ids.insert(event.event_id).second) return;
    vault.revision = next_vault_revision();
    std::visit(Applier<false>{vault}, event.data);
}

void apply_vault_event(Vault& vault, VaultEvent&& event) {
    if (!vault.applied_event_ids.insert(event.event_id).second) return;
    vault.revision = next_vault_revision();
    std::visit(Applier<true>{vault}, std::move(event.data));
}

VaultReplay replay_vault_log(std::shared_ptr<const Data> data, const Key32& key, const Uuid& user_id) {
    // A later change of the store installs new rows and leaves these alone, so decrypting and parsing run
    // without the store's mutex and without copying the log.
    const std::vector<const Row*> rows = rows_in_replay_order(data->events);
    Vault fresh;  // only its three collections are used
    fresh.applied_event_ids.reserve(rows.size());
    RowReplayer replayer(key, user_id);
    for (const Row* row : rows) replayer.replay(*row, fresh);
    return VaultReplay{std::move(data), std::move(fresh.applied_event_ids), std::move(fresh.deleted_account_ids),
                       std::move(fresh.accounts)};
}

namespace {

// Swapped, not assigned: the previous collections (tens of thousands of entries and their secrets to wipe)
// are freed with the replay, where the caller may hold no lock.
void install_replay(Vault& vault, VaultReplay& replay) {
    std::swap(vault.applied_event_ids, replay.applied_event_ids);
    std::swap(vault.deleted_account_ids, replay.deleted_account_ids);
    std::swap(vault.accounts, replay.accounts);
    vault.revision = next_vault_revision();
}

}  // namespace

bool install_vault_replay(Vault& vault, VaultReplay& replay) {
    if (!vault.vault_key || !vault.store || vault.store->shared_snapshot() != replay.data) return false;
    install_replay(vault, replay);
    return true;
}

void rebuild_vault_from_log(Vault& vault) {
    if (!vault.vault_key || !vault.store) return;
    VaultReplay replay = replay_vault_log(vault.store->shared_snapshot(), *vault.vault_key, vault.user_id);
    install_replay(vault, replay);
}

void reset_vault(Vault& vault) {
    if (vault.vault_key) {
        vault.vault_key->wipe();
        vault.vault_key.reset();
    }
    vault.applied_event_ids = decltype(vault.applied_event_ids){};
    vault.deleted_account_ids = decltype(vault.deleted_account_ids){};
    vault.accounts = decltype(vault.accounts){};
    vault.revision = next_vault_revision();
}

}  // namespace brenlow
