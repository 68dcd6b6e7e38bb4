/*
 * Makes the onboarding decisions that need no drawing. UTF-8 text is walked with ICU's U8_NEXT to
 * count characters and classify them for the password score. The code filter works on ASCII bytes,
 * and the submit predicates are plain conjunctions of flags the screens compute.
 */
#include "ui/onboarding_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/import/unicode.hpp"
#include "core/text.hpp"

namespace brenlow {
namespace {

// Calls f(code point, byte length) for every character; an invalid byte is one character with a negative
// code point.
template <class F>
void for_each_character(std::string_view text, F&& f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past one sequence and sets c negative for an ill-formed one. The byte
        // length passed on is i - start, so callers can slice the text.
        U8_NEXT(bytes, i, length, c);
        f(c, static_cast<std::size_t>(i - start));
    }
}

bool is_numeric(UChar32 c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    // Numeric means any of Unicode's number categories: decimal digit, letter number or other
    // number.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    std::size_t seen = 0;
    for_each_character(text, [&](UChar32, std::size_t size) {
        // The whole text is still walked, but only the first `count` characters add bytes. For
        // "ção" with count 1, the result is "ç", which is 2 bytes.
        if (seen++ < count) bytes += size;
    });
    return std::string(text.substr(0, bytes));
}

std::string filter_code_input(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so only ASCII digits pass.
        // Digits after the sixth are dropped: "12-34 56 78" gives "123456".
        if (c >= '0' && c <= '9' && digits.size() < code_digits) digits += c;
    }
    return digits;
}

// The code must already be exactly the filtered form, so "12345a" fails even though it is six
// long.
bool code_complete(std::string_view code) { return code.size() == code_digits && filter_code_input(code) == code; }

bool email_looks_valid(std::string_view email) { return email.find('@') != std::string_view::npos; }

bool recovery_key_ready(std::string_view key) { return !trim_white_space(key).empty(); }

PasswordStrength password_strength(std::string_view password) {
    std::size_t n = 0;
    bool lower = false, upper = false, digit = false, other = false;
    for_each_character(password, [&](UChar32 c, std::size_t) {
        ++n;
        if (c < 0) {
            // An invalid byte counts toward the "other" class.
            other = true;
            return;
        }
        lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
        upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
        // A non-ASCII digit is numeric, so it is not "other" either; it adds to no class at all.
        digit = digit || (c >= '0' && c <= '9');
        other = other || (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !is_numeric(c));
    });
    // The checks run in order. With 16 or more characters but only two classes, the result falls
    // through to "Boa". Ten characters with three classes is also "Boa". Five characters give a
    // fill of 0.15.
    const int classes = int(lower) + int(upper) + int(digit) + int(other);

    PasswordStrength strength;
    if (n < 10) {
        strength = {0.3f * static_cast<float>(n) / 10.0f, "Curta demais"};
    } else if (n >= 16 && classes >= 3) {
        strength = {1.0f, "Forte"};
    } else if (n <= 11 && classes <= 2) {
        strength = {0.45f, "Razoável"};
    } else {
        strength = {0.7f, "Boa"};
    }
    // Only the short case can reach Danger, at most 0.27 for nine characters. Razoável (0.45) and
    // Boa (0.7) are Accent, and Forte is Success.
    strength.tone = strength.fill < 0.4f   ? StrengthTone::Danger
                    : strength.fill < 0.8f ? StrengthTone::Accent
                                           : StrengthTone::Success;
    return strength;
}

bool create_password_ready(std::string_view password, std::string_view confirm) {
    // Length counts characters, while the confirmation must match byte for byte.
    return count_characters(password) >= 10 && password == confirm;
}

bool enter_submits(bool lost_focus, bool enter_pressed, bool ready, bool busy) {
    return lost_focus && enter_pressed && ready && !busy;
}

bool code_submits(bool complete, bool busy, bool field_edited, bool focused, bool enter_pressed) {
    // An edit alone is enough, so the keystroke that completes the sixth digit submits without
    // Enter.
    return complete && !busy && (field_edited || (focused && enter_pressed));
}

}  // namespace brenlow
