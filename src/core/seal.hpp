#pragma once
// Sealing byte strings with XChaCha20-Poly1305 under a 32-byte key, and the JSON form of a sealed blob.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace brenlow {

// Why opening, key derivation or a cryptographic parameter check failed.
enum class CryptoError {
    Decrypt,      // authentication failed: wrong key, wrong associated data, altered or truncated ciphertext
    Unsupported,  // a blob or parameter set this version does not handle
    Kdf,          // the Argon2id computation (or the password's normalisation) reported a failure
};

// The cipher name and format version of every blob this program writes.
inline constexpr std::string_view kSealAlg = "xchacha20poly1305";
inline constexpr std::int64_t kSealVersion = 1;
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;

// A sealed byte string. Fields in declaration order (also the order of its JSON members).
struct SealedBlob {
    std::string alg;                  // cipher name; kSealAlg for every blob this program writes
    std::vector<std::uint8_t> ct;     // ciphertext followed by the 16-byte tag (plaintext length + 16)
    std::vector<std::uint8_t> nonce;  // 24 bytes
    std::int64_t v = 0;               // format version; kSealVersion

    friend bool operator==(const SealedBlob&, const SealedBlob&) = default;
};

// Views text as bytes (for sealing JSON texts).
[[nodiscard]] inline std::span<const std::uint8_t> byte_span(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A fresh random 32-byte key from the operating system's random source (a failing source ends the process).
[[nodiscard]] Key32 random_key();

// Seals `plaintext` under `key` with associated data `aad` and a fresh random nonce. Never fails: a
// failing random source or cipher ends the process with a message.
[[nodiscard]] SealedBlob seal_blob(const Key32& key, std::span<const std::uint8_t> plaintext, std::string_view aad);

// Opens a sealed blob with the key. Unsupported: `v` not 1, `alg` not exactly kSealAlg, or a nonce
// that is not 24 bytes (nothing is decrypted). Decrypt: ct shorter than the tag, wrong key, wrong
// associated data or any altered byte.
[[nodiscard]] Result<SecretBytes, CryptoError> open_blob(const SealedBlob& blob, const Key32& key, std::string_view aad);

// The blob as a JSON object with members alg, ct, nonce, v (bytes as padded standard base64).
[[nodiscard]] JsonValue sealed_blob_to_value(const SealedBlob& blob);
// The compact JSON text of the blob (no white space, members in declaration order). Fails only when
// `alg` holds ill-formed UTF-8, which no blob read or made by this program does.
[[nodiscard]] Result<std::string, JsonError> sealed_blob_to_json(const SealedBlob& blob);

// Reads a blob from a JSON value: an object (members in any order, others skipped, a repeated member
// an error, all four required) or an array of exactly four values. `alg` a string; `ct` and `nonce`
// canonical padded base64; `v` an integer within signed 64 bits. Values are not checked here
// (open_blob does): a blob with v 2 or another alg reads fine.
[[nodiscard]] Result<SealedBlob, JsonError> sealed_blob_from_value(const JsonValue& value);
// Reads a blob from its JSON text; white space may surround it, nothing else may follow it.
[[nodiscard]] Result<SealedBlob, JsonError> parse_sealed_blob_text(std::string_view text);
// As parse_sealed_blob_text, from bytes.
[[nodiscard]] Result<SealedBlob, JsonError> parse_sealed_blob(std::span<const std::uint8_t> bytes);

}  // namespace brenlow
