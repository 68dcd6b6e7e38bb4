#pragma once
// The vault's keys: the password key derived with Argon2id, the vault key wrapped under the password
// key and under the recovery key, and the JSON forms of KdfParams and WrappedVaultKeys.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/seal.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"

namespace brenlow {

// Argon2id parameters of a password key. Fields in declaration order (also the JSON member order).
struct KdfParams {
    std::string alg;                 // kKdfAlg: Argon2id, version 19 (0x13)
    std::vector<std::uint8_t> salt;  // 16 random bytes
    std::int64_t opslimit = 0;       // passes (time cost)
    std::int64_t memlimit = 0;       // memory in bytes

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::string_view kKdfAlg = "argon2id13";
inline constexpr std::size_t kKdfSaltBytes = 16;
// Bounds accepted for stored parameters, all inclusive.
inline constexpr std::int64_t kKdfOpslimitMin = 1;
inline constexpr std::int64_t kKdfOpslimitMax = 10;
inline constexpr std::int64_t kKdfMemlimitMin = 8388608;     // 8 MiB
inline constexpr std::int64_t kKdfMemlimitMax = 1073741824;  // 1 GiB
// The parameters of every new vault.
inline constexpr std::int64_t kNewVaultOpslimit = 3;
inline constexpr std::int64_t kNewVaultMemlimit = 67108864;  // 64 MiB

// The vault key wrapped twice, as stored with the account. Fields in declaration order.
struct WrappedVaultKeys {
    SealedBlob wrapped_by_password;  // the vault key sealed under the password key
    KdfParams password_kdf;          // parameters of that password key
    SealedBlob wrapped_by_recovery;  // the vault key sealed under the recovery key

    friend bool operator==(const WrappedVaultKeys&, const WrappedVaultKeys&) = default;
};

// The keys of a new vault. The caller owns both secret keys; they wipe themselves when dropped.
struct NewVaultKeys {
    Key32 vault_key;
    Key32 recovery_key;
    WrappedVaultKeys wrapped;
};

// Why the vault key could not be unwrapped.
enum class UnwrapError {
    WrongPassword,     // the password-wrapped key did not authenticate
    WrongRecoveryKey,  // the recovery-wrapped key did not authenticate
    Unsupported,       // unsupported format or parameters, a recovery key that is not 32 bytes of base32, ...
};

// Labels of the two wraps inside their associated data.
inline constexpr std::string_view kPasswordWrapLabel = "password";
inline constexpr std::string_view kRecoveryWrapLabel = "recovery";

// The associated data of a wrapped vault key: "brenlow.vk.v1|<label>|<user id, lower-case hyphenated>".
[[nodiscard]] std::string wrapped_key_aad(std::string_view label, const Uuid& user_id);

// Checks stored parameters before any work: alg exactly kKdfAlg, a 16-byte salt, opslimit 1..10,
// memlimit 8 MiB..1 GiB. Unsupported on any failure.
[[nodiscard]] Result<void, CryptoError> check_kdf_params(const KdfParams& params);

// The password in Unicode Normalization Form C (canonical forms only; compatibility characters keep
// their identity), as UTF-8 in a self-wiping buffer. Every intermediate buffer is wiped. Kdf: the
// password is not well-formed UTF-8 (or is longer than 2^31 - 1 bytes).
[[nodiscard]] Result<SecretBytes, CryptoError> normalize_password(std::string_view password);

// Derives the 32-byte password key: checks the parameters (Unsupported), normalises the password to
// NFC and runs Argon2id v19 with parallelism 1, `opslimit` passes and `memlimit` bytes (whole KiB, the
// remainder dropped), no secret and no associated data. Kdf: Argon2id or the normalisation failed.
// The normalised copy is wiped on every path. Blocking (tens of milliseconds to seconds).
[[nodiscard]] Result<Key32, CryptoError> derive_password_key(std::string_view password, const KdfParams& params);

// Seals a vault key under a wrapping key (password or recovery key) with the wrap's associated data.
[[nodiscard]] SealedBlob wrap_vault_key(const Key32& vault_key, const Key32& wrapping_key, std::string_view label,
                                        const Uuid& user_id);

// The Argon2id cost of a new vault's password key: the program's values unless tests lower them.
struct KdfCost {
    std::int64_t opslimit = kNewVaultOpslimit;
    std::int64_t memlimit = kNewVaultMemlimit;
};

// Makes the keys of a new vault: random vault key, recovery key and salt; the password key at the given
// cost (opslimit 3 and 64 MiB by default); the vault key wrapped under both. Kdf when the derivation
// fails, Unsupported for a cost outside the accepted bounds (the drawn keys are wiped). Blocking (one
// Argon2id run).
[[nodiscard]] Result<NewVaultKeys, CryptoError> create_vault_keys(std::string_view password, const Uuid& user_id,
                                                                  KdfCost cost = {});

// Unwraps the vault key with the master password. WrongPassword: the blob did not authenticate (wrong
// password, or another account's keys); Unsupported: bad parameters, a failed derivation, an
// unsupported blob or a plaintext that is not 32 bytes. The password key is wiped on every path. Blocking.
[[nodiscard]] Result<Key32, UnwrapError> unlock_with_password(std::string_view password, const WrappedVaultKeys& keys,
                                                              const Uuid& user_id);

// Unwraps the vault key with a typed recovery key (lenient base32 of 32 bytes, used directly as the
// cipher key). WrongRecoveryKey: the blob did not authenticate; Unsupported: text that does not decode
// to exactly 32 bytes, an unsupported blob or a plaintext that is not 32 bytes.
[[nodiscard]] Result<Key32, UnwrapError> unlock_with_recovery_key(std::string_view typed_key,
                                                                  const WrappedVaultKeys& keys, const Uuid& user_id);

// JSON forms. Writers: compact, members in declaration order, bytes as padded standard base64.
// Readers: an object (members in any order, others skipped, a repeated member an error, all required)
// or an array of the values in declaration order (exactly 4 for KdfParams, 3 for WrappedVaultKeys);
// only the shape is checked (derive_password_key and open_blob check the values).
[[nodiscard]] JsonValue kdf_params_to_value(const KdfParams& params);
[[nodiscard]] Result<std::string, JsonError> kdf_params_to_json(const KdfParams& params);
[[nodiscard]] Result<KdfParams, JsonError> kdf_params_from_value(const JsonValue& value);
[[nodiscard]] Result<KdfParams, JsonError> parse_kdf_params_text(std::string_view text);
[[nodiscard]] Result<KdfParams, JsonError> parse_kdf_params(std::span<const std::uint8_t> bytes);

[[nodiscard]] JsonValue wrapped_vault_keys_to_value(const WrappedVaultKeys& keys);
[[nodiscard]] Result<std::string, JsonError> wrapped_vault_keys_to_json(const WrappedVaultKeys& keys);
[[nodiscard]] Result<WrappedVaultKeys, JsonError> wrapped_vault_keys_from_value(const JsonValue& value);
[[nodiscard]] Result<WrappedVaultKeys, JsonError> parse_wrapped_vault_keys_text(std::string_view text);
[[nodiscard]] Result<WrappedVaultKeys, JsonError> parse_wrapped_vault_keys(std::span<const std::uint8_t> bytes);

}  // namespace brenlow
