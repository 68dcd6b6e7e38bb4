#pragma once
// Two-factor entries and their time-based one-time codes (TOTP over HMAC-SHA-1/256/512).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"

namespace brenlow {

// The HMAC hash of an entry. The numbering is the in-memory order; the text form is the name.
enum class OtpAlgorithm : std::uint8_t {
    SHA1 = 0,
    SHA256 = 1,
    SHA512 = 2,
};

// Why no code could be computed. Accounts (6 or 8 digits) never meet either.
enum class OtpError {
    UnsupportedDigits,  // digits 0, or more than 10 (a 31-bit code has at most 10 decimal digits)
    Hash,               // the HMAC computation itself failed
};

// One entry of the vault, keyed by account_id. The secret is the shared HMAC key and wipes itself;
// copies are made explicitly with clone().
struct Account {
    Uuid account_id;
    std::string issuer;
    std::string label;
    SecretBytes secret;
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
    bool favorite = false;
    std::vector<std::string> domains;

    // A copy with its own copy of the secret.
    [[nodiscard]] Account clone() const;
};

// An entry about to be added (from the add form or an import); it gets its id when it is added.
struct NewAccount {
    std::string issuer;
    std::string label;
    SecretBytes secret;
    std::vector<std::string> domains;
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    OtpAlgorithm algorithm = OtpAlgorithm::SHA1;

    // A copy with its own copy of the secret.
    [[nodiscard]] NewAccount clone() const;
};

// Reads exactly "SHA1", "SHA256" or "SHA512" (byte for byte, case-sensitive, no trimming).
[[nodiscard]] std::optional<OtpAlgorithm> parse_otp_algorithm(std::string_view text) noexcept;

// The text form of an algorithm: "SHA1", "SHA256" or "SHA512".
[[nodiscard]] std::string_view otp_algorithm_text(OtpAlgorithm algorithm) noexcept;

// The TOTP code valid at unix_seconds: the counter is max(time, 0) / period (a period of 0 counts as
// 1), the HMAC key may have any length (an empty one too), and the code is zero-padded to exactly
// `digits` characters. UnsupportedDigits for digits 0 or above 10; Hash if the HMAC fails.
[[nodiscard]] Result<std::string, OtpError> totp_code(std::span<const std::uint8_t> secret, OtpAlgorithm algorithm,
                                                      std::uint32_t digits, std::uint32_t period,
                                                      std::int64_t unix_seconds);

// totp_code of the account's secret, algorithm, digits and period.
[[nodiscard]] Result<std::string, OtpError> account_code(const Account& account, std::int64_t unix_seconds);

}  // namespace brenlow
