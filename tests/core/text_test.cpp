/*
 * Table tests for text helpers: search folding, natural ordering of folded text, Unicode trimming,
 * ASCII-only prefix matching, placeholder filling and byte-bounded excerpts. Each table row runs
 * under SCOPED_TRACE with its label, so a failure names the case.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenlow {
namespace {

// Folding lowers case and drops combining marks, including after decomposing precomposed letters.
// Compatibility forms such as the fi ligature and full-width letters are not decomposed; the
// full-width A is only lower-cased.
TEST(FoldForSearch, DropsCaseAndAccentsOnly) {
    struct Row {
        const char* name;
        std::string text;
        std::string want;
    };
    // Blanks, sharp s and the ligature pass through unchanged, and an ill-formed byte becomes
    // U+FFFD while the letters around it are still folded.
    const Row rows[] = {
        {"ASCII letters", "Banco DO Brasil", "banco do brasil"},
        {"a precomposed accent", "\u00C1gil", "agil"},
        {"a decomposed accent", "A\u0301gil", "agil"},
        {"capital I with dot above", "\u0130stanbul", "istanbul"},
        {"cedilla and tilde", "A\u00C7\u00C3O", "acao"},
        {"the ligature fi stays one character", "\uFB01le", "\uFB01le"},
        {"full-width letters are not decomposed", "\uFF21", "\uFF41"},
        {"a lone combining mark is dropped", "a \u0301b", "a b"},
        {"an enclosing mark is dropped", "x\u20DD", "x"},
        {"a spacing mark is dropped", "\u0915\u093E", "\u0915"},
        {"capital sigma is always the medial small sigma", "\u039F\u03A3", "\u03BF\u03C3"},
        {"sharp s has no lower-case change", "Stra\u00DFe", "stra\u00DFe"},
        {"Hangul syllables become jamo", "\uD55C", "\u1112\u1161\u11AB"},
        {"blanks are neither trimmed nor collapsed", "  A  B ", "  a  b "},
        {"the empty text", "", ""},
        {"ill-formed UTF-8 becomes U+FFFD", "a\xFFZ", "a\uFFFDz"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fold_for_search(row.text), row.want);
    }
}

// Digit runs compare by numeric value and folded text compares before raw bytes. For example,
// "x007" and "x7" both hold 7, so the tie falls to the bytes, where '0' is below '7'.
TEST(CompareNaturalFolded, OrdersTheTableOfCases) {
    struct Row {
        const char* lesser;
        const char* greater;
        const char* why;
    };
    const Row rows[] = {
        {"Conta 2", "Conta 10", "numbers by value"},
        {"x007", "x7", "equal numbers, then the raw bytes"},
        {"a01a", "a1b", "equal numbers, then a precedes b"},
        {"1.5", "1.10", "two numbers in turn"},
        {"9a", "10", "runs 9 and 10"},
        {"\u00E1baco", "Zeta", "folded abaco precedes zeta"},
        {"Banco", "banco", "equal when folded; capital first by bytes"},
        {"agil", "\u00C1gil", "equal when folded; a is a smaller byte than the first of \u00C1"},
        {"file 2", "file10", "a blank precedes a digit"},
        {"", "a", "an exhausted text is the lesser"},
        {"3", "\u0663", "only ASCII digits make numbers"},
        {"v0", "v00a", "a run of zeros is the number zero"},
        {"n 99999999999999999999998", "n 99999999999999999999999", "numbers longer than 64 bits"},
        {"n 99999999999999999999999", "n 100000000000000000000000", "longer run is larger"},
    };
    // Each pair is checked in both directions, so the ordering must be antisymmetric.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(compare_natural_folded(row.lesser, row.greater), std::strong_ordering::less);
        EXPECT_EQ(compare_natural_folded(row.greater, row.lesser), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_natural_folded("Conta 7", "Conta 7"), std::strong_ordering::equal);
    EXPECT_EQ(compare_natural_folded("", ""), std::strong_ordering::equal);
}

// White space here includes no-break space, ideographic space and the paragraph separator, removed
// at both ends; inner runs stay.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\u00A0banco  do\u3000brasil\n\u2029"), "banco  do\u3000brasil");
    EXPECT_EQ(trim_white_space("\u3000 \u00A0"), "");
    EXPECT_EQ(trim_white_space("x"), "x");
    EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // a zero-width space is not white space
    // Bytes that are no character are kept, white space beside them goes.
    EXPECT_EQ(trim_white_space(" \xE2\x80 "), "\xE2\x80");
    // Ill-formed bytes stop the trimming: the ideographic space between \x80 and 'a' is kept,
    // while those at the outer ends go.
    EXPECT_EQ(trim_white_space("\u3000\x80\u3000a\xFF\u2029"), "\x80\u3000a\xFF");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(StartsWithAsciiNocase, IgnoresOnlyAsciiCase) {
    // Case is ignored only on the prefix's length; the text after it is not compared.
    EXPECT_TRUE(starts_with_ascii_nocase("BRENLOW://auth-callback", "brenlow://"));
    EXPECT_TRUE(starts_with_ascii_nocase("urn:uuid:", "URN:UUID:"));
    EXPECT_FALSE(starts_with_ascii_nocase("brenlow:/", "brenlow://"));
    EXPECT_FALSE(starts_with_ascii_nocase("\u00C9", "\u00E9"));  // no case folding beyond ASCII
}

// Placeholders are filled left to right, each at most once. A value's own "{}" is not filled
// again, extra placeholders stay, and a lone brace stays.
TEST(FillTemplate, PlaceholdersInOrder) {
    EXPECT_EQ(fill_template("{} {} · {} {}", {"3", "importados", "1", "já existia"}), "3 importados · 1 já existia");
    EXPECT_EQ(fill_template("“{}” sai", {"a {} b"}), "“a {} b” sai") << "values are not read again";
    EXPECT_EQ(fill_template("{} e {}", {"um"}), "um e {}") << "a placeholder beyond the values stays";
    EXPECT_EQ(fill_template("sem nada", {"x"}), "sem nada");
    EXPECT_EQ(fill_template("{", {"x"}), "{");
}

// The default cut is 40 bytes. Exactly 40 bytes stay as they are; one byte more keeps 40 and
// appends "...".
TEST(Excerpt, KeepsAtMostTheFirstFortyBytes) {
    const std::string forty(40, 'a');
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt(forty), forty);
    EXPECT_EQ(excerpt(forty + "b"), forty + "...");
    EXPECT_EQ(excerpt(std::string(100000, 'a')), forty + "...");
    EXPECT_EQ(excerpt("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace brenlow
