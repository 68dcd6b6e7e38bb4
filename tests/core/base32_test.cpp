/*
 * Checks the Base32 encoder against the RFC 4648 vectors and the lenient decoder against a table
 * of accepted and refused spellings, then the encoded length for 32 and 20 bytes, then a round
 * trip over lengths 1 to 70. The helper decoded turns each decode into one comparable string,
 * either the bytes as text or a marker for the failure, so every table compares plain strings.
 */
#include "core/base32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {
namespace {

// Views the text's characters as bytes without copying, so the span is valid only while the viewed
// text lives; the tests pass literals and locals that outlive the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The decoded bytes as text, or the failure's name.
std::string decoded(std::string_view text) {
    auto result = base32_decode_lenient(text);
    // Only Empty gets its own marker and every other error reads as invalid, so the tables can
    // tell input with nothing to decode from input with a bad character.
    if (!result) return result.error() == Base32Error::Empty ? "<empty>" : "<invalid>";
    return std::string(result->view());
}

// RFC 4648 section 10.
TEST(Base32, Rfc4648VectorsEncodeUnpaddedAndDecodeEitherWay) {
    struct Row {
        const char* plain;
        const char* padded;
    };
    const Row rows[] = {
        {"", ""},
        {"f", "MY======"},
        {"fo", "MZXQ===="},
        {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI======"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plain);
        const std::string padded = row.padded;
        // With no padding, find gives npos and substr keeps the whole text, so MZXW6YTB stays as
        // it is while MY====== becomes MY.
        const std::string unpadded = padded.substr(0, padded.find('='));
        EXPECT_EQ(base32_encode(bytes_of(row.plain)), unpadded);
        if (*row.plain == '\0') continue;  // an empty text is the empty-input failure, below
        EXPECT_EQ(decoded(padded), row.plain);
        EXPECT_EQ(decoded(unpadded), row.plain);
    }
}

TEST(Base32, LenientDecodingRules) {
    struct Row {
        const char* name;
        std::string text;
        std::string want;
    };
    // Decoding ignores case, blanks, hyphens, padding anywhere and Unicode white space, and it
    // drops leftover bits short of a byte. M holds 5 bits, which is no byte. MY holds 10 bits,
    // which is one byte plus 2 unchecked bits, so MZ decodes to the same byte.
    const Row rows[] = {
        {"lower case, a blank and a hyphen", "mzxw 6ytb-oi", "foobar"},
        {"with a trailing padding sign", "mzxw 6ytb-oi=", "foobar"},
        {"with a line break inside", "mzxw\n6ytb-oi", "foobar"},
        {"padding and hyphens anywhere", "=M-Z=X-W-6Y=TB==OI-", "foobar"},
        {"tab, carriage return, form feed", "\tMZXW\r6YTB\fOI\v", "foobar"},
        {"no-break space between groups", "MZXW\u00A06YTB\u00A0OI", "foobar"},
        {"ideographic space between groups", "MZXW\u30006YTB\u3000OI", "foobar"},
        {"other Unicode white space", "MZ\u0085XW\u16806Y\u2000TB\u200A\u2028\u2029\u202F\u205FOI", "foobar"},
        {"trailing bits are not checked (MY)", "MY", "f"},
        {"trailing bits are not checked (MZ)", "MZ", "f"},
        {"one symbol gives zero bytes", "M", ""},
        {"empty text", "", "<empty>"},
        {"only padding", "====", "<empty>"},
        {"only blanks", "  \n\t", "<empty>"},
        {"only hyphens and no-break spaces", "-\u00A0-", "<empty>"},
        {"digit 0", "MZXW0YTB", "<invalid>"},
        {"digit 1 first", "1MZXW", "<invalid>"},
        {"digit 8 last", "MZXW8", "<invalid>"},
        {"digit 9", "MZ9XW", "<invalid>"},
        {"underscore", "MZXW_6YTB", "<invalid>"},
        {"a letter with an accent", "MZXW\u00C96YTB", "<invalid>"},
        {"a decomposed accent", "MZXWE\u03016YTB", "<invalid>"},
        {"an emoji", "MZXW6YTB\U0001F600", "<invalid>"},
        {"a zero-width space is not white space", "MZXW\u200B6YTB", "<invalid>"},
        {"ill-formed UTF-8", "MZXW\xFF", "<invalid>"},
        {"a lone continuation byte", "\x80MZXW", "<invalid>"},
        {"a truncated sequence", "MZXW\xE3\x80", "<invalid>"},
        {"an encoded surrogate", "MZXW\xED\xA0\x80", "<invalid>"},
        {"a NUL byte", std::string("MZ\0XW", 5), "<invalid>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decoded(row.text), row.want);
    }
}

TEST(Base32, ThirtyTwoBytesMakeFiftyTwoCharactersEndingInOneDataBit) {
    const std::vector<std::uint8_t> ones(32, 0xFF);
    const std::string text = base32_encode(ones);
    // 32 bytes are 256 bits, which at 5 bits a symbol is 51 full symbols and 1 bit more, so 52
    // symbols; 20 bytes are exactly 160 bits, so 32 symbols.
    ASSERT_EQ(text.size(), 52u);
    EXPECT_EQ(text.back(), 'Q');  // 1 then four zero bits
    EXPECT_EQ(text.substr(0, 51), std::string(51, '7'));
    EXPECT_EQ(base32_encode(std::vector<std::uint8_t>(20, 0)).size(), 32u);
}

TEST(Base32, EncodeThenDecodeGivesTheBytesBack) {
    std::vector<std::uint8_t> bytes;
    // Lengths 1 to 70 cover every remainder modulo 5 many times, and n * 37 + 11 wraps in the byte
    // cast, which gives varied byte values.
    for (int n = 1; n <= 70; ++n) {
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
        SCOPED_TRACE(n);
        auto back = base32_decode_lenient(base32_encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(std::vector<std::uint8_t>(back->span().begin(), back->span().end()), bytes);
    }
}

}  // namespace
}  // namespace brenlow
