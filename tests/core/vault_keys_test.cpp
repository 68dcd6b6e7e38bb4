/*
 * Tests the vault-key layer: Argon2id password derivation against externally computed answers, the
 * KDF parameter bounds, canonical composition of passwords, and the label-and-user AAD of wrapped
 * keys. It also covers creating keys, then unlocking with a password or a typed recovery key, and
 * which error each kind of failure gives. Finally it checks the compact JSON the wrapped keys are
 * written as and the object and array forms it is read from. Fast tests use the smallest accepted
 * KDF parameters.
 */
#include "core/vault_keys.hpp"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base32.hpp"

namespace brenlow {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each byte becomes two lower-case digits, high nibble first, so 0x5a gives "5a". The output is
// comparable with the known answers below.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// The smallest parameters this program accepts: one pass over 8 MiB.
KdfParams smallest_params() { return KdfParams{"argon2id13", bytes_of("0123456789abcdef"), 1, 8388608}; }

// The two users differ only in the last hex digit, so a failure with kOtherUser shows that the
// whole id takes part in the AAD.
const Uuid kUser = parse_uuid("3f1e6c2a-9b7d-4e21-8a5c-0d4b2f6e1a93").value();
const Uuid kOtherUser = parse_uuid("3f1e6c2a-9b7d-4e21-8a5c-0d4b2f6e1a94").value();

// Known answers computed once with a second Argon2 implementation, the reference command-line tool
// of libargon2 (Debian package argon2, version 0~20171227):
//   printf '%s' 'correct horse battery staple' | argon2 0123456789abcdef -id -v 13 -t 1 -k 8192 -p 1 -l 32 -r
//   printf 'caf\xc3\xa9' | argon2 0123456789abcdef -id -v 13 -t 1 -k 8192 -p 1 -l 32 -r
constexpr const char* kHorseKey = "134d180cae7bf730852877729435966ede036ffdf67eac851183c21a9a855d7c";
constexpr const char* kCafeKey = "82312f8683694c841a26bbdda163ee5fd13692b1b258ef6cce8eb2b3c39b1b51";

TEST(DerivePasswordKey, KnownAnswerAtTheSmallestParameters) {
    auto key = derive_password_key("correct horse battery staple", smallest_params());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->span()), kHorseKey);
}

// memlimit is in bytes and only whole KiB count: 8388608 + 1023 = 8389631 bytes is 8192.99 KiB,
// cut to 8192. That is the same as the known answer's -k 8192.
TEST(DerivePasswordKey, MemoryBelowAWholeKibibyteIsDropped) {
    KdfParams params = smallest_params();
    params.memlimit += 1023;
    auto key = derive_password_key("correct horse battery staple", params);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->span()), kHorseKey);
}

// The password is normalized before derivation, so the decomposed and precomposed spellings must
// reach the same key.
TEST(DerivePasswordKey, DecomposedPasswordDerivesTheKeyOfItsComposedForm) {
    // "cafe" + U+0301 COMBINING ACUTE ACCENT; the known answer was computed over precomposed U+00E9.
    auto key = derive_password_key("cafe\xcc\x81", smallest_params());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->span()), kCafeKey);
}

TEST(DerivePasswordKey, ParameterBounds) {
    struct Row {
        const char* name;
        std::function<void(KdfParams&)> change;
        bool accepted;
    };
    // Accepted ranges as this table pins them: opslimit 1 to 10, memlimit 8 MiB to 1 GiB
    // inclusive, a salt of exactly 16 bytes, and alg exactly "argon2id13", with case significant.
    const std::vector<Row> rows = {
        {"opslimit 0", [](KdfParams& p) { p.opslimit = 0; }, false},
        {"opslimit 11", [](KdfParams& p) { p.opslimit = 11; }, false},
        {"opslimit negative", [](KdfParams& p) { p.opslimit = -1; }, false},
        {"opslimit 10", [](KdfParams& p) { p.opslimit = 10; }, true},
        {"memlimit 8388607", [](KdfParams& p) { p.memlimit = 8388607; }, false},
        {"memlimit 1073741825", [](KdfParams& p) { p.memlimit = 1073741825; }, false},
        {"memlimit 1073741824", [](KdfParams& p) { p.memlimit = 1073741824; }, true},
        {"memlimit 8388608", [](KdfParams& p) { p.memlimit = 8388608; }, true},
        {"memlimit far beyond 32 bits", [](KdfParams& p) { p.memlimit = std::int64_t{1} << 40; }, false},
        {"15-byte salt", [](KdfParams& p) { p.salt.pop_back(); }, false},
        {"17-byte salt", [](KdfParams& p) { p.salt.push_back(0); }, false},
        {"empty salt", [](KdfParams& p) { p.salt.clear(); }, false},
        {"alg argon2id", [](KdfParams& p) { p.alg = "argon2id"; }, false},
        {"alg in capitals", [](KdfParams& p) { p.alg = "ARGON2ID13"; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KdfParams params = smallest_params();
        row.change(params);
        EXPECT_EQ(check_kdf_params(params).has_value(), row.accepted);
        if (!row.accepted) {
            // Refused before any derivation, so even absurd memory sizes return at once.
            auto key = derive_password_key("pw", params);
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), CryptoError::Unsupported);
        }
    }
}

