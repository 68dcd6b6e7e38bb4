/*
 * Derives password keys with Argon2id, wraps and unwraps the vault key, and converts the stored
 * key material to and from JSON. create_vault_keys draws the vault key, recovery key and salt,
 * then derive_password_key runs check_kdf_params, normalize_password and crypto_pwhash.
 * wrap_vault_key seals the vault key under associated data from wrapped_key_aad. The unlock
 * functions open the blob with the same associated data and accept only a 32-byte plaintext.
 * Secret intermediates go into buffers that wipe themselves or are wiped explicitly: WipedUtf16
 * for ICU, SecretBytes, and Key32::wipe.
 */
#include "core/vault_keys.hpp"

#include <array>
#include <climits>
#include <vector>

#include <sodium.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "core/base32.hpp"
#include "core/sodium_init.hpp"

namespace brenlow {
namespace {

// A UTF-16 buffer for a password on its way through ICU; wiped over its whole capacity when dropped.
class WipedUtf16 {
public:
    explicit WipedUtf16(std::size_t size) : units_(size) {}
    // The wipe covers the whole capacity rather than the size, so no unit the vector reserved is
    // left unwiped.
    ~WipedUtf16() { secure_wipe(units_.data(), units_.capacity() * sizeof(UChar)); }
    WipedUtf16(const WipedUtf16&) = delete;
    WipedUtf16& operator=(const WipedUtf16&) = delete;
    UChar* data() noexcept { return units_.data(); }
    std::int32_t size() const noexcept { return static_cast<std::int32_t>(units_.size()); }

private:
    std::vector<UChar> units_;
};

// Key32 from a plaintext that must be exactly 32 bytes.
Result<Key32, UnwrapError> key_from_plaintext(const SecretBytes& plaintext) {
    // A blob that authenticates but holds, say, 16 bytes still fails here, as Unsupported.
    if (plaintext.size() != Key32::size()) return fail(UnwrapError::Unsupported);
    return Key32(std::span<const std::uint8_t, 32>(plaintext.data(), 32));
}

}  // namespace

std::string wrapped_key_aad(std::string_view label, const Uuid& user_id) {
    // Opening a blob needs this text byte for byte. Changing the prefix or separators makes every
    // stored wrap unreadable. Another user's id makes the blob fail to authenticate, which
    // unlock_with_password reports as WrongPassword.
    std::string aad = "brenlow.vk.v1|";
    aad += label;
    aad += '|';
    aad += format_uuid(user_id);
    return aad;
}

Result<void, CryptoError> check_kdf_params(const KdfParams& params) {
    // All bounds are inclusive. The check runs before normalisation and Argon2id, so stored
    // parameters outside the bounds never cause the memory to be allocated.
    if (params.alg != kKdfAlg || params.salt.size() != kKdfSaltBytes || params.opslimit < kKdfOpslimitMin ||
        params.opslimit > kKdfOpslimitMax || params.memlimit < kKdfMemlimitMin || params.memlimit > kKdfMemlimitMax) {
        return fail(CryptoError::Unsupported);
    }
    return {};
}

Result<SecretBytes, CryptoError> normalize_password(std::string_view password) {
    // ICU takes int32 lengths. A longer password is rejected here rather than truncated by the
    // cast.
    if (password.size() > static_cast<std::size_t>(INT32_MAX)) return fail(CryptoError::Kdf);
    const auto length = static_cast<std::int32_t>(password.size());
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return fail(CryptoError::Kdf);

    // Every buffer is sized by a preflight first, so none is reallocated and leaves an unwiped copy.
    std::int32_t utf16_length = 0;
    // Preflight: with no destination, ICU stores the needed length and sets
    // U_BUFFER_OVERFLOW_ERROR, which is expected. Any other failure code, as for malformed UTF-8,
    // ends with Kdf.
    u_strFromUTF8(nullptr, 0, &utf16_length, password.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(CryptoError::Kdf);
    // ICU functions do nothing when given a failure status, so the overflow code from the
    // preflight must be cleared before the real call.
    status = U_ZERO_ERROR;
    // The extra unit leaves room for the terminator ICU appends when space allows.
    WipedUtf16 utf16(static_cast<std::size_t>(utf16_length) + 1);
    u_strFromUTF8(utf16.data(), utf16.size(), nullptr, password.data(), length, &status);
    if (U_FAILURE(status)) return fail(CryptoError::Kdf);

    // Only utf16_length units are normalised, so the terminator slot in the buffer is not read as
    // input.
    const std::int32_t normalized_length = unorm2_normalize(nfc, utf16.data(), utf16_length, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(CryptoError::Kdf);
    status = U_ZERO_ERROR;
    WipedUtf16 normalized(static_cast<std::size_t>(normalized_length) + 1);
    unorm2_normalize(nfc, utf16.data(), utf16_length, normalized.data(), normalized.size(), &status);
    if (U_FAILURE(status)) return fail(CryptoError::Kdf);

    std::int32_t utf8_length = 0;
    // Same preflight pattern for the conversion back to UTF-8, sized from normalized_length rather
    // than the buffer size.
    u_strToUTF8(nullptr, 0, &utf8_length, normalized.data(), normalized_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(CryptoError::Kdf);
    status = U_ZERO_ERROR;
    SecretBytes utf8(static_cast<std::size_t>(utf8_length) + 1);
    u_strToUTF8(reinterpret_cast<char*>(utf8.data()), static_cast<std::int32_t>(utf8.size()), nullptr, normalized.data(),
                normalized_length, &status);
    if (U_FAILURE(status)) return fail(CryptoError::Kdf);
    // This drops the terminator slot. For example, "é" needs 2 UTF-8 bytes, so the buffer of 3
    // shrinks to 2.
    utf8.resize(static_cast<std::size_t>(utf8_length));  // shrinking keeps the buffer; nothing is copied
    return utf8;
}

Result<Key32, CryptoError> derive_password_key(std::string_view password, const KdfParams& params) {
    // Parameters are checked before the password is touched, so bad parameters yield Unsupported,
    // never Kdf.
    if (auto checked = check_kdf_params(params); !checked) return fail(checked.error());
    auto normalized = normalize_password(password);
    if (!normalized) return fail(normalized.error());
    ensure_sodium();
    // crypto_pwhash fills all 32 bytes. On failure this key is dropped with the failed result.
    Key32 key;
    // libsodium takes the memory in bytes and drops the remainder below a whole KiB itself.
    if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(normalized->data()), normalized->size(),
                      params.salt.data(), static_cast<unsigned long long>(params.opslimit),
                      static_cast<std::size_t>(params.memlimit), crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail(CryptoError::Kdf);
    }
    return key;
}

SealedBlob wrap_vault_key(const Key32& vault_key, const Key32& wrapping_key, std::string_view label,
                          const Uuid& user_id) {
    // The sealed plaintext is exactly the vault key's 32 bytes, which key_from_plaintext later
    // requires.
    return seal_blob(wrapping_key, vault_key.span(), wrapped_key_aad(label, user_id));
}

Result<NewVaultKeys, CryptoError> create_vault_keys(std::string_view password, const Uuid& user_id, KdfCost cost) {
    ensure_sodium();
    Key32 vault_key = random_key();
    Key32 recovery_key = random_key();
    // The cost is not checked here. The check inside derive_password_key turns an out-of-bounds
    // cost into Unsupported before any derivation.
    KdfParams params{std::string(kKdfAlg), std::vector<std::uint8_t>(kKdfSaltBytes), cost.opslimit, cost.memlimit};
    randombytes_buf(params.salt.data(), params.salt.size());
    // On failure the drawn keys wipe themselves as they go out of scope.
    auto password_key = derive_password_key(password, params);
    if (!password_key) return fail(password_key.error());
    WrappedVaultKeys wrapped{wrap_vault_key(vault_key, *password_key, kPasswordWrapLabel, user_id), std::move(params),
                             wrap_vault_key(vault_key, recovery_key, kRecoveryWrapLabel, user_id)};
    // The password key is wiped as soon as both wraps exist. The recovery wrap does not need it.
    password_key->wipe();
    return NewVaultKeys{std::move(vault_key), std::move(recovery_key), std::move(wrapped)};
}

Result<Key32, UnwrapError> unlock_with_password(std::string_view password, const WrappedVaultKeys& keys,
                                                const Uuid& user_id) {
    auto password_key = derive_password_key(password, keys.password_kdf);
    // Every derivation failure maps to Unsupported. This includes Kdf for a password that is not
    // well-formed UTF-8, so such a password never reports WrongPassword.
    if (!password_key) return fail(UnwrapError::Unsupported);
    auto plaintext = open_blob(keys.wrapped_by_password, *password_key, wrapped_key_aad(kPasswordWrapLabel, user_id));
    password_key->wipe();
    if (!plaintext) {
        // Only a Decrypt error means the password was wrong. Other open_blob errors describe the
        // blob and map to Unsupported.
        return fail(plaintext.error() == CryptoError::Decrypt ? UnwrapError::WrongPassword : UnwrapError::Unsupported);
    }
    return key_from_plaintext(*plaintext);
}

Result<Key32, UnwrapError> unlock_with_recovery_key(std::string_view typed_key, const WrappedVaultKeys& keys,
                                                    const Uuid& user_id) {
    auto decoded = base32_decode_lenient(typed_key);
    // Text that decodes, but not to exactly 32 bytes, is Unsupported rather than WrongRecoveryKey.
    if (!decoded || decoded->size() != Key32::size()) return fail(UnwrapError::Unsupported);
    const Key32 recovery_key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
    // Once recovery_key holds the bytes, the decoded copy is wiped.
    decoded->wipe();
    auto plaintext = open_blob(keys.wrapped_by_recovery, recovery_key, wrapped_key_aad(kRecoveryWrapLabel, user_id));
    if (!plaintext) {
        return fail(plaintext.error() == CryptoError::Decrypt ? UnwrapError::WrongRecoveryKey
                                                              : UnwrapError::Unsupported);
    }
    return key_from_plaintext(*plaintext);
}

JsonValue kdf_params_to_value(const KdfParams& params) {
    JsonValue value = JsonValue::object();
    put_value_str_field(value, "alg", params.alg);
    put_value_base64_field(value, "salt", params.salt);
    put_value_int_field(value, "opslimit", params.opslimit);
    put_value_int_field(value, "memlimit", params.memlimit);
    return value;
}

Result<std::string, JsonError> kdf_params_to_json(const KdfParams& params) { return write_json(kdf_params_to_value(params)); }

Result<KdfParams, JsonError> kdf_params_from_value(const JsonValue& value) {
    // The indices passed to text, base64 and integer below follow this list's order, which is also
    // the array form's order.
    auto record = RecordReader::open(value, {"alg", "salt", "opslimit", "memlimit"});
    if (!record) return fail(std::move(record.error()));
    auto alg = record->text(0);
    if (!alg) return fail(std::move(alg.error()));
    auto salt = record->base64(1);
    if (!salt) return fail(std::move(salt.error()));
    auto opslimit = record->integer(2);
    if (!opslimit) return fail(std::move(opslimit.error()));
    auto memlimit = record->integer(3);
    if (!memlimit) return fail(std::move(memlimit.error()));
    return KdfParams{std::move(*alg), std::move(*salt), *opslimit, *memlimit};
}

Result<KdfParams, JsonError> parse_kdf_params_text(std::string_view text) {
    // Duplicate members are kept so that RecordReader can reject a repeated member, instead of the
    // parser picking one.
    auto value = parse_json(text, DuplicateMembers::Keep);
    if (!value) return fail(std::move(value.error()));
    return kdf_params_from_value(*value);
}

Result<KdfParams, JsonError> parse_kdf_params(std::span<const std::uint8_t> bytes) {
    // The bytes are viewed as text without copying. The JSON parser does the checking.
    return parse_kdf_params_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

JsonValue wrapped_vault_keys_to_value(const WrappedVaultKeys& keys) {
    JsonValue value = JsonValue::object();
    value["wrapped_by_password"] = sealed_blob_to_value(keys.wrapped_by_password);
    value["password_kdf"] = kdf_params_to_value(keys.password_kdf);
    value["wrapped_by_recovery"] = sealed_blob_to_value(keys.wrapped_by_recovery);
    return value;
}

Result<std::string, JsonError> wrapped_vault_keys_to_json(const WrappedVaultKeys& keys) {
    return write_json(wrapped_vault_keys_to_value(keys));
}

Result<WrappedVaultKeys, JsonError> wrapped_vault_keys_from_value(const JsonValue& value) {
    auto record = RecordReader::open(value, {"wrapped_by_password", "password_kdf", "wrapped_by_recovery"});
    if (!record) return fail(std::move(record.error()));
    // All three members are fetched and checked before any nested value is parsed, so a missing
    // member is reported first.
    auto members = std::array{record->member(0), record->member(1), record->member(2)};
    for (auto& member : members) {
        if (!member) return fail(std::move(member.error()));
    }
    // Each nested value goes through its own reader, which checks only its shape.
    auto by_password = sealed_blob_from_value(*members[0].value());
    if (!by_password) return fail(std::move(by_password.error()));
    auto kdf = kdf_params_from_value(*members[1].value());
    if (!kdf) return fail(std::move(kdf.error()));
    auto by_recovery = sealed_blob_from_value(*members[2].value());
    if (!by_recovery) return fail(std::move(by_recovery.error()));
    return WrappedVaultKeys{std::move(*by_password), std::move(*kdf), std::move(*by_recovery)};
}

Result<WrappedVaultKeys, JsonError> parse_wrapped_vault_keys_text(std::string_view text) {
    auto value = parse_json(text, DuplicateMembers::Keep);
    if (!value) return fail(std::move(value.error()));
    return wrapped_vault_keys_from_value(*value);
}

Result<WrappedVaultKeys, JsonError> parse_wrapped_vault_keys(std::span<const std::uint8_t> bytes) {
    return parse_wrapped_vault_keys_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace brenlow
