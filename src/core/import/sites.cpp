/*
 * Turns free text into a list of host names and checks the entry's service and account fields.
 * parse_sites steps through the text by UTF-8 character, cuts it at ',', ';' and Unicode white
 * space, reduces each piece with host_of, and drops empty or repeated results. validate_sites then
 * limits the count and checks each host's characters with is_valid_site. validate_issuer_label
 * trims both fields and checks that at least one is present and neither is too long.
 */
#include "core/import/sites.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/import/unicode.hpp"

namespace brenlow {
namespace {

// Only validly decoded characters are tested, so stray bytes never separate pieces.
bool is_site_separator(char32_t c) noexcept { return c == ',' || c == ';' || is_unicode_white_space(c); }

// Reduces one typed piece ("HTTPS://user@Example.com:443/path") to its host name.
std::string host_of(std::string_view piece) {
    // Lower-casing first makes repeats match whatever their case.
    std::string site = to_lower_full(piece);
    if (const auto scheme = site.find("://"); scheme != std::string::npos) site.erase(0, scheme + 3);
    // The path is cut before the '@' search, so "a.com/x@y" gives "a.com", not "y".
    if (const auto cut = site.find_first_of("#/?"); cut != std::string::npos) site.erase(cut);
    // rfind keeps the part after the last '@': "u@v@host" gives "host".
    if (const auto at = site.rfind('@'); at != std::string::npos) site.erase(0, at + 1);
    // all_of is true on an empty range, so "host:" loses its colon; "host:abc" keeps it and later
    // fails validation.
    if (const auto colon = site.rfind(':'); colon != std::string::npos &&
                                            std::all_of(site.begin() + static_cast<std::ptrdiff_t>(colon) + 1, site.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; })) {
        site.erase(colon);
    }
    // A piece of only dots or nothing gives an empty host, which the caller drops; "..a.b.." gives
    // "a.b".
    const auto first = site.find_first_not_of('.');
    if (first == std::string::npos) return {};
    site.erase(site.find_last_not_of('.') + 1);
    site.erase(0, first);
    return site;
}

// '_' and other punctuation are rejected.
bool is_site_part_character(char32_t c) noexcept {
    if (c == '-') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_valid_site(std::string_view site) noexcept {
    if (count_characters(site) > max_site_characters) return false;
    std::size_t part_length = 0;
    // part_length counts the characters of the current dot-separated part, so "a..b" fails at the
    // second dot.
    for (std::size_t pos = 0; pos < site.size();) {
        const Utf8Step step = utf8_step(site, pos);
        pos += step.length;
        if (step.valid && step.character == '.') {
            if (part_length == 0) return false;
            part_length = 0;
        } else if (!step.valid || !is_site_part_character(step.character)) {
            return false;
        } else {
            ++part_length;
        }
    }
    // An empty site or a trailing dot fails here.
    return part_length > 0;
}

}  // namespace

std::vector<std::string> parse_sites(std::string_view text) {
    std::vector<std::string> sites;
    const auto add = [&](std::string_view piece) {
        std::string site = host_of(piece);
        if (!site.empty() && std::find(sites.begin(), sites.end(), site) == sites.end()) sites.push_back(std::move(site));
    };
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (step.valid && is_site_separator(step.character)) {
            add(text.substr(start, pos - start));
            // start skips the whole separator, including multi-byte white space, so none of it
            // stays in the next piece.
            start = pos + step.length;
        }
        pos += step.length;
    }
    // The piece after the last separator; an empty text gives one empty piece, which add drops.
    add(text.substr(start));
    return sites;
}

Result<std::vector<std::string>, std::string> validate_sites(std::string_view text) {
    std::vector<std::string> sites = parse_sites(text);
    // The count is taken after removing repeats: "a.com a.com" counts once, while 33 distinct
    // sites fail.
    if (sites.size() > max_sites || !std::all_of(sites.begin(), sites.end(), is_valid_site)) {
        return fail(std::string(sites_invalid_message));
    }
    return sites;
}

Result<IssuerLabel, std::string> validate_issuer_label(std::string_view issuer, std::string_view label) {
    issuer = trim_white_space(issuer);
    label = trim_white_space(label);
    // Only both empty fails; one empty field is allowed.
    if (issuer.empty() && label.empty()) return fail(std::string(issuer_label_missing_message));
    if (count_characters(issuer) > max_issuer_label_characters || count_characters(label) > max_issuer_label_characters) {
        return fail(std::string(text_too_long_message));
    }
    return IssuerLabel{std::string(issuer), std::string(label)};
}

}  // namespace brenlow
