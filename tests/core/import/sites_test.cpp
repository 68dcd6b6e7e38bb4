/*
 * Tests how site lists are split and checked, and how an issuer and label pair is validated. Each
 * table row gives input text, the list parse_sites must return, and whether validate_sites accepts
 * it. On acceptance the validated list must equal the parsed one; on refusal the error must be
 * sites_invalid_message. Limits cover the number of sites, host length counted in characters, and
 * the 256-character cap on trimmed issuer and label text.
 */
#include "core/import/sites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlow {
namespace {

using Sites = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Builds count distinct sites separated by spaces, for example count 2 gives "s0.com s1.com ", so
// the limit test measures the count and is not shrunk by duplicates being merged.
std::string many_sites(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "s" + std::to_string(i) + ".com ";
    return out;
}

// A host name of exactly `length` characters: labels of 9 letters joined by dots, then padding.
std::string host_of_length(std::size_t length) {
    // Whole 10-character labels are added while they fit. For 253 that is 25 labels, or 250
    // characters, then 3 z's. For 254 it is the same labels and 4 z's, so the two limit cases
    // differ only in length.
    std::string host;
    while (host.size() + 10 <= length) host += "abcdefghi.";
    host += repeat("z", length - host.size());
    return host;
}

TEST(Sites, ParseAndValidate) {
    struct Row {
        const char* name;
        std::string text;
        Sites parsed;
        bool valid;
    };
    // parse_sites must give the parsed column even for refused rows, so parsing alone never
    // rejects anything and only validate_sites does.
    const Row rows[] = {
        {"full address in capitals", "HTTPS://User:Pw@WWW.Example.COM:8443/Path/x?q=1#frag", {"www.example.com"}, true},
        {"comma and space", "a.com, b.org", {"a.com", "b.org"}, true},
        {"semicolons, new lines and tabs", "a.com;b.org\nc.net\td.io", {"a.com", "b.org", "c.net", "d.io"}, true},
        {"repeat with and without scheme", "a.com https://a.com/login b.org a.com", {"a.com", "b.org"}, true},
        {"dots only and a bare scheme dropped", "... https:// a.com", {"a.com"}, true},
        {"port removed", "a.com:443", {"a.com"}, true},
        {"empty port removed", "a.com:", {"a.com"}, true},
        {"letters after a colon kept and refused", "a.com:abc", {"a.com:abc"}, false},
        {"surrounding dots removed", ".a.com.", {"a.com"}, true},
        {"two dots inside refused", "a..com", {"a..com"}, false},
        {"underscore refused", "my_site.com", {"my_site.com"}, false},
        {"emoji refused", "a\xF0\x9F\x98\x80.com", {"a\xF0\x9F\x98\x80.com"}, false},
        {"other punctuation refused", "a!b.com", {"a!b.com"}, false},
        {"accented letters accepted and lower-cased", "CAFÉ.com.br", {"café.com.br"}, true},
        {"hyphen and digits accepted", "my-site1.example", {"my-site1.example"}, true},
        {"no-break space separates", "a.com\xC2\xA0" "b.com", {"a.com", "b.com"}, true},
        {"empty text", "", {}, true},
        {"separators only", " ,;\n", {}, true},
        {"user part after the last at", "a@b@host.com", {"host.com"}, true},
        {"query without path", "host.com?x=1", {"host.com"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_sites(row.text), row.parsed);
        // The result is read as an expected-like value: has_value for acceptance and error() for
        // the message.
        const auto validated = validate_sites(row.text);
        EXPECT_EQ(validated.has_value(), row.valid);
        if (validated) {
            EXPECT_EQ(*validated, row.parsed);
        } else {
            EXPECT_EQ(validated.error(), sites_invalid_message);
        }
    }
}

TEST(Sites, Limits) {
    // The limits are inclusive: 32 sites and 253-character hosts pass, and one more of either
    // fails.
    EXPECT_TRUE(validate_sites(many_sites(32)));
    EXPECT_FALSE(validate_sites(many_sites(33)));
    EXPECT_TRUE(validate_sites(host_of_length(253)));
    EXPECT_FALSE(validate_sites(host_of_length(254)));
    // Characters, not bytes: 253 two-byte letters are still one valid site.
    EXPECT_TRUE(validate_sites(repeat("é", 253)));
    EXPECT_FALSE(validate_sites(repeat("é", 254)));
}

TEST(ValidateIssuerLabel, Table) {
    struct Row {
        const char* name;
        std::string issuer, label;
        std::optional<IssuerLabel> ok;
        std::string_view message;
    };
    // Blank counts as empty because both fields are trimmed of white space first. Only when both
    // end up empty is issuer_label_missing_message returned; a single empty side is kept as an
    // empty string.
    const Row rows[] = {
        {"both blank", " \t", "\n", std::nullopt, issuer_label_missing_message},
        {"both empty", "", "", std::nullopt, issuer_label_missing_message},
        {"only the service", " Acme ", "  ", IssuerLabel{"Acme", ""}, {}},
        {"only the account", "", " alice", IssuerLabel{"", "alice"}, {}},
        {"256 characters", repeat("a", 256), "x", IssuerLabel{repeat("a", 256), "x"}, {}},
        {"257 characters", repeat("a", 257), "x", std::nullopt, text_too_long_message},
        {"256 accented letters", "x", repeat("ç", 256), IssuerLabel{"x", repeat("ç", 256)}, {}},
        {"257 accented letters", "x", repeat("ç", 257), std::nullopt, text_too_long_message},
        {"limit counted after trimming", "  " + repeat("a", 256) + "  ", "", IssuerLabel{repeat("a", 256), ""}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = validate_issuer_label(row.issuer, row.label);
        // ASSERT rather than EXPECT stops the row before row.ok or result is dereferenced when the
        // two disagree.
        ASSERT_EQ(result.has_value(), row.ok.has_value());
        if (result) {
            EXPECT_EQ(result->issuer, row.ok->issuer);
            EXPECT_EQ(result->label, row.ok->label);
        } else {
            EXPECT_EQ(result.error(), row.message);
        }
    }
}

}  // namespace
}  // namespace brenlow
