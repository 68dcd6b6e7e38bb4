/*
 * Checks the onboarding rules as tables of cases, each row wrapped in SCOPED_TRACE so a failure
 * names its row. The tests expect the code field to keep only ASCII digits, at most six, and the
 * field's cut to count characters rather than bytes. Password strength is expected to map length
 * and character classes to a fill, a label and a tone. The last test covers when the forms count
 * as ready and when Enter or a sixth digit submits.
 */
#include "ui/onboarding_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlow {
namespace {

// Full-width, Arabic-Indic and superscript digits are all expected to be dropped, so only '0' to
// '9' survive; "1234567890" is cut to its first six digits.
TEST(CodeFilter, KeepsTheFirstSixAsciiDigits) {
    struct Row {
        const char* name;
        std::string typed;
        std::string digits;
    };
    const std::vector<Row> rows = {
        {"plain", "123456", "123456"},
        {"hyphen and blank between groups", "12-34 56", "123456"},
        {"letters only", "abc", ""},
        {"letters among digits", "1a2b3", "123"},
        {"more than six", "1234567890", "123456"},
        {"full-width digits dropped", "\xEF\xBC\x91\xEF\xBC\x92" "34", "34"},
        {"Arabic-Indic digits dropped", "\xD9\xA1\xD9\xA2" "12", "12"},
        {"superscript two dropped", "\xC2\xB2" "1", "1"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(filter_code_input(row.typed), row.digits);
    }
    // "12345a" has six characters but only five digits, so completeness means six ASCII digits,
    // not six characters.
    EXPECT_TRUE(code_complete("123456"));
    EXPECT_FALSE(code_complete("12345"));
    EXPECT_FALSE(code_complete("12345a"));
}

// The six Arabic-Indic digits take 12 bytes but only six characters, so the 12-character cut keeps
// them plus "123456". The filter then drops them, which leaves "123456". Input shorter than the
// limit comes back whole.
TEST(CodeFilter, FieldKeepsTwelveCharactersNotBytes) {
    EXPECT_EQ(first_characters("1234567890123456", 12), "123456789012");
    const std::string arabic_then_ascii = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6" "123456789";
    EXPECT_EQ(filter_code_input(first_characters(arabic_then_ascii, 12)), "123456");
    EXPECT_EQ(first_characters("ab", 12), "ab");
}

// The rows fix the thresholds. Nine characters give 0.27 and one gives 0.03, both "Curta demais".
// Ten or eleven letters of one class give 0.45. Twelve letters, or eleven with three classes, give
// 0.7. Sixteen with lower case, upper case and a digit give 1.0.
TEST(PasswordStrength, ThresholdsAndUnicodeClasses) {
    struct Row {
        const char* name;
        std::string password;
        float fill;
        const char* label;
        StrengthTone tone;
    };
    // Classes follow Unicode categories: Ñ and ß count as upper and lower case, CJK letters count
    // in no class, an Arabic-Indic digit counts as a digit, and € counts as a symbol.
    const std::vector<Row> rows = {
        {"nine characters", "abcdefghi", 0.27f, "Curta demais", StrengthTone::Danger},
        {"one character", "a", 0.03f, "Curta demais", StrengthTone::Danger},
        {"ten accented letters count as ten", "\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA",
         0.45f, "Razoável", StrengthTone::Accent},
        {"eleven lower-case letters", "abcdefghijk", 0.45f, "Razoável", StrengthTone::Accent},
        {"twelve lower-case letters", "abcdefghijkl", 0.7f, "Boa", StrengthTone::Accent},
        {"eleven with three classes", "abcdefghiJ1", 0.7f, "Boa", StrengthTone::Accent},
        {"sixteen with lower, upper and digit", "abcdefghijklmN12", 1.0f, "Forte", StrengthTone::Success},
        {"sixteen lower-case and a blank", "abcdefghijklmnop ", 0.7f, "Boa", StrengthTone::Accent},
        {"upper and lower outside ASCII", "\xC3\x91\xC3\x9F" "abcdefghijklm!", 1.0f, "Forte", StrengthTone::Success},
        {"letters without case count in no class", "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
                                                    "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
                                                    "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
                                                    "\xE4\xB8\xAD" "a1",
         0.7f, "Boa", StrengthTone::Accent},
        {"other scripts' digits are numeric, not symbols", "abcdefghijklmnA" "\xD9\xA1", 0.7f, "Boa", StrengthTone::Accent},
        {"a symbol is its own class", "abcdefghijklmnA\xE2\x82\xAC", 1.0f, "Forte", StrengthTone::Success},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PasswordStrength strength = password_strength(row.password);
        // fill is a float, so it is compared within 1e-6 rather than exactly.
        EXPECT_NEAR(strength.fill, row.fill, 1e-6);
        EXPECT_EQ(strength.label, row.label);
        EXPECT_EQ(strength.tone, row.tone);
    }
}

// The e-mail check is loose: "a@" passes, blanks around the address are ignored, and only a
// missing '@' fails. A recovery key needs one non-blank character, and an em space counts as
// blank. Ten "á" (20 bytes) meet the ten-character minimum.
TEST(OnboardingRules, WhenFormsAreReadyAndSubmit) {
    EXPECT_TRUE(email_looks_valid("a@"));
    EXPECT_TRUE(email_looks_valid("  a@b.com "));
    EXPECT_FALSE(email_looks_valid("ab.com"));
    EXPECT_FALSE(recovery_key_ready(" \t\xE2\x80\x83 "));
    EXPECT_TRUE(recovery_key_ready(" ABCD "));
    EXPECT_FALSE(create_password_ready("abcdefghi", "abcdefghi"));
    EXPECT_TRUE(create_password_ready("\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1",
                                      "\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1"));
    EXPECT_FALSE(create_password_ready("abcdefghijk", "abcdefghij"));

    struct Row {
        const char* name;
        bool lost_focus, enter, ready, busy, submits;
    };
    // Losing focus submits only when Enter caused it on a ready, idle form; clicking away never
    // does.
    for (const Row& row : std::vector<Row>{{"enter leaves the field", true, true, true, false, true},
                                           {"focus lost by a click", true, false, true, false, false},
                                           {"not ready", true, true, false, false, false},
                                           {"busy", true, true, true, true, false}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(enter_submits(row.lost_focus, row.enter, row.ready, row.busy), row.submits);
    }

    struct CodeRow {
        const char* name;
        bool complete, busy, edited, focused, enter, submits;
    };
    // The code submits when an edit completes the sixth digit or when Enter is pressed in the
    // focused field. Six digits with nothing new typed do not submit again, and a busy or
    // incomplete code never submits.
    for (const CodeRow& row : std::vector<CodeRow>{{"sixth digit typed", true, false, true, true, false, true},
                                                   {"six digits, nothing new", true, false, false, true, false, false},
                                                   {"enter while focused", true, false, false, true, true, true},
                                                   {"enter while unfocused", true, false, false, false, true, false},
                                                   {"busy", true, true, true, true, true, false},
                                                   {"incomplete", false, false, true, true, true, false}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(code_submits(row.complete, row.busy, row.edited, row.focused, row.enter), row.submits);
    }
}

}  // namespace
}  // namespace brenlow
