#include "core/vault.hpp"

#include <algorithm>
#include <array>
#include <limits>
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

Account account_from(const AccountAdded& added) {
    Account account;
    account.account_id = added.account_id;
    account.issuer = added.issuer;
    account.label = added.label;
    account.secret = added.secret.clone();
    account.digits = added.digits;
    account.period = added.period;
    account.algorithm = added.algorithm;
    account.favorite = false;
    account.domains = added.domains;
    return account;
}

struct Applier {
    Vault& vault;

    void operator()(const AccountAdded& d) {
        // The first addition wins, and a deleted id never comes back.
        if (vault.accounts.contains(d.account_id) || vault.deleted_account_ids.contains(d.account_id)) return;
        vault.accounts.emplace(d.account_id, account_from(d));
    }
    void operator()(const AccountRenamed& d) {
        auto found = vault.accounts.find(d.account_id);
        if (found == vault.accounts.end()) return;
        found->second.issuer = d.issuer;
        found->second.label = d.label;
        found->second.domains = d.domains;
    }
    void operator()(const AccountFavorited& d) {
        auto found = vault.accounts.find(d.account_id);
        if (found != vault.accounts.end()) found->second.favorite = d.favorite;
    }
    void operator()(const AccountDeleted& d) {
        vault.accounts.erase(d.account_id);
        vault.deleted_account_ids.insert(d.account_id);
    }
};

