/*
 * Turns account edits into sealed vault events and reads them back. Writing goes through a JSON
 * tree written in canonical form, with the base32 secret wiped from the tree and the plaintext
 * wiped once sealed; the sealed blob is bound to the user and event ids through its additional
 * data. Reading tries the canonical-form reader first and falls back to a full JSON parse that
 * applies the same type rules. Type names are tied to the position of each alternative in
 * EventData.
 */
#include "core/events.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/base32.hpp"
#include "core/crypto.hpp"
#include "core/event_text.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

// Position i names the EventData alternative with index i: event_type_text indexes this array by
// the variant index, and the general reader compares against entries by position, so the order
// must follow the variant.
constexpr std::array<std::string_view, 4> kTypeTexts = {
    "account.added.v1",
    "account.renamed.v1",
    "account.favorited.v1",
    "account.deleted.v1",
};

JsonValue domains_value(const std::vector<std::string>& domains) {
    JsonValue array = JsonValue::array();
    for (const auto& d : domains) array.push_back(d);
    return array;
}

// The "data" object of an event. The canonical writer sorts the keys, so the order here does not matter.
struct DataObject {
    JsonValue value = JsonValue::object();
    bool has_secret = false;  // the base32 secret inside `value` is wiped after writing

    // Only this alternative puts a secret into the tree, so only it sets has_secret.
    void operator()(const AccountAdded& d) {
        value["account_id"] = format_uuid(d.account_id);
        value["algorithm"] = std::string(otp_algorithm_text(d.algorithm));
        value["digits"] = d.digits;
        value["domains"] = domains_value(d.domains);
        value["issuer"] = d.issuer;
        value["label"] = d.label;
        value["period"] = d.period;
        value["secret"] = base32_encode(d.secret.span());
        has_secret = true;
    }
    void operator()(const AccountRenamed& d) {
        value["account_id"] = format_uuid(d.account_id);
        value["domains"] = domains_value(d.domains);
        value["issuer"] = d.issuer;
        value["label"] = d.label;
    }
    void operator()(const AccountFavorited& d) {
        value["account_id"] = format_uuid(d.account_id);
        value["favorite"] = d.favorite;
    }
    void operator()(const AccountDeleted& d) { value["account_id"] = format_uuid(d.account_id); }
};

std::int64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives 0 rather than a negative time stamp.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Builds the canonical plaintext; the secret's base32 text inside the tree is wiped before returning.
std::string build_plaintext(const VaultEvent& event) {
    DataObject data;
    std::visit(data, event.data);
    JsonValue envelope = JsonValue::object();
    envelope["client_id"] = format_uuid(event.client_id);
    envelope["created_at"] = format_utc_ms(event.created_at);
    // The data tree is moved into the envelope, so its secret is wiped below through the envelope.
    envelope["data"] = std::move(data.value);
    envelope["event_id"] = format_uuid(event.event_id);
    envelope["type"] = std::string(event_type_text(event.data));
    std::string out;
    write_canonical_json(envelope, out);
    // Runs after the canonical text is written, since the writer reads the secret from the tree;
    // the returned text still holds the secret, and seal_event and sealed_event_size wipe it after
    // use.
    if (data.has_secret) wipe_string(envelope["data"]["secret"].get_ref<std::string&>());
    return out;
}

