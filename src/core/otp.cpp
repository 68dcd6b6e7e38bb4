#include "core/otp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace brenlow {
namespace {

const EVP_MD* digest_of(OtpAlgorithm algorithm) noexcept {
    switch (algorithm) {
    case OtpAlgorithm::SHA1: return EVP_sha1();
    case OtpAlgorithm::SHA256: return EVP_sha256();
    case OtpAlgorithm::SHA512: return EVP_sha512();
    }
    return nullptr;
}

// The largest code length that still changes the result: the truncated value has 31 bits.
constexpr std::uint32_t max_digits = 10;

}  // namespace

Account Account::clone() const {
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
    return "SHA1";
}

Result<std::string, OtpError> totp_code(std::span<const std::uint8_t> secret, OtpAlgorithm algorithm,
                                        std::uint32_t digits, std::uint32_t period, std::int64_t unix_seconds) {
    if (digits == 0 || digits > max_digits) return fail(OtpError::UnsupportedDigits);
    const EVP_MD* md = digest_of(algorithm);
    if (md == nullptr) return fail(OtpError::Hash);

    const std::uint64_t t = unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds) : 0;
    const std::uint64_t counter = t / (period == 0 ? 1 : period);
    std::array<std::uint8_t, 8> message{};
    for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));

    // HMAC replaces a key longer than the hash's block by its hash. Doing that here keeps keys of any
    // size within HMAC()'s int length, and a non-null pointer is passed even for an empty key.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> hashed_key{};
    const std::uint8_t* key = secret.data();
    std::size_t key_size = secret.size();
    if (key_size > static_cast<std::size_t>(EVP_MD_get_block_size(md))) {
        unsigned int hashed_size = 0;
        if (EVP_Digest(secret.data(), secret.size(), hashed_key.data(), &hashed_size, md, nullptr) != 1)
            return fail(OtpError::Hash);
        key = hashed_key.data();
        key_size = hashed_size;
    } else if (key_size == 0) {
        key = hashed_key.data();
    }

    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    const bool ok = HMAC(md, key, static_cast<int>(key_size), message.data(), message.size(), mac.data(),
                         &mac_size) != nullptr;
    secure_wipe(hashed_key.data(), hashed_key.size());
    if (!ok || mac_size < 20) return fail(OtpError::Hash);

    const unsigned offset = mac[mac_size - 1] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    secure_wipe(mac.data(), mac.size());

    std::uint64_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    std::uint64_t code = value % modulus;

    std::string text(digits, '0');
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
