#include "core/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace brenlow {
namespace {

bool is_ascii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Appends the full lower-case mapping of one character. Lower-casing a lone character in the root
// locale applies no context rule, so a capital sigma always becomes the medial small sigma.
void append_lower(std::string& out, UChar32 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        return;
    }
    UChar source[2] = {};
    std::int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, c, error);
    UChar lowered[8] = {};
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || error) {
        append_utf8(out, c);
        return;
    }
    for (std::int32_t i = 0; i < length;) {
        UChar32 d = 0;
        U16_NEXT(lowered, i, length, d);
        append_utf8(out, d);
    }
}

void append_folded(std::string& out, UChar32 c) {
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) append_lower(out, c);
}

}  // namespace

std::string fold_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (const char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    icu::UnicodeString decomposition;
    // Decomposing character by character equals decomposing the whole text here: the reordering of
    // the whole-text form only moves characters with a combining class, and all of those are marks,
    // which are dropped.
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (U_SUCCESS(status) && nfd->getDecomposition(c, decomposition)) {
            for (std::int32_t k = 0; k < decomposition.length();) {
                const UChar32 d = decomposition.char32At(k);
                append_folded(out, d);
                k += U16_LENGTH(d);
            }
        } else {
            append_folded(out, c);
        }
    }
    return out;
}

std::strong_ordering compare_natural_folded(std::string_view a, std::string_view b) {
    return compare_natural_folded(a, fold_for_search(a), b, fold_for_search(b));
}

std::strong_ordering compare_natural_folded(std::string_view a, std::string_view fa, std::string_view b,
                                            std::string_view fb) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < fa.size() || j < fb.size()) {
        if (i == fa.size()) return std::strong_ordering::less;
        if (j == fb.size()) return std::strong_ordering::greater;
        if (is_digit(fa[i]) && is_digit(fb[j])) {
            std::size_t end_a = i;
            while (end_a < fa.size() && is_digit(fa[end_a])) ++end_a;
            std::size_t end_b = j;
            while (end_b < fb.size() && is_digit(fb[end_b])) ++end_b;
            while (i < end_a && fa[i] == '0') ++i;
            while (j < end_b && fb[j] == '0') ++j;
            const std::string_view run_a = std::string_view(fa).substr(i, end_a - i);
            const std::string_view run_b = std::string_view(fb).substr(j, end_b - j);
            // Equal lengths compare as text; otherwise the shorter run is the smaller number.
            if (run_a.size() != run_b.size()) return run_a.size() <=> run_b.size();
            if (const int c = run_a.compare(run_b); c != 0) return c <=> 0;
            i = end_a;
            j = end_b;
            continue;
        }
        // The folded texts are well-formed UTF-8, so each step reads one whole character.
        UChar32 ca = 0;
        UChar32 cb = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(fa.data()), i, fa.size(), ca);
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(fb.data()), j, fb.size(), cb);
        if (ca != cb) return ca <=> cb;
    }
    const int c = a.compare(b);
    return c <=> 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    // Read from the front to the first character that is not white space, then from the back to the last
    // one: a long text is read at its two ends only (a field's text is checked on every frame). A byte that
    // is no character ends the white space on either side.
    std::int64_t begin = 0;
    while (begin < length) {
        std::int64_t next = begin;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int64_t end = length;
    while (end > begin) {
        // The last character starts at most three continuation bytes before the end; it counts only when
        // it ends right there.
        std::int64_t start = end - 1;
        while (start > begin && end - start < 4 && (data[start] & 0xC0) == 0x80) --start;
        std::int64_t next = start;
        UChar32 c = 0;
        U8_NEXT(data, next, end, c);
        if (next != end || c < 0 || !u_isUWhiteSpace(c)) break;
        end = start;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(text.size());
    auto value = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (value != values.end() && text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
            out += *value++;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(text.substr(0, max_bytes)) + "...";
}

}  // namespace brenlow