TEST(NormalizePassword, CanonicalCompositionOnly) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Only canonical composition is applied. The ligature, the full-width letter and the
    // superscript keep their compatibility forms, and an embedded NUL survives because the input
    // is handled by length.
    const std::vector<Row> rows = {
        {"ASCII unchanged", "hunter2", "hunter2"},
        {"empty", "", ""},
        {"base letter and combining accent compose", "cafe\xcc\x81", "caf\xc3\xa9"},
        {"precomposed stays", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"Hangul jamo compose", "\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},
        {"fi ligature keeps its identity", "\xef\xac\x81", "\xef\xac\x81"},
        {"full-width letter keeps its identity", "\xef\xbc\xa1", "\xef\xbc\xa1"},
        {"superscript digit keeps its identity", "\xc2\xb2", "\xc2\xb2"},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto normalized = normalize_password(row.input);
        ASSERT_TRUE(normalized.has_value());
        EXPECT_EQ(normalized->view(), row.expected);
    }
    // Input that is not valid UTF-8 is refused with CryptoError::Kdf: here a lead byte followed by
    // a non-continuation byte.
    EXPECT_EQ(normalize_password("\xc3\x28").error(), CryptoError::Kdf);
    EXPECT_EQ(normalize_password("\xed\xa0\x80").error(), CryptoError::Kdf);  // an encoded surrogate
}

// A result of composition-only normalization: a compatibility ligature is not folded into its
// letters, so the two passwords stay distinct.
TEST(DerivePasswordKey, LigatureAndItsLettersDeriveDifferentKeys) {
    auto ligature = derive_password_key("\xef\xac\x81sh", smallest_params());
    auto letters = derive_password_key("fish", smallest_params());
    ASSERT_TRUE(ligature.has_value() && letters.has_value());
    EXPECT_NE(*ligature, *letters);
}

TEST(WrappedKeyAad, LabelAndLowerCaseUserId) {
    const Uuid id = parse_uuid("3F1E6C2A9B7D4E218A5C0D4B2F6E1A93").value();
    // The AAD joins a versioned prefix, the label and the user id with '|'. The id is always
    // written lower-case and hyphenated, even though it was parsed from upper-case text without
    // hyphens.
    EXPECT_EQ(wrapped_key_aad("password", id), "brenlow.vk.v1|password|3f1e6c2a-9b7d-4e21-8a5c-0d4b2f6e1a93");
    EXPECT_EQ(wrapped_key_aad(kRecoveryWrapLabel, id), "brenlow.vk.v1|recovery|3f1e6c2a-9b7d-4e21-8a5c-0d4b2f6e1a93");
}

TEST(CreateVaultKeys, NewVaultUnlocksWithPasswordAndRecoveryKey) {
    auto created = create_vault_keys("s3nha forte", kUser);
    ASSERT_TRUE(created.has_value());
    const KdfParams& kdf = created->wrapped.password_kdf;
    EXPECT_EQ(kdf.alg, "argon2id13");
    EXPECT_EQ(kdf.salt.size(), 16u);
    // Newly created vaults get three passes over 64 MiB (67108864 = 64 × 1048576), stronger than
    // the test minimum.
    EXPECT_EQ(kdf.opslimit, 3);
    EXPECT_EQ(kdf.memlimit, 67108864);
    // 48 bytes is the 32-byte vault key plus the 16-byte Poly1305 tag of the xchacha20poly1305
    // seal.
    EXPECT_EQ(created->wrapped.wrapped_by_password.ct.size(), 48u);
    EXPECT_NE(created->vault_key, created->recovery_key);

    auto by_password = unlock_with_password("s3nha forte", created->wrapped, kUser);
    ASSERT_TRUE(by_password.has_value());
    EXPECT_EQ(*by_password, created->vault_key);

    // A recovery key typed the way the kit shows it, in lower case with blanks, still works.
    std::string typed = base32_encode(created->recovery_key.span());
    // Lower-casing and a blank after the eighth character must both be tolerated by
    // unlock_with_recovery_key.
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed.insert(8, " ");
    auto by_recovery = unlock_with_recovery_key(typed, created->wrapped, kUser);
    ASSERT_TRUE(by_recovery.has_value());
    EXPECT_EQ(*by_recovery, created->vault_key);
}

