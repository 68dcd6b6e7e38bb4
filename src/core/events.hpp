#pragma once
// Account events: the records, their canonical plaintext, sealing a new event under the vault key, and
// reading a decrypted one. The vault is the replay of its events; it is never stored as a list of entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/otp.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "core/vault_record.hpp"

namespace brenlow {

// "account.added.v1": a new entry with all its fields.
struct AccountAdded {
    std::string issuer;
    std::string label;
    SecretBytes secret;
    std::vector<std::string> domains;
    Uuid account_id;
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
};

// "account.renamed.v1": the full new issuer, label and sites of an entry.
struct AccountRenamed {
    std::string issuer;
    std::string label;
    std::vector<std::string> domains;
    Uuid account_id;
};

// "account.favorited.v1": the entry's favourite flag.
struct AccountFavorited {
    bool favorite = false;
    Uuid account_id;
};

// "account.deleted.v1": the entry is gone for good.
struct AccountDeleted {
    Uuid account_id;
};

// What an event did; the variant index is the type's number (0 added, 1 renamed, 2 favorited, 3 deleted).
using EventData = std::variant<AccountAdded, AccountRenamed, AccountFavorited, AccountDeleted>;

// A decoded event.
struct VaultEvent {
    Uuid event_id;               // a UUID version 7 when made on this computer
    Uuid client_id;              // the installation that wrote it
    std::int64_t created_at = 0; // Unix milliseconds
    EventData data;
};

// A sealed event not yet stored: the event itself (applied once stored), the sealed blob's JSON text and the
// row identity (the same ids as in the event).
struct SealedEvent {
    VaultEvent event;
    std::vector<std::uint8_t> blob;
    Uuid event_id;
    Uuid client_id;
};

// The largest JSON text of a sealed event's blob, in bytes.
inline constexpr std::size_t kMaxSealedEventBytes = 65536;

// The type text of each variant, by index: "account.added.v1", "account.renamed.v1", ...
[[nodiscard]] std::string_view event_type_text(const EventData& data) noexcept;

// True exactly for the four type texts (byte for byte).
[[nodiscard]] bool is_known_event_type(std::string_view type) noexcept;

// The associated data of an event's seal: "<user id>|<event id>", both lower-case hyphenated.
[[nodiscard]] std::string event_aad(const Uuid& user_id, const Uuid& event_id);

// The canonical plaintext of an event: sorted keys, no white space, the time stamp as UTC text.
[[nodiscard]] std::string event_plaintext(const VaultEvent& event);

// Seals a new event under the vault's key (a new version 7 event id, the store's client id, the wall clock).
// Draws and stores the store's client id first when it has none. Locked: no vault key (nothing is written);
// Storage: writing the new client id failed; TooLarge: the sealed text exceeds 65,536 bytes (a client id
// drawn by this call stays). Does not store or apply the event.
[[nodiscard]] Result<SealedEvent, EditError> seal_vault_event(Vault& vault, EventData data);

// Seals a new event under `key` for the vault of `user_id`, as made on the computer of `client_id` (a new
// version 7 event id, the wall clock). TooLarge: the sealed text exceeds 65,536 bytes. Stores nothing.
[[nodiscard]] Result<SealedEvent, EditError> seal_event(const Key32& key, const Uuid& user_id, const Uuid& client_id,
                                                      EventData data);

// The length of the sealed blob's JSON text that seal_vault_event would make for this data (any ids, a
// time stamp of 1970 to 9999), to compare with kMaxSealedEventBytes before sealing.
[[nodiscard]] std::size_t sealed_event_size(EventData data);

// Why a decrypted plaintext is not a usable event. The replay skips such rows; callers use no detail.
enum class EventParseError {
    Malformed,  // not a JSON object, or a field missing, of the wrong type or out of range
};

// Reads and checks a decrypted event plaintext (the checks in order: JSON object, ids, type, time stamp,
// data object, account id, the fields of the type). Keys other than the named ones are ignored.
[[nodiscard]] Result<VaultEvent, EventParseError> parse_vault_event(std::span<const std::uint8_t> plaintext);

// Reads a decrypted event from its parsed JSON (what parse_vault_event does after parsing). The secret's text
// inside `root` is wiped once it is decoded.
[[nodiscard]] Result<VaultEvent, EventParseError> parse_vault_event_json(JsonValue& root);

// Field readers over an event's "data" object. Each gives none when the key is missing or holds another JSON
// type. event_field_u32: a JSON integer within signed 64 bits, returned as such (the caller checks the range;
// a fraction or exponent form fails). event_field_uuid: "account_id" as a UUID in any accepted form.
// event_field_domains: "domains" as an array of strings (possibly empty).
[[nodiscard]] std::optional<std::string> event_field_str(const JsonValue& data, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> event_field_u32(const JsonValue& data, std::string_view key);
[[nodiscard]] std::optional<Uuid> event_field_uuid(const JsonValue& data);
[[nodiscard]] std::optional<std::vector<std::string>> event_field_domains(const JsonValue& data);

}  // namespace brenlow
