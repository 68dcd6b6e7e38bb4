/*
 * Tests TOTP code generation against the RFC 6238 appendix B vectors and against OpenSSL's
 * one-shot HMAC. totp_code takes a secret, hash, digit count, period and Unix time, and returns
 * either the zero-padded code or an OtpError; code_or_error flattens that to a string so the
 * tables compare plainly. Further tests pin how negative times, zero periods and digit limits are
 * handled. They also check that keys of any length work, that account_code uses an Account's own
 * settings, and that algorithm names parse only in their exact form.
 */
#include "core/otp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string code_or_error(std::span<const std::uint8_t> secret, OtpAlgorithm algorithm, std::uint32_t digits,
                          std::uint32_t period, std::int64_t time) {
    auto code = totp_code(secret, algorithm, digits, period, time);
    return code ? *code : "error";
}

// RFC 6238 appendix B: each hash has its own seed (20, 32 and 64 ASCII bytes), period 30.
TEST(Totp, MatchesRfc6238AppendixB) {
    const auto sha1_seed = bytes_of("12345678901234567890");
    const auto sha256_seed = bytes_of("12345678901234567890123456789012");
    const auto sha512_seed = bytes_of("1234567890123456789012345678901234567890123456789012345678901234");
    struct Row {
        std::int64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    const Row rows[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.time);
        for (const auto& [algorithm, seed, expected] :
             {std::tuple{OtpAlgorithm::SHA1, &sha1_seed, std::string(row.sha1)},
              std::tuple{OtpAlgorithm::SHA256, &sha256_seed, std::string(row.sha256)},
              std::tuple{OtpAlgorithm::SHA512, &sha512_seed, std::string(row.sha512)}}) {
            SCOPED_TRACE(otp_algorithm_text(algorithm));
            EXPECT_EQ(code_or_error(*seed, algorithm, 8, 30, row.time), expected);
            // Six digits are the last six of eight, with their leading zeros (081804 at 1111111109).
            EXPECT_EQ(code_or_error(*seed, algorithm, 6, 30, row.time), expected.substr(2));
        }
    }
}

TEST(Totp, EdgeCasesOfTimePeriodAndDigits) {
    const auto seed = bytes_of("12345678901234567890");
    const auto at = [&](std::uint32_t period, std::int64_t time, std::uint32_t digits = 6) {
        return code_or_error(seed, OtpAlgorithm::SHA1, digits, period, time);
    };
    // The codes at counters 0 and 1 serve as references; they must differ, or the rows below could
    // pass by chance.
    const std::string counter0 = at(30, 0);
    const std::string counter1 = at(30, 30);
    EXPECT_NE(counter0, counter1);
    struct Row {
        const char* name;
        std::string got;
        std::string want;
    };
    // Times before zero clamp to counter 0 rather than wrapping. A period of 0 is treated as 1, so
    // at(0, 59) is counter 59, the same as 59 * 30 seconds with period 30. With the largest period
    // the counter is INT64_MAX / UINT32_MAX, which period 1 reaches at that same number of
    // seconds.
    const Row rows[] = {
        {"negative one second is counter 0", at(30, -1), counter0},
        {"the smallest time is counter 0", at(30, std::numeric_limits<std::int64_t>::min()), counter0},
        {"29 s is still counter 0", at(30, 29), counter0},
        {"period 60 changes at 60, not 30", at(60, 59), counter0},
        {"period 60 at 60 is counter 1", at(60, 60), counter1},
        {"period 0 counts as 1", at(0, 59), at(30, 59 * 30)},
        {"period 0 with time 1 is counter 1", at(0, 1), counter1},
        {"the largest time and period", at(std::numeric_limits<std::uint32_t>::max(),
                                           std::numeric_limits<std::int64_t>::max()),
         at(1, static_cast<std::int64_t>(std::numeric_limits<std::int64_t>::max() /
                                         std::numeric_limits<std::uint32_t>::max()))},
        // The 31-bit value at counter 1 is 1094287082 (appendix B at 59 s, eight digits 94287082).
        {"ten digits are the whole value", at(30, 59, 10), "1094287082"},
        {"one digit", at(30, 59, 1), "2"},
        {"digits 0 are refused", at(30, 59, 0), "error"},
        {"digits 11 are refused", at(30, 59, 11), "error"},
        {"the largest digits are refused", at(30, 59, std::numeric_limits<std::uint32_t>::max()), "error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.got, row.want);
    }
    // Beyond the string form used in the table, the error kinds are checked: 12 digits gives
    // UnsupportedDigits, and an enum value outside the three hashes gives a Hash error.
    EXPECT_EQ(totp_code(seed, OtpAlgorithm::SHA1, 12, 30, 0).error(), OtpError::UnsupportedDigits);
    EXPECT_EQ(totp_code(seed, static_cast<OtpAlgorithm>(9), 6, 30, 0).error(), OtpError::Hash);
}

TEST(Totp, AcceptsKeysOfAnyLength) {
    // HMAC with an empty key, computed with a second implementation (Python's hmac module).
    EXPECT_EQ(code_or_error({}, OtpAlgorithm::SHA1, 6, 30, 0), "328482");
    EXPECT_EQ(code_or_error({}, OtpAlgorithm::SHA512, 8, 30, 0), "66674061");

    // A key longer than the hash's block gives the code of its hash used as key.
    for (const auto& [algorithm, md] : {std::pair{OtpAlgorithm::SHA1, EVP_sha1()},
                                        std::pair{OtpAlgorithm::SHA256, EVP_sha256()},
                                        std::pair{OtpAlgorithm::SHA512, EVP_sha512()}}) {
        SCOPED_TRACE(otp_algorithm_text(algorithm));
        // 129 bytes is past the largest block, 128 bytes for SHA-512, so every hash takes the
        // long-key path; the 1 MiB key checks a very large input.
        for (const std::size_t size : {std::size_t{129}, std::size_t{1} << 20}) {
            const std::vector<std::uint8_t> key(size, 0xA5);
            std::vector<std::uint8_t> hashed(EVP_MAX_MD_SIZE);
            unsigned hashed_size = 0;
            // The expected key is the plain digest of the long key, trimmed to the size EVP_Digest
            // reports.
            ASSERT_EQ(EVP_Digest(key.data(), key.size(), hashed.data(), &hashed_size, md, nullptr), 1);
            hashed.resize(hashed_size);
            EXPECT_EQ(code_or_error(key, algorithm, 8, 30, 1234567890),
                      code_or_error(hashed, algorithm, 8, 30, 1234567890));
        }
    }
}

// The code computed from OpenSSL's own one-shot HMAC, as RFC 6238 truncates it.
std::string library_code(std::span<const std::uint8_t> key, const EVP_MD* md, std::uint64_t counter) {
    // The counter as 8 bytes, most significant first, so counter 1 gives seven zero bytes and then
    // 1.
    std::uint8_t message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty vector's data() may be null, so the empty key passes the address of a local byte
    // with length 0 instead.
    const std::uint8_t none = 0;
    if (HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()), message, 8, mac, &size) == nullptr)
        return "error";
    // Dynamic truncation: the low four bits of the last MAC byte pick an offset from 0 to 15. The
    // four bytes from there, with the top bit cleared, form a 31-bit number. offset + 3 is at most
    // 18, which lies inside even SHA-1's 20 bytes.
    const unsigned offset = mac[size - 1] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) | (mac[offset + 1] << 16) |
                                (mac[offset + 2] << 8) | mac[offset + 3];
    // Reduced to eight digits and left-padded with zeros, for example 7081804 becomes 07081804,
    // appendix B's SHA-1 code at 1111111109.
    std::string text = std::to_string(value % 100000000);
    return std::string(8 - text.size(), '0') + text;
}

