/*
 * Decodes UTF-8 one character at a time with utf8_step and builds the other services on it.
 * White-space splitting, validation, lossy repair and character counting each walk the text by the
 * step's length, and every step is at least one byte long, so each walk advances. Case mapping
 * alone goes through ICU, with a byte-wise shortcut for pure ASCII text.
 */
#include "core/import/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace brenlow {

bool is_unicode_white_space(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Reads the lead byte to learn how many continuation bytes follow and which payload bits it
// carries, then shifts in six bits per continuation byte. For the euro sign E2 82 AC the value
// starts at 0x2, becomes 0x82, then 0x20AC, with length 3.
Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // These bounds apply to the first continuation byte only. E0 needs A0 or more (lower would be
    // an overlong form), ED at most 9F (higher would encode surrogates), F0 at least 90 (overlong)
    // and F4 at most 8F (above U+10FFFF). C0, C1 and F5 upward fall to the invalid branch.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // Running out of bytes ends the step with everything read so far. For E2 82 at the end of
        // the text the step returns length 2, so one U+FFFD covers both bytes.
        if (pos + length >= text.size()) return {0xFFFD, length, false};
        const unsigned b = byte(pos + length);
        // Only the first continuation byte has a narrowed range.
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return {0xFFFD, length, false};
        value = (value << 6) | (b & 0x3F);
        ++length;
    }
    return {value, length, true};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = 0;
    while (pos < text.size()) {
        const Utf8Step step = utf8_step(text, pos);
        // Invalid sequences never split the text. The pos > start test keeps a run of several
        // white-space characters from yielding an empty piece, so "a  b" gives "a" and "b".
        if (step.valid && is_unicode_white_space(step.character)) {
            if (pos > start) pieces.push_back(text.substr(start, pos - start));
            start = pos + step.length;
        }
        pos += step.length;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

namespace {

std::string case_map(std::string_view text, bool upper) {
    // ASCII-only text needs no ICU round trip.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The root locale applies the language-independent mappings, so the result does not depend on
    // the process locale.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper) {
        s.toUpper(icu::Locale::getRoot());
    } else {
        s.toLower(icu::Locale::getRoot());
    }
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return case_map(text, false); }
std::string to_upper_full(std::string_view text) { return case_map(text, true); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, pos);
        if (step.valid) {
            out.append(bytes.substr(pos, step.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += step.length;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t count = 0;
    // Each step counts as one character, valid or not, and its length is at least 1, so the loop
    // always ends.
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += utf8_step(text, pos).length;
    return count;
}

}  // namespace brenlow