std::optional<Uuid> read_uuid(const JsonValue& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    // A missing member, a non-string value or text that parse_uuid rejects all give none.
    return parse_uuid(found->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> event_field_str(const JsonValue& data, std::string_view key) {
    auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get_ref<const std::string&>();
}

// Returns any JSON integer as int64, negative ones included; the caller here checks the range
// itself (digits 6 or 8, period 30 or 60). An unsigned value above the int64 maximum gives none
// rather than wrapping.
std::optional<std::int64_t> event_field_u32(const JsonValue& data, std::string_view key) {
    auto found = data.find(key);
    if (found == data.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto v = found->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;  // floats (a fraction or an exponent), strings and the rest
}

std::optional<Uuid> event_field_uuid(const JsonValue& data) { return read_uuid(data, "account_id"); }

std::optional<std::vector<std::string>> event_field_domains(const JsonValue& data) {
    auto found = data.find("domains");
    if (found == data.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> domains;
    domains.reserve(found->size());
    for (const auto& d : *found) {
        // One non-string element rejects the whole list; an empty array gives an empty list.
        if (!d.is_string()) return std::nullopt;
        domains.push_back(d.get_ref<const std::string&>());
    }
    return domains;
}

std::string_view event_type_text(const EventData& data) noexcept { return kTypeTexts[data.index()]; }

bool is_known_event_type(std::string_view type) noexcept {
    for (auto t : kTypeTexts) {
        if (t == type) return true;
    }
    return false;
}

std::string event_aad(const Uuid& user_id, const Uuid& event_id) {
    // The text is 2L+1 bytes of '|' (L = kUuidTextLength); the two ids overwrite the first and
    // last L bytes, leaving one '|' between them: user id, '|', event id.
    std::string aad(2 * kUuidTextLength + 1, '|');
    format_uuid_to(user_id, std::span<char, kUuidTextLength>(aad.data(), kUuidTextLength));
    format_uuid_to(event_id, std::span<char, kUuidTextLength>(aad.data() + kUuidTextLength + 1, kUuidTextLength));
    return aad;
}

std::string event_plaintext(const VaultEvent& event) { return build_plaintext(event); }

std::size_t sealed_event_size(EventData data) {
    // Ids and time stamp have fixed widths, and base64 lengths depend only on the byte counts: a blob of
    // zero bytes with the real lengths has the real JSON length.
    VaultEvent event;
    event.data = std::move(data);
    std::string plaintext = build_plaintext(event);
    // Only the lengths of ct and nonce matter to the JSON length, so zero bytes of the sealed
    // sizes are used.
    SealedBlob blob;
    blob.alg = std::string(kSealAlg);
    blob.ct.assign(plaintext.size() + kSealTagBytes, 0);
    blob.nonce.assign(kSealNonceBytes, 0);
    blob.v = kSealVersion;
    wipe_string(plaintext);
    auto text = sealed_blob_to_json(blob);
    // A blob that cannot be written gives the largest size, so any comparison against a limit
    // fails.
    return text ? text->size() : std::numeric_limits<std::size_t>::max();
}

Result<SealedEvent, EditError> seal_event(const Key32& key, const Uuid& user_id, const Uuid& client_id,
                                          EventData data) {
    VaultEvent event;
    // The event id is a version-7 UUID drawn from the same millisecond as created_at.
    event.created_at = wall_clock_ms();
    event.event_id = new_uuid_v7(event.created_at);
    event.client_id = client_id;
    event.data = std::move(data);

    std::string plaintext = build_plaintext(event);
    // The additional data ties the sealed blob to this user and event id; opening it needs the
    // same pair.
    const std::string aad = event_aad(user_id, event.event_id);
    const SealedBlob blob = seal_blob(key, byte_span(plaintext), aad);
    // Wiped as soon as it is sealed; the blob holds only ciphertext.
    wipe_string(plaintext);
    auto text = sealed_blob_to_json(blob);
    if (!text) {
        // The blob's only text is the constant cipher name: writing it cannot fail.
        std::fputs("SealedBlob é sempre serializável\n", stderr);
        std::abort();
    }
    // The limit applies to the serialized blob text, after sealing, not to the plaintext.
    if (text->size() > kMaxSealedEventBytes) return fail(EditError::TooLarge);

    SealedEvent sealed;
    sealed.event_id = event.event_id;
    sealed.client_id = event.client_id;
    sealed.blob.assign(text->begin(), text->end());
    // The plain event is kept alongside the blob for the caller.
    sealed.event = std::move(event);
    return sealed;
}

Result<SealedEvent, EditError> seal_vault_event(Vault& vault, EventData data) {
    // A locked vault is reported before a missing store.
    if (!vault.vault_key) return fail(EditError::Locked);
    if (!vault.store) return fail(EditError::Storage);

    // Read without copying the store; only a store without one changes (and is written) here.
    std::optional<Uuid> client_id = vault.store->read([](const Data& d) { return d.client_id; });
    if (!client_id) {
        // The callback checks again inside the update, so if another writer stored a client id
        // since the read, that id is kept and the callback returns false.
        auto drawn = update_store_if(*vault.store, [&](Data& d) {
            const bool had = d.client_id.has_value();
            if (!had) d.client_id = new_uuid_v4();
            client_id = d.client_id;
            return !had;
        });
        if (!drawn) return fail(EditError::Storage);
    }
    return seal_event(*vault.vault_key, vault.user_id, *client_id, std::move(data));
}

Result<VaultEvent, EventParseError> parse_vault_event(std::span<const std::uint8_t> plaintext) {
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    // Texts as this program writes them are read without a JSON tree; the general reader takes the rest.
    if (auto event = read_canonical_event(text)) return std::move(*event);
    // Any text the JSON parser rejects is Malformed.
    auto parsed = parse_json(text, DuplicateMembers::Keep);
    if (!parsed) return fail(EventParseError::Malformed);
    return parse_vault_event_json(*parsed);
}

Result<VaultEvent, EventParseError> parse_vault_event_json(JsonValue& root) {
    constexpr auto bad = EventParseError::Malformed;
    // Every failure below is the same Malformed error; the envelope is checked before the data
    // object.
    if (!root.is_object()) return fail(bad);
    VaultEvent event;
    auto event_id = read_uuid(root, "event_id");
    if (!event_id) return fail(bad);
    event.event_id = *event_id;
    auto client_id = read_uuid(root, "client_id");
    if (!client_id) return fail(bad);
    event.client_id = *client_id;
    auto type = event_field_str(root, "type");
    // An unknown type is rejected here, so the final else below only ever sees the deleted type.
    if (!type || !is_known_event_type(*type)) return fail(bad);
    auto created = event_field_str(root, "created_at");
    if (!created) return fail(bad);
    auto created_at = parse_rfc3339_ms(*created);
    if (!created_at) return fail(bad);
    event.created_at = *created_at;
    auto data_it = root.find("data");
    if (data_it == root.end() || !data_it->is_object()) return fail(bad);
    JsonValue& data = *data_it;
    auto account_id = event_field_uuid(data);
    // Every type needs account_id, checked before the type-specific members.
    if (!account_id) return fail(bad);

    // kTypeTexts[2] is the favorited type; favorite must be a JSON boolean.
    if (*type == kTypeTexts[2]) {
        auto favorite = data.find("favorite");
        if (favorite == data.end() || !favorite->is_boolean()) return fail(bad);
        event.data = AccountFavorited{favorite->get<bool>(), *account_id};
    } else if (*type == kTypeTexts[1]) {
        auto issuer = event_field_str(data, "issuer");
        auto label = event_field_str(data, "label");
        auto domains = event_field_domains(data);
        if (!issuer || !label || !domains) return fail(bad);
        event.data = AccountRenamed{std::move(*issuer), std::move(*label), std::move(*domains), *account_id};
    } else if (*type == kTypeTexts[0]) {
        auto secret_it = data.find("secret");
        if (secret_it == data.end() || !secret_it->is_string()) return fail(bad);
        // The text in the tree is the secret too: it is wiped as soon as it is decoded.
        auto& secret_text = secret_it->get_ref<std::string&>();
        auto secret = base32_decode_lenient(secret_text);
        // Wiped whether or not decoding succeeded, before any later check can return.
        wipe_string(secret_text);
        // An empty result, such as from a single symbol, is rejected along with a decode failure.
        if (!secret || secret->empty()) return fail(bad);
        auto digits = event_field_u32(data, "digits");
        auto period = event_field_u32(data, "period");
        if (!digits || !period) return fail(bad);
        // Only 6 or 8 digits and a 30 or 60 second period pass, so the int64 values are narrowed
        // only after this check.
        if (*digits != 8 && *digits != 6) return fail(bad);
        if (*period != 60 && *period != 30) return fail(bad);
        auto issuer = event_field_str(data, "issuer");
        auto label = event_field_str(data, "label");
        if (!issuer || !label) return fail(bad);
        auto algorithm_text = event_field_str(data, "algorithm");
        if (!algorithm_text) return fail(bad);
        auto algorithm = parse_otp_algorithm(*algorithm_text);
        if (!algorithm) return fail(bad);
        auto domains = event_field_domains(data);
        if (!domains) return fail(bad);
        AccountAdded added;
        added.issuer = std::move(*issuer);
        added.label = std::move(*label);
        added.secret = std::move(*secret);
        added.domains = std::move(*domains);
        added.account_id = *account_id;
        added.digits = static_cast<std::uint32_t>(*digits);
        added.period = static_cast<std::uint32_t>(*period);
        added.algorithm = *algorithm;
        event.data = std::move(added);
    } else {
        // Only account.deleted.v1 reaches here: it carries nothing beyond account_id.
        event.data = AccountDeleted{*account_id};
    }
    return event;
}

}  // namespace brenlow