// Wrapped keys at the smallest parameters, so the unwrap table runs fast.
struct SmallVault {
    Key32 vault_key = random_key();
    Key32 recovery_key = random_key();
    WrappedVaultKeys wrapped;
    // Deriving at the smallest parameters keeps each table row cheap. "right" is the only password
    // that opens wrapped_by_password.
    SmallVault() {
        const Key32 password_key = derive_password_key("right", smallest_params()).value();
        wrapped = {wrap_vault_key(vault_key, password_key, kPasswordWrapLabel, kUser), smallest_params(),
                   wrap_vault_key(vault_key, recovery_key, kRecoveryWrapLabel, kUser)};
    }
};

TEST(UnlockWithPassword, FailureTable) {
    const SmallVault vault;
    const Key32 password_key = derive_password_key("right", smallest_params()).value();
    struct Row {
        const char* name;
        std::string password;
        std::function<void(WrappedVaultKeys&)> change;
        Uuid user;
        UnwrapError expected;
    };
    const std::vector<Row> rows = {
        {"wrong password", "wrong", [](WrappedVaultKeys&) {}, kUser, UnwrapError::WrongPassword},
        {"another account's keys", "right", [](WrappedVaultKeys&) {}, kOtherUser, UnwrapError::WrongPassword},
        {"password blob opened as the recovery label", "right",
         [&](WrappedVaultKeys& k) {
             k.wrapped_by_password = wrap_vault_key(vault.vault_key, password_key, kRecoveryWrapLabel, kUser);
         },
         kUser, UnwrapError::WrongPassword},
        {"unsupported parameters", "right", [](WrappedVaultKeys& k) { k.password_kdf.opslimit = 0; }, kUser,
         UnwrapError::Unsupported},
        {"unsupported blob version", "right", [](WrappedVaultKeys& k) { k.wrapped_by_password.v = 2; }, kUser,
         UnwrapError::Unsupported},
        {"blob opens to 31 bytes", "right",
         [&](WrappedVaultKeys& k) {
             const std::vector<std::uint8_t> short_key(31, 5);
             // This blob authenticates, because it has the right key and AAD, but opens to 31
             // bytes. Length is therefore checked after opening and reported as Unsupported, not
             // as a wrong password.
             k.wrapped_by_password = seal_blob(password_key, short_key, wrapped_key_aad(kPasswordWrapLabel, kUser));
         },
         kUser, UnwrapError::Unsupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes its own copy, so one row's change never reaches the next row.
        WrappedVaultKeys keys = vault.wrapped;
        row.change(keys);
        auto key = unlock_with_password(row.password, keys, row.user);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), row.expected);
    }
    // The untouched keys still open, which shows the rows failed only because of their own change.
    EXPECT_EQ(unlock_with_password("right", vault.wrapped, kUser).value(), vault.vault_key);
}

TEST(UnlockWithRecoveryKey, FailureTable) {
    const SmallVault vault;
    const std::string right = base32_encode(vault.recovery_key.span());
    const std::string other = base32_encode(random_key().span());
    const std::vector<std::uint8_t> thirty_one(31, 1);
    struct Row {
        const char* name;
        std::string typed;
        Uuid user;
        UnwrapError expected;
    };
    // WrongRecoveryKey comes only from text that decodes to 32 bytes yet fails to open. Text that
    // is not base32, is empty, or decodes to other than 32 bytes is refused as Unsupported before
    // any unwrap.
    const std::vector<Row> rows = {
        {"another recovery key", other, kUser, UnwrapError::WrongRecoveryKey},
        {"another account", right, kOtherUser, UnwrapError::WrongRecoveryKey},
        {"not base32", "not a key!", kUser, UnwrapError::Unsupported},
        {"empty", "", kUser, UnwrapError::Unsupported},
        {"31 bytes", base32_encode(thirty_one), kUser, UnwrapError::Unsupported},
        {"33 bytes", right + "AAAAAAAA", kUser, UnwrapError::Unsupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto key = unlock_with_recovery_key(row.typed, vault.wrapped, row.user);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), row.expected);
    }
    EXPECT_EQ(unlock_with_recovery_key(right, vault.wrapped, kUser).value(), vault.vault_key);
}

