/*
 * Computes TOTP codes for vault entries. digest_of fetches each hash once per process. totp_code
 * turns the time into an 8-byte big-endian counter, shortens an over-long key by hashing it, runs
 * the local hmac, then truncates the MAC to a 31-bit value and prints it zero-padded. account_code
 * feeds an Account's fields into totp_code, and the clone methods copy entries together with their
 * secrets.
 */
#include "core/otp.hpp"

#include <openssl/evp.h>

#include <array>

namespace brenlow {
namespace {

// OpenSSL 3 looks a digest up by name whenever a built-in one (EVP_sha1() and so on) or the one-shot HMAC()
// is used; the codes list computes every code every second, so each digest is fetched once for the process.
const EVP_MD* digest_of(OtpAlgorithm algorithm) noexcept {
    // Function-local statics are initialised once, thread-safely. A name whose fetch fails leaves
    // nullptr in its slot, which totp_code reports as OtpError::Hash.
    static EVP_MD* const digests[3] = {EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
                                       EVP_MD_fetch(nullptr, "SHA2-512", nullptr)};
    switch (algorithm) {
    case OtpAlgorithm::SHA1: return digests[0];
    case OtpAlgorithm::SHA256: return digests[1];
    case OtpAlgorithm::SHA512: return digests[2];
    }
    // Reached only for a value outside the three enumerators.
    return nullptr;
}

// HMAC (RFC 2104) over a fetched digest: H((K ^ opad) || H((K ^ ipad) || message)), with a key no longer
// than the digest's block. Every key-derived buffer is wiped before returning.
bool hmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
          std::array<std::uint8_t, EVP_MAX_MD_SIZE>& mac, unsigned int& mac_size) {
    constexpr std::size_t max_block = 128;
    const std::size_t block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
    // A key longer than the block must be hashed first, which totp_code does. The 128-byte limit
    // covers SHA-512's block, the largest of the three.
    if (block == 0 || block > max_block || key.size() > block) return false;
    std::array<std::uint8_t, max_block> pad{};
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> inner{};
    unsigned int inner_size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr;
    // The key is zero-extended to a full block before the pad constant is applied, as RFC 2104
    // requires; the inner pass hashes this pad and then the message.
    for (std::size_t i = 0; i < block; ++i) pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
    ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), block) == 1 &&
         EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, inner.data(), &inner_size) == 1;
    // The same pad buffer is reused for the outer pass. Once ok is false, no later digest call
    // runs.
    for (std::size_t i = 0; i < block; ++i) pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x5C);
    ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), block) == 1 &&
         EVP_DigestUpdate(ctx, inner.data(), inner_size) == 1 && EVP_DigestFinal_ex(ctx, mac.data(), &mac_size) == 1;
    EVP_MD_CTX_free(ctx);  // clears the digest state it held
    secure_wipe(pad.data(), pad.size());
    secure_wipe(inner.data(), inner.size());
    return ok;
}

// The largest code length that still changes the result: the truncated value has 31 bits.
constexpr std::uint32_t max_digits = 10;

}  // namespace

Account Account::clone() const {
    // secret is move-only, so it is copied through clone(); the other fields are plain copies.
    return Account{account_id, issuer, label, secret.clone(), digits, period, algorithm, favorite, domains};
}

NewAccount NewAccount::clone() const {
    return NewAccount{issuer, label, secret.clone(), domains, digits, period, algorithm};
}

std::optional<OtpAlgorithm> parse_otp_algorithm(std::string_view text) noexcept {
    if (text == "SHA1") return OtpAlgorithm::SHA1;
    if (text == "SHA256") return OtpAlgorithm::SHA256;
    if (text == "SHA512") return OtpAlgorithm::SHA512;
    return std::nullopt;
}

std::string_view otp_algorithm_text(OtpAlgorithm algorithm) noexcept {
    switch (algorithm) {
    case OtpAlgorithm::SHA1: return "SHA1";
    case OtpAlgorithm::SHA256: return "SHA256";
    case OtpAlgorithm::SHA512: return "SHA512";
    }
    // Fallback for a value outside the enumerators.
    return "SHA1";
}

Result<std::string, OtpError> totp_code(std::span<const std::uint8_t> secret, OtpAlgorithm algorithm,
                                        std::uint32_t digits, std::uint32_t period, std::int64_t unix_seconds) {
    if (digits == 0 || digits > max_digits) return fail(OtpError::UnsupportedDigits);
    const EVP_MD* md = digest_of(algorithm);
    if (md == nullptr) return fail(OtpError::Hash);

    // Example: unix_seconds 59 with period 30 gives counter 1; any negative time gives counter 0.
    const std::uint64_t t = unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds) : 0;
    const std::uint64_t counter = t / (period == 0 ? 1 : period);
    std::array<std::uint8_t, 8> message{};
    // The counter is written most significant byte first, so counter 1 becomes seven zero bytes
    // followed by 0x01.
    for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));

    // HMAC replaces a key longer than the hash's block by its hash.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> hashed_key{};
    std::span<const std::uint8_t> key = secret;
    if (key.size() > static_cast<std::size_t>(EVP_MD_get_block_size(md))) {
        unsigned int hashed_size = 0;
        if (EVP_Digest(secret.data(), secret.size(), hashed_key.data(), &hashed_size, md, nullptr) != 1)
            return fail(OtpError::Hash);
        key = std::span<const std::uint8_t>(hashed_key.data(), hashed_size);
    }

    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    const bool ok = hmac(md, key, message, mac, mac_size);
    secure_wipe(hashed_key.data(), hashed_key.size());
    // Every supported digest gives at least 20 bytes. With the offset at most 15, the read of
    // mac[offset + 3] stays within index 18.
    if (!ok || mac_size < 20) return fail(OtpError::Hash);

    // Dynamic truncation: the low nibble of the last byte picks four bytes, and masking their top
    // bit leaves a value below 2^31.
    const unsigned offset = mac[mac_size - 1] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    secure_wipe(mac.data(), mac.size());

    std::uint64_t modulus = 1;
    // For 10 digits the modulus is 10^10, which fits in 64 bits.
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    std::uint64_t code = value % modulus;

    std::string text(digits, '0');
    // Digits are filled from the right and the rest stay '0'; with 6 digits and code 1234 the text
    // is "001234".
    for (std::size_t i = digits; i > 0 && code > 0; --i) {
        text[i - 1] = static_cast<char>('0' + code % 10);
        code /= 10;
    }
    return text;
}

Result<std::string, OtpError> account_code(const Account& account, std::int64_t unix_seconds) {
    return totp_code(account.secret.span(), account.algorithm, account.digits, account.period, unix_seconds);
}

}  // namespace brenlow
