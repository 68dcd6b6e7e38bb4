/*
 * Tests the UTF-8 helpers: lossy decoding with replacement, validity checks, full Unicode case
 * mapping, ASCII-only lowering, and counting characters rather than bytes.
 */
#include "core/import/unicode.hpp"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

// The replacement character that utf8_lossy writes in place of each bad sequence.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    // A cut-off sequence with a good start becomes one replacement. A sequence ruled out at its
    // second byte, as the overlong, surrogate and too-large forms are, gets one replacement per
    // byte.
    const struct {
        const char* name;
        std::string in, out;
        bool valid;
    } rows[] = {
        {"ASCII and accents", "Maçã €", "Maçã €", true},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"lone continuation byte", "a\x80" "b", "a" + std::string(fffd) + "b", false},
        {"cut three-byte sequence is one replacement", "\xE2\x82", std::string(fffd), false},
        {"overlong slash", "\xC0\xAF", std::string(fffd) + std::string(fffd), false},
        {"surrogate", "\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd), false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd),
         false},
        {"bytes FF FE", "\xFF\xFE", std::string(fffd) + std::string(fffd), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8_lossy(row.in), row.out);
        EXPECT_EQ(is_valid_utf8(row.in), row.valid);
    }
}

TEST(CaseMapping, FullUnicodeMappings) {
    EXPECT_EQ(to_upper_full("sha256"), "SHA256");
    EXPECT_EQ(to_upper_full("straße"), "STRASSE");
    EXPECT_EQ(to_lower_full("ÉCOLE.COM"), "école.com");
    // ascii_lower changes only A to Z, so the accented capital stays as it is.
    EXPECT_EQ(ascii_lower("ÉCOLE"), "École");
}

TEST(CountCharacters, CountsCharactersNotBytes) {
    EXPECT_EQ(count_characters(""), 0u);
    EXPECT_EQ(count_characters("açaí"), 4u);
    EXPECT_EQ(count_characters("\xF0\x9F\x98\x80!"), 2u);
}

}  // namespace
}  // namespace brenlow
