/*
 * Tests sealing bytes under a 32-byte key with associated data, and the JSON form of the resulting
 * SealedBlob. seal_blob draws a fresh 24-byte nonce on each call and gives ciphertext 16 bytes
 * longer than the plaintext; open_blob returns the plaintext or a CryptoError. Unsupported covers
 * a version, algorithm or nonce length the opener refuses, and it wins over other faults; Decrypt
 * covers anything authentication rejects. The JSON reader takes any member order or a four-value
 * array, but is strict about duplicates, number forms and base64.
 */
#include "core/seal.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenlow {
namespace {

// Builds a key whose 32 bytes all equal fill, so different fills give different keys in the tamper
// rows.
Key32 key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// Associated data bound into every seal here; opening must be given the same text, down to its
// last character.
constexpr std::string_view kAad = "0190f1a2-0000-7000-8000-000000000001|0190f1a2-0000-7000-8000-000000000002";

TEST(SealBlob, EmptyPlaintextGivesBareTagAndOpensEmpty) {
    const Key32 key = key_of(7);
    const SealedBlob blob = seal_blob(key, {}, kAad);
    EXPECT_EQ(blob.alg, "xchacha20poly1305");
    EXPECT_EQ(blob.v, 1);
    EXPECT_EQ(blob.nonce.size(), 24u);
    // With nothing to encrypt, the ciphertext is only the 16-byte tag.
    EXPECT_EQ(blob.ct.size(), 16u);
    auto opened = open_blob(blob, key, kAad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST(SealBlob, RoundTripAndFreshNonces) {
    const Key32 key = key_of(1);
    const std::string text = "a plaintext of some length, with \xc3\xa9";
    const SealedBlob a = seal_blob(key, byte_span(text), kAad);
    const SealedBlob b = seal_blob(key, byte_span(text), kAad);
    EXPECT_EQ(a.ct.size(), text.size() + 16);
    // Sealing the same text twice must not reuse a nonce, so the ciphertexts differ too.
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ct, b.ct);
    auto opened = open_blob(b, key, kAad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), text);
}

TEST(OpenBlob, TamperedBlobsFailWithTheirError) {
    const Key32 key = key_of(3);
    const std::string text(200, 'p');
    const SealedBlob sealed = seal_blob(key, byte_span(text), kAad);

    // Each row changes one of the three opening inputs, working on fresh copies, and names the
    // error open_blob must give.
    struct Row {
        std::string name;
        std::function<void(SealedBlob&, Key32&, std::string&)> change;
        CryptoError expected;
    };
    std::vector<Row> rows = {
        {"wrong key", [](SealedBlob&, Key32& k, std::string&) { k = key_of(4); }, CryptoError::Decrypt},
        {"associated data one character off",
         [](SealedBlob&, Key32&, std::string& a) { a.back() = '3'; }, CryptoError::Decrypt},
        {"empty associated data", [](SealedBlob&, Key32&, std::string& a) { a.clear(); }, CryptoError::Decrypt},
        {"ct of 15 bytes", [](SealedBlob& b, Key32&, std::string&) { b.ct.resize(15); }, CryptoError::Decrypt},
        {"empty ct", [](SealedBlob& b, Key32&, std::string&) { b.ct.clear(); }, CryptoError::Decrypt},
        {"ct one byte short", [](SealedBlob& b, Key32&, std::string&) { b.ct.pop_back(); }, CryptoError::Decrypt},
        {"ct one byte longer", [](SealedBlob& b, Key32&, std::string&) { b.ct.push_back(0); }, CryptoError::Decrypt},
        {"v 2", [](SealedBlob& b, Key32&, std::string&) { b.v = 2; }, CryptoError::Unsupported},
        {"v 0", [](SealedBlob& b, Key32&, std::string&) { b.v = 0; }, CryptoError::Unsupported},
        {"alg in capitals", [](SealedBlob& b, Key32&, std::string&) { b.alg = "XCHACHA20POLY1305"; },
         CryptoError::Unsupported},
        {"other alg", [](SealedBlob& b, Key32&, std::string&) { b.alg = "chacha20poly1305"; },
         CryptoError::Unsupported},
        {"12-byte nonce", [](SealedBlob& b, Key32&, std::string&) { b.nonce.resize(12); }, CryptoError::Unsupported},
        {"25-byte nonce", [](SealedBlob& b, Key32&, std::string&) { b.nonce.push_back(0); },
         CryptoError::Unsupported},
        {"unsupported v wins over a short ct",
         [](SealedBlob& b, Key32&, std::string&) {
             // Both faults at once: the version check comes first, so the short ciphertext is
             // never judged and the error is Unsupported.
             b.v = 2;
             b.ct.resize(3);
         },
         CryptoError::Unsupported},
    };
    // Every bit position class: each byte of the ciphertext body, of the tag, and of the nonce.
    for (std::size_t i = 0; i < sealed.ct.size(); ++i) {
        // The mask 1 << (i % 8) moves the flipped bit along with the byte, e.g. byte 9 flips bit
        // 1; with 200 plaintext bytes, indices 200 to 215 are the tag.
        rows.push_back({"ct byte " + std::to_string(i) + (i >= text.size() ? " (tag)" : ""),
                        [i](SealedBlob& b, Key32&, std::string&) { b.ct[i] ^= static_cast<std::uint8_t>(1u << (i % 8)); },
                        CryptoError::Decrypt});
    }
    // Flipping the top bit of a nonce byte keeps the length at 24, so this fails as Decrypt rather
    // than Unsupported.
    for (std::size_t i = 0; i < sealed.nonce.size(); ++i) {
        rows.push_back({"nonce byte " + std::to_string(i),
                        [i](SealedBlob& b, Key32&, std::string&) { b.nonce[i] ^= 0x80; }, CryptoError::Decrypt});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row works on copies, so one row's change never carries into the next.
        SealedBlob blob = sealed;
        Key32 k = key.clone();
        std::string aad(kAad);
        row.change(blob, k, aad);
        auto opened = open_blob(blob, k, aad);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), row.expected);
    }
    // The untouched blob still opens, so the failures above came from the changes alone.
    ASSERT_TRUE(open_blob(sealed, key, kAad).has_value());
}

