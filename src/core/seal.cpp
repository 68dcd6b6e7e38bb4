/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305 and converts a SealedBlob to
 * and from JSON. seal_blob draws a fresh nonce on each call and aborts the process on any failure.
 * open_blob checks the format fields before it decrypts. The JSON functions map the fields alg,
 * ct, nonce and v in that order, and parse_sealed_blob feeds parse_sealed_blob_text, which feeds
 * sealed_blob_from_value.
 */
#include "core/seal.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "core/sodium_init.hpp"

namespace brenlow {
namespace {

// These checks tie the header's constants to libsodium's at compile time, so a mismatch stops the
// build.
static_assert(kSealNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(Key32::size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// libsodium takes associated data as unsigned char; the view's bytes are passed as they are, and
// an empty view gives length 0.
const auto* aad_bytes(std::string_view aad) { return reinterpret_cast<const unsigned char*>(aad.data()); }

}  // namespace

Key32 random_key() {
    ensure_sodium();
    Key32 key;
    randombytes_buf(key.data(), key.size());
    return key;
}

SealedBlob seal_blob(const Key32& key, std::span<const std::uint8_t> plaintext, std::string_view aad) {
    ensure_sodium();
    // The ciphertext stays empty until its size is known; the nonce is filled with 24 random bytes
    // on the next line.
    SealedBlob blob{std::string(kSealAlg), {}, std::vector<std::uint8_t>(kSealNonceBytes), kSealVersion};
    randombytes_buf(blob.nonce.data(), blob.nonce.size());
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        fatal("XChaCha20-Poly1305 não falha ao cifrar");
    }
    // Example: a 100-byte plaintext gives a 116-byte ct, the extra 16 bytes being the tag, so
    // ct_length must match it exactly.
    blob.ct.resize(plaintext.size() + kSealTagBytes);
    unsigned long long ct_length = 0;
    // libsodium wipes its derived subkey before returning.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.ct.data(), &ct_length, plaintext.data(), plaintext.size(),
                                                   aad_bytes(aad), aad.size(), nullptr, blob.nonce.data(),
                                                   key.data()) != 0 ||
        ct_length != blob.ct.size()) {
        fatal("XChaCha20-Poly1305 não falha ao cifrar");
    }
    return blob;
}

Result<SecretBytes, CryptoError> open_blob(const SealedBlob& blob, const Key32& key, std::string_view aad) {
    // The format fields are checked first, so a blob of another version or cipher reports
    // Unsupported and is never decrypted.
    if (blob.v != kSealVersion || blob.alg != kSealAlg || blob.nonce.size() != kSealNonceBytes) {
        return fail(CryptoError::Unsupported);
    }
    if (blob.ct.size() < kSealTagBytes) return fail(CryptoError::Decrypt);
    ensure_sodium();
    // This buffer is sized for the plaintext without the tag, so a ct of exactly 16 bytes opens to
    // an empty plaintext.
    SecretBytes plaintext(blob.ct.size() - kSealTagBytes);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, blob.ct.data(), blob.ct.size(),
                                                   aad_bytes(aad), aad.size(), blob.nonce.data(), key.data()) != 0) {
        return fail(CryptoError::Decrypt);
    }
    return plaintext;
}

JsonValue sealed_blob_to_value(const SealedBlob& blob) {
    JsonValue value = JsonValue::object();
    put_value_str_field(value, "alg", blob.alg);
    put_value_base64_field(value, "ct", blob.ct);
    put_value_base64_field(value, "nonce", blob.nonce);
    put_value_int_field(value, "v", blob.v);
    return value;
}

Result<std::string, JsonError> sealed_blob_to_json(const SealedBlob& blob) { return write_json(sealed_blob_to_value(blob)); }

Result<SealedBlob, JsonError> sealed_blob_from_value(const JsonValue& value) {
    // The indices 0 to 3 used below follow the order of this member list.
    auto record = RecordReader::open(value, {"alg", "ct", "nonce", "v"});
    if (!record) return fail(std::move(record.error()));
    auto alg = record->text(0);
    if (!alg) return fail(std::move(alg.error()));
    auto ct = record->base64(1);
    if (!ct) return fail(std::move(ct.error()));
    auto nonce = record->base64(2);
    if (!nonce) return fail(std::move(nonce.error()));
    auto v = record->integer(3);
    if (!v) return fail(std::move(v.error()));
    return SealedBlob{std::move(*alg), std::move(*ct), std::move(*nonce), *v};
}

Result<SealedBlob, JsonError> parse_sealed_blob_text(std::string_view text) {
    auto value = parse_json(text, DuplicateMembers::Keep);
    if (!value) return fail(std::move(value.error()));
    return sealed_blob_from_value(*value);
}

Result<SealedBlob, JsonError> parse_sealed_blob(std::span<const std::uint8_t> bytes) {
    return parse_sealed_blob_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace brenlow
