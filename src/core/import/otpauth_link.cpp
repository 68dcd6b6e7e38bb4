/*
 * Reads one imported text, trimmed, and sorts it by the lower-cased scheme before its first ':'.
 * "otpauth" goes to read_otpauth_link, "otpauth-migration" goes to read_export_link, and any other
 * scheme is a failure. read_otpauth_link needs "//" and the type totp. It collects the query into
 * a QueryParams map, whose values are wiped when it is destroyed, and fills a NewAccount: the
 * secret is required, algorithm, digits and period are optional but limited, and the issuer comes
 * from the issuer parameter or the label's prefix.
 */
#include "core/import/otpauth_link.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/base32.hpp"
#include "core/import/unicode.hpp"

namespace brenlow {
namespace {

// An unsigned 32-bit decimal: an optional '+', then one or more ASCII digits, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    // A leading '+' is accepted, so "+8" reads as 8; a lone "+" becomes empty and is rejected
    // below.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Only digits remain, so spaces, '-' or a second sign are rejected before from_chars runs.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values above 4294967295, such as "4294967296", give result_out_of_range from from_chars and
    // become nullopt instead of wrapping.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Query parameters by key; the values (the secret among them) are wiped when the map goes.
struct QueryParams {
    std::map<std::string, std::string> values;
    QueryParams() = default;
    // Copying is deleted, so no second QueryParams holds these values without wiping them.
    QueryParams(const QueryParams&) = delete;
    QueryParams& operator=(const QueryParams&) = delete;
    ~QueryParams() {
        for (auto& [key, value] : values) wipe_string(value);
    }
};

// The query's parameters: keys with '+' as space, percent-decoded and lower-cased; values only
// percent-decoded. The first occurrence of a key wins.
void read_query(std::string_view query, QueryParams& params) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // For "a=1&b=2" the first pass takes piece "a=1" and leaves "b=2"; the second takes "b=2"
        // and leaves the query empty.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = piece.find('=');
        // Empty pieces ("a=1&&b=2") and pieces without '=' ("flag") are skipped; "=x" still gives
        // an empty key.
        if (piece.empty() || eq == std::string_view::npos) continue;
        std::string key(piece.substr(0, eq));
        // '+' becomes a space in keys only, and before percent decoding; values keep their '+'.
        std::replace(key.begin(), key.end(), '+', ' ');
        // try_emplace leaves an existing key alone, so "secret=A&SECRET=B" keeps A.
        params.values.try_emplace(to_lower_full(percent_decode(key)), percent_decode(piece.substr(eq + 1)));
    }
}

std::string failure(std::string_view message) { return std::string(message); }

}  // namespace

std::optional<SchemeSplit> split_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return SchemeSplit{ascii_lower(text.substr(0, colon)), text.substr(colon + 1)};
}

Result<NewAccount, std::string> read_otpauth_link(std::string_view rest) {
    if (!rest.starts_with("//")) return fail(failure(not_two_factor_message));
    rest.remove_prefix(2);
    const auto question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    // The path ends at '?' and the query at '#', so in "//totp/x#y?secret=S" the "#y" stays in the
    // label.
    query = query.substr(0, query.find('#'));

    const auto slash = path.find('/');
    // ASCII lower-casing accepts "TOTP"; with no '/' the whole path is the type and the label is
    // empty.
    const std::string type = ascii_lower(path.substr(0, slash));
    const std::string_view label = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (type == "hotp") return fail(failure(hotp_unsupported_message));
    if (type != "totp") return fail(failure(not_two_factor_message));

    QueryParams params;
    read_query(query, params);
    // The pointer points into params and is valid only until this function returns.
    const auto param = [&](const char* key) -> const std::string* {
        const auto found = params.values.find(key);
        return found == params.values.end() ? nullptr : &found->second;
    };

    NewAccount account;
    const std::string* secret = param("secret");
    if (secret == nullptr) return fail(failure(invalid_secret_message));
    auto decoded = base32_decode_lenient(*secret);
    // A secret the lenient decoder rejects fails the same way as one that decodes to zero bytes.
    if (!decoded || decoded->empty()) return fail(failure(invalid_secret_message));
    account.secret = std::move(*decoded);

    // Absent parameters keep NewAccount's defaults; present ones must parse and be allowed.
    if (const std::string* algorithm = param("algorithm")) {
        const auto parsed = parse_otp_algorithm(to_upper_full(*algorithm));
        if (!parsed) return fail(failure(unsupported_parameters_message));
        account.algorithm = *parsed;
    }
    if (const std::string* digits = param("digits")) {
        const auto parsed = parse_u32(*digits);
        // "06" and "+8" parse and pass; "7" or "" fail.
        if (!parsed || (*parsed != 6 && *parsed != 8)) return fail(failure(unsupported_parameters_message));
        account.digits = *parsed;
    }
    if (const std::string* period = param("period")) {
        const auto parsed = parse_u32(*period);
        // "0030" parses to 30 and is accepted; any value other than 30 or 60 fails.
        if (!parsed || (*parsed != 30 && *parsed != 60)) return fail(failure(unsupported_parameters_message));
        account.period = *parsed;
    }

    // The label is decoded before the search for ':', so an encoded colon also separates issuer
    // from account.
    const std::string decoded_label = percent_decode(label);
    const auto colon = decoded_label.find(':');
    const std::string_view label_view = decoded_label;
    const std::string_view issuer_part = colon == std::string::npos ? std::string_view{} : label_view.substr(0, colon);
    // "Example:alice" gives issuer part "Example" and account "alice"; with no colon the whole
    // label is the account and the issuer part is empty.
    const std::string_view account_part = colon == std::string::npos ? label_view : label_view.substr(colon + 1);
    const std::string* issuer_param = param("issuer");
    const std::string_view issuer_trimmed = issuer_param ? trim_white_space(*issuer_param) : std::string_view{};
    // A non-empty trimmed issuer parameter wins; "issuer=%20" falls back to the label's prefix.
    account.issuer = std::string(issuer_trimmed.empty() ? trim_white_space(issuer_part) : issuer_trimmed);
    account.label = std::string(trim_white_space(account_part));
    return account;
}

TextOutcome read_import_text(std::string_view text) {
    // Trimming first keeps leading white space out of the scheme.
    text = trim_white_space(text);
    const auto split = split_scheme(text);
    if (!split) return ImportFailure{failure(not_two_factor_message)};
    if (split->scheme == "otpauth") {
        auto account = read_otpauth_link(split->rest);
        if (!account) return ImportFailure{std::move(account.error())};
        return std::move(*account);
    }
    if (split->scheme == "otpauth-migration") {
        auto batch = read_export_link(split->rest);
        if (!batch) return ImportFailure{std::move(batch.error())};
        return std::move(*batch);
    }
    return ImportFailure{failure(not_two_factor_message)};
}

}  // namespace brenlow