// Canonical padded standard base64, as strict as the general reader (length a multiple of four, "=" only as
// the last one or two characters, unused low bits zero), without its constant-time care: blobs hold no
// secret in the clear, and the replay decodes thousands of them.
std::optional<std::vector<std::uint8_t>> decode_blob_base64(std::string_view text) {
    static const auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view symbols = text.substr(0, text.size() - padding);
    // Sized once and written in place: the replay decodes thousands of these.
    std::vector<std::uint8_t> out(symbols.size() / 4 * 3 + (padding == 0 ? 0 : 3 - padding));
    std::uint8_t* at = out.data();
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : symbols) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            *at++ = static_cast<std::uint8_t>(bits >> 16);
            *at++ = static_cast<std::uint8_t>(bits >> 8);
            *at++ = static_cast<std::uint8_t>(bits);
            bits = 0;
            count = 0;
        }
    }
    if (padding == 2) {  // two symbols: one byte, the low 4 bits unused
        if (count != 2 || (bits & 0x0F) != 0) return std::nullopt;
        *at++ = static_cast<std::uint8_t>(bits >> 4);
    } else if (padding == 1) {  // three symbols: two bytes, the low 2 bits unused
        if (count != 3 || (bits & 0x03) != 0) return std::nullopt;
        *at++ = static_cast<std::uint8_t>(bits >> 10);
        *at++ = static_cast<std::uint8_t>(bits >> 2);
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

// Reads a blob text in exactly the form this program writes (members in order, no white space, no escapes),
// without building a JSON tree: the replay reads thousands of them. Anything else gives none, and the caller
// falls back to the general reader, which accepts every such text with the same result.
std::optional<SealedBlob> read_own_blob_text(std::string_view text) {
    auto take = [&text](std::string_view expected) {
        if (!text.starts_with(expected)) return false;
        text.remove_prefix(expected.size());
        return true;
    };
    auto string_value = [&text]() -> std::optional<std::string_view> {
        const auto end = text.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view value = text.substr(0, end);
        for (char c : value) {
            if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
        }
        text.remove_prefix(end);
        return value;
    };
    SealedBlob blob;
    if (!take("{\"alg\":\"")) return std::nullopt;
    auto alg = string_value();
    if (!alg || !take("\",\"ct\":\"")) return std::nullopt;
    blob.alg = std::string(*alg);
    auto ct = string_value();
    if (!ct || !take("\",\"nonce\":\"")) return std::nullopt;
    auto ct_bytes = decode_blob_base64(*ct);
    auto nonce = string_value();
    if (!ct_bytes || !nonce || !take("\",\"v\":")) return std::nullopt;
    auto nonce_bytes = decode_blob_base64(*nonce);
    if (!nonce_bytes || text.size() < 2 || text.back() != '}') return std::nullopt;
    const std::string_view digits = text.substr(0, text.size() - 1);
    // Plain decimal digits without a leading zero (JSON's own rule), within signed 64 bits.
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    blob.ct = std::move(*ct_bytes);
    blob.nonce = std::move(*nonce_bytes);
    blob.v = v;
    return blob;
}

// Opens one stored row and reads its event; none when any step fails (the replay then skips the row).
std::optional<VaultEvent> open_row(const PendingRow& row, const Key32& key, const Uuid& user_id) {
    const std::string_view text(reinterpret_cast<const char*>(row.blob.data()), row.blob.size());
    std::optional<SealedBlob> blob = read_own_blob_text(text);
    if (!blob) {
        auto general = parse_sealed_blob_text(text);
        if (!general) return std::nullopt;
        blob = std::move(*general);
    }
    if (blob->v != 1 || blob->alg != "xchacha20poly1305") return std::nullopt;
    const std::string aad = event_aad(user_id, row.event_id);
    auto plaintext = open_blob(*blob, key, aad);
    if (!plaintext) return std::nullopt;
    // The event's own ids must be the row's.
    auto event = parse_vault_event(plaintext->span());
    if (!event || event->event_id != row.event_id || event->client_id != row.client_id) return std::nullopt;
    return std::move(*event);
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

Result<Uuid, EditError> add_account(Vault& vault, const NewAccount& account) {
    if (account.digits != 8 && account.digits != 6) return fail(EditError::Invalid);
    if (account.period != 60 && account.period != 30) return fail(EditError::Invalid);
    if (account.secret.empty()) return fail(EditError::Invalid);
    if (auto valid = validate_account_fields(account.issuer, account.label, account.domains); !valid) {
        return fail(valid.error());
    }
    const Uuid account_id = new_uuid_v4();
    auto sealed = seal_vault_event(vault, added_event_data(account_id, account));
    if (!sealed) return fail(sealed.error());
    std::vector<SealedEvent> events;
    events.push_back(std::move(*sealed));
    if (auto appended = append_local_events(vault, std::move(events)); !appended) return fail(appended.error());
    return account_id;
}

Result<void, EditError> set_favorite(Vault& vault, const Uuid& account_id, bool favorite) {
    if (!vault.vault_key) return fail(EditError::Locked);
    if (!vault.accounts.contains(account_id)) return fail(EditError::NotFound);
    auto sealed = seal_vault_event(vault, AccountFavorited{favorite, account_id});
    if (!sealed) return fail(sealed.error());
    std::vector<SealedEvent> events;
    events.push_back(std::move(*sealed));
    return append_local_events(vault, std::move(events));
}

Result<void, EditError> append_local_events(Vault& vault, std::vector<SealedEvent> events) {
    if (events.empty()) return {};
    if (!vault.store) return fail(EditError::Storage);
    auto written = update_store_if(*vault.store, [&](Data& data) {
        std::int64_t largest = 0;
        std::unordered_set<Uuid> ids;
        ids.reserve(data.events.size() + events.size());
        for (const auto& row : data.events) {
            largest = std::max(largest, row.local_order);
            ids.insert(row.event_id);
        }
        // Numbers past the signed 64-bit range cannot be given: refuse rather than wrap.
        if (largest > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(events.size())) return false;
        std::int64_t next = largest + 1;
        for (const auto& sealed : events) {
            if (!ids.insert(sealed.event_id).second) return false;
            data.events.push_back(Row{sealed.event_id, sealed.client_id, sealed.blob, std::nullopt, next++});
        }
        return true;
    });
    if (!written || !*written) return fail(EditError::Storage);
    for (const auto& sealed : events) apply_vault_event(vault, sealed.event);
    return {};
}

void apply_vault_event(Vault& vault, const VaultEvent& event) {
    if (!vault.applied_event_ids.insert(event.event_id).second) return;
    std::visit(Applier{vault}, event.data);
}

void rebuild_vault_from_log(Vault& vault) {
    if (!vault.vault_key || !vault.store) return;
    // Copies taken under the store's mutex; decrypting and parsing run without it.
    std::vector<PendingRow> rows = vault.store->read([](const Data& data) {
        std::vector<const Row*> synced;
        for (const auto& row : data.events) {
            if (row.seq) synced.push_back(&row);
        }
        std::stable_sort(synced.begin(), synced.end(), [](const Row* a, const Row* b) { return *a->seq < *b->seq; });
        std::vector<PendingRow> ordered;
        ordered.reserve(data.events.size());
        for (const Row* row : synced) ordered.push_back(PendingRow{row->blob, row->event_id, row->client_id});
        for (auto& row : pending_rows_in_order(data.events)) ordered.push_back(std::move(row));
        return ordered;
    });

    Vault fresh;  // only its three collections are used
    fresh.applied_event_ids.reserve(rows.size());
    for (const auto& row : rows) {
        auto event = open_row(row, *vault.vault_key, vault.user_id);
        if (event) apply_vault_event(fresh, *event);
    }
    vault.applied_event_ids = std::move(fresh.applied_event_ids);
    vault.deleted_account_ids = std::move(fresh.deleted_account_ids);
    vault.accounts = std::move(fresh.accounts);
}

void reset_vault(Vault& vault) {
    if (vault.vault_key) {
        vault.vault_key->wipe();
        vault.vault_key.reset();
    }
    vault.applied_event_ids = decltype(vault.applied_event_ids){};
    vault.deleted_account_ids = decltype(vault.deleted_account_ids){};
    vault.accounts = decltype(vault.accounts){};
}

}  // namespace brenlow