TEST(SealedBlobJson, WrittenCompactInDeclarationOrderAndReadBack) {
    const Key32 key = key_of(9);
    const std::array<std::uint8_t, 32> vault_key{};
    // A 32-byte plaintext gives 48 bytes of ciphertext including the tag.
    const SealedBlob blob = seal_blob(key, vault_key, "x");
    const std::string text = sealed_blob_to_json(blob).value();
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
    // Members come out in the order alg, ct, nonce, v, so the text starts with alg and ends with
    // the version.
    EXPECT_TRUE(text.starts_with(R"({"alg":"xchacha20poly1305","ct":")")) << text;
    EXPECT_TRUE(text.ends_with(R"(","v":1})")) << text;
    const JsonValue value = sealed_blob_to_value(blob);
    EXPECT_EQ(value["nonce"].get<std::string>().size(), 32u);  // 24 bytes need no padding
    EXPECT_EQ(value["ct"].get<std::string>().size(), 64u);     // 48 bytes
    // Both readers, from text and from raw bytes, must rebuild a blob equal to the one written.
    EXPECT_EQ(parse_sealed_blob_text(text).value(), blob);
    EXPECT_EQ(parse_sealed_blob(byte_span(text)).value(), blob);
}

TEST(SealedBlobJson, ReaderTable) {
    // The one-byte ct and two-byte nonce that every accepted row must read back.
    const SealedBlob expected{"xchacha20poly1305", {0x61}, {0x62, 0x63}, 1};
    struct Row {
        const char* name;
        const char* text;
        bool ok;
    };
    // A repeated member is refused, yet an unknown member is skipped without looking inside, even
    // when it repeats keys itself. The version must be a plain integer literal that fits in 64
    // bits; base64 must be padded, have zero unused bits and no spaces; the array form needs
    // exactly four values; only white space may follow the value.
    const Row rows[] = {
        {"declaration order", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":1})", true},
        {"any order", R"({"v":1,"nonce":"YmM=","ct":"YQ==","alg":"xchacha20poly1305"})", true},
        {"extra member ignored, whatever it holds",
         R"({"alg":"xchacha20poly1305","x":{"d":1,"d":2},"ct":"YQ==","nonce":"YmM=","v":1})", true},
        {"array form", R"(["xchacha20poly1305","YQ==","YmM=",1])", true},
        {"trailing spaces and newlines", "{\"alg\":\"xchacha20poly1305\",\"ct\":\"YQ==\",\"nonce\":\"YmM=\",\"v\":1} \n\n",
         true},
        {"repeated ct", R"({"alg":"xchacha20poly1305","ct":"YQ==","ct":"YQ==","nonce":"YmM=","v":1})", false},
        {"missing v", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM="})", false},
        {"v written 1.0", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":1.0})", false},
        {"v quoted", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":"1"})", false},
        {"v beyond 64 bits", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":9223372036854775808})", false},
        {"two symbols without padding", R"({"alg":"xchacha20poly1305","ct":"YQ","nonce":"YmM=","v":1})", false},
        {"non-zero unused bits", R"({"alg":"xchacha20poly1305","ct":"YR==","nonce":"YmM=","v":1})", false},
        {"base64 with white space", R"({"alg":"xchacha20poly1305","ct":"Y Q==","nonce":"YmM=","v":1})", false},
        {"alg not a string", R"({"alg":1,"ct":"YQ==","nonce":"YmM=","v":1})", false},
        {"letter after the closing brace", R"({"alg":"xchacha20poly1305","ct":"YQ==","nonce":"YmM=","v":1}x)", false},
        {"array of three", R"(["xchacha20poly1305","YQ==","YmM="])", false},
        {"array of five", R"(["xchacha20poly1305","YQ==","YmM=",1,1])", false},
        {"not JSON", "alg=xchacha20poly1305", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto blob = parse_sealed_blob_text(row.text);
        ASSERT_EQ(blob.has_value(), row.ok) << (blob ? std::string() : blob.error().message);
        if (row.ok) {
            EXPECT_EQ(*blob, expected);
        } else {
            // Every refusal carries a non-empty message.
            EXPECT_FALSE(blob.error().message.empty());
        }
    }
}

TEST(SealedBlobJson, OtherVersionOrAlgReadsAndIsRefusedWhenOpened) {
    // Reading does not judge alg or v; only open_blob refuses them.
    auto blob = parse_sealed_blob_text(R"({"alg":"aes","ct":"YQ==","nonce":"YmM=","v":2})");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(open_blob(*blob, key_of(1), "").error(), CryptoError::Unsupported);
}

}  // namespace
}  // namespace brenlow