// Keys of every length up to past the largest block (64 bytes for SHA-1 and SHA-256, 128 for SHA-512), at
// several counters: the same codes as the library's HMAC.
TEST(Totp, MatchesTheLibrarysHmacAroundTheBlockSizes) {
    for (const auto& [algorithm, md] : {std::pair{OtpAlgorithm::SHA1, EVP_sha1()},
                                        std::pair{OtpAlgorithm::SHA256, EVP_sha256()},
                                        std::pair{OtpAlgorithm::SHA512, EVP_sha512()}}) {
        // Sizes 0 to 140 cross both block sizes, 64 and 128 bytes, and each size gets different
        // key bytes from i * 37 + size.
        for (std::size_t size = 0; size <= 140; ++size) {
            std::vector<std::uint8_t> key(size);
            for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + size);
            for (const std::int64_t time : {std::int64_t{0}, std::int64_t{59}, std::int64_t{1234567890},
                                            std::int64_t{20000000000}}) {
                SCOPED_TRACE(std::string(otp_algorithm_text(algorithm)) + " key " + std::to_string(size) + " t " +
                             std::to_string(time));
                // The times here are not negative, so casting to unsigned and dividing by 30 gives
                // the same counter that totp_code derives.
                EXPECT_EQ(code_or_error(key, algorithm, 8, 30, time),
                          library_code(key, md, static_cast<std::uint64_t>(time) / 30));
            }
        }
    }
}

TEST(Totp, AccountCodeUsesTheAccountsParameters) {
    Account account;
    account.secret = SecretBytes(std::string_view("12345678901234567890123456789012"));
    account.algorithm = OtpAlgorithm::SHA256;
    account.digits = 8;
    account.period = 60;
    // Appendix B's SHA256 code at 59 s (counter 1) is the code at 60 s with a 60-second period.
    EXPECT_EQ(account_code(account, 60).value_or("error"), "46119246");
    // clone must copy the secret so that the copy gives the same code.
    const Account copy = account.clone();
    EXPECT_EQ(copy.secret, account.secret);
    EXPECT_EQ(account_code(copy, 60).value_or("error"), "46119246");
}

TEST(OtpAlgorithm, ParsesOnlyTheExactNames) {
    struct Row {
        const char* text;
        std::optional<OtpAlgorithm> want;
    };
    // Names match byte for byte: lower or mixed case, separators and surrounding spaces are all
    // refused, and otp_algorithm_text gives each accepted name back unchanged.
    const Row rows[] = {
        {"SHA1", OtpAlgorithm::SHA1},  {"SHA256", OtpAlgorithm::SHA256}, {"SHA512", OtpAlgorithm::SHA512},
        {"sha256", std::nullopt},      {"Sha256", std::nullopt},         {"SHA 256", std::nullopt},
        {"SHA-256", std::nullopt},     {" SHA256", std::nullopt},        {"SHA256 ", std::nullopt},
        {"", std::nullopt},            {"MD5", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_otp_algorithm(row.text), row.want);
        if (row.want) {
            EXPECT_EQ(otp_algorithm_text(*row.want), row.text);
        }
    }
}

}  // namespace
}  // namespace brenlow