TEST(VaultKeysJson, RoundTripWithoutWhiteSpace) {
    const SmallVault vault;
    const std::string text = wrapped_vault_keys_to_json(vault.wrapped).value();
    // The writer emits no blanks or line breaks. Members are in a fixed order, with
    // wrapped_by_password first and alg first inside it.
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"wrapped_by_password":{"alg":"xchacha20poly1305","ct":")")) << text;
    EXPECT_EQ(parse_wrapped_vault_keys_text(text).value(), vault.wrapped);
    EXPECT_EQ(parse_wrapped_vault_keys(byte_span(text)).value(), vault.wrapped);

    const std::string kdf_text = kdf_params_to_json(vault.wrapped.password_kdf).value();
    EXPECT_EQ(kdf_text, R"({"alg":"argon2id13","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","opslimit":1,"memlimit":8388608})");
    EXPECT_EQ(parse_kdf_params_text(kdf_text).value(), vault.wrapped.password_kdf);
    // A 16-byte salt is written as padded base64: 16 bytes make six groups of up to three bytes,
    // so 6 × 4 = 24 characters ending in "==".
    EXPECT_EQ(kdf_params_to_value(vault.wrapped.password_kdf)["salt"].get<std::string>().size(), 24u);
}

TEST(VaultKeysJson, ReaderTable) {
    const std::string blob = R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":1})";
    const std::string kdf = R"({"alg":"argon2id13","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","opslimit":1,"memlimit":8388608})";
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    };
    // The reader takes an object with members in any order and extra members ignored, or a
    // positional array of exactly three entries whose parts may themselves be arrays. It refuses a
    // missing or repeated member at any depth, a fractional integer, unpadded base64 and short
    // arrays.
    const std::vector<Row> rows = {
        {"object", "{\"wrapped_by_password\":" + blob + ",\"password_kdf\":" + kdf + ",\"wrapped_by_recovery\":" + blob + "}",
         true},
        {"other order and an extra member",
         "{\"password_kdf\":" + kdf + ",\"user_id\":\"x\",\"wrapped_by_recovery\":" + blob +
             ",\"wrapped_by_password\":" + blob + "}",
         true},
        {"array of three", "[" + blob + "," + kdf + "," + blob + "]", true},
        {"nested arrays", R"([["xchacha20poly1305","YQ==","YmM=",1],["argon2id13","MDEyMzQ1Njc4OWFiY2RlZg==",1,8388608],)"
                          R"(["xchacha20poly1305","YQ==","YmM=",1]])",
         true},
        {"array of two", "[" + blob + "," + kdf + "]", false},
        {"missing wrapped_by_recovery", "{\"wrapped_by_password\":" + blob + ",\"password_kdf\":" + kdf + "}", false},
        {"repeated member", "{\"wrapped_by_password\":" + blob + ",\"wrapped_by_password\":" + blob + ",\"password_kdf\":" +
                                kdf + ",\"wrapped_by_recovery\":" + blob + "}",
         false},
        {"duplicate inside a nested blob",
         "{\"wrapped_by_password\":" + blob.substr(0, blob.size() - 1) + ",\"v\":1}" + ",\"password_kdf\":" + kdf +
             ",\"wrapped_by_recovery\":" + blob + "}",
         false},
        {"opslimit as a fraction",
         "{\"wrapped_by_password\":" + blob +
             R"(,"password_kdf":{"alg":"argon2id13","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","opslimit":1.5,"memlimit":8388608})" +
             ",\"wrapped_by_recovery\":" + blob + "}",
         false},
        {"salt without padding",
         "{\"wrapped_by_password\":" + blob +
             R"(,"password_kdf":{"alg":"argon2id13","salt":"MDEyMzQ1Njc4OWFiY2RlZg","opslimit":1,"memlimit":8388608})" +
             ",\"wrapped_by_recovery\":" + blob + "}",
         false},
        {"kdf array of three",
         "{\"wrapped_by_password\":" + blob + R"(,"password_kdf":["argon2id13","MDEyMzQ1Njc4OWFiY2RlZg==",1])" +
             ",\"wrapped_by_recovery\":" + blob + "}",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto keys = parse_wrapped_vault_keys_text(row.text);
        // On a refused row, the printed message shows which check the reader failed.
        EXPECT_EQ(keys.has_value(), row.ok) << (keys ? std::string() : keys.error().message);
    }
}

TEST(KdfParamsJson, ValuesAreCheckedOnlyWhenUsed) {
    // Parsing checks shape only: alg "argon2id", opslimit 0 and memlimit 1 all parse. They are
    // refused as Unsupported only when derive_password_key checks them.
    auto params = parse_kdf_params_text(R"(["argon2id","AA==",0,1])");
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(derive_password_key("pw", *params).error(), CryptoError::Unsupported);
}

}  // namespace
}  // namespace brenlow
