/*
 * Checks read_import_text against a table of otpauth link texts: each row expects either a
 * NewAccount whose issuer, label, decoded secret, digits, period and algorithm match, or an
 * ImportFailure carrying one of the shared message constants. The ok and bad helpers build the
 * rows, and the loop picks its branch by whether a row holds expected fields. A second test pins
 * split_scheme, which lower-cases only the text before the first colon.
 */
#include "core/import/otpauth_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brenlow {
namespace {

// What a row expects: the fields of the code, or a failure message.
struct Expected {
    std::string issuer;
    std::string label;
    std::string secret;  // the decoded bytes
    // Digits, period and algorithm default to 6, 30 and SHA1, so a row that names only issuer,
    // label and secret expects the values read from a link that leaves those parameters out.
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
};

// One table row. SCOPED_TRACE shows its name when a check fails. As ok and bad build them, a row
// carries either code (a success) or message (a failure), never both.
struct LinkRow {
    const char* name;
    std::string text;
    std::optional<Expected> code;  // absent: `message` is expected
    std::string_view message;
};

// ok leaves the message empty and bad leaves code empty, and the loop tests code to choose its
// branch.
LinkRow ok(const char* name, std::string text, Expected code) { return {name, std::move(text), std::move(code), {}}; }
LinkRow bad(const char* name, std::string text, std::string_view message) { return {name, std::move(text), {}, message}; }

// "MZXW6YTBOI" is base32 for "foobar" (RFC 4648 section 10).
TEST(ReadImportText, OtpauthLinks) {
    // The one valid secret parameter, appended to most links so that each row varies only the part
    // it is named for.
    const std::string s = "secret=MZXW6YTBOI";
    // The rows also fix the order of checks. The type is judged before the secret, so a hotp link
    // with an unreadable secret still gets the hotp message. The secret is judged before the other
    // parameters, so an empty secret beats digits=7. The first secret parameter is used. Query
    // keys match in any case and after percent-decoding, while a plus stays literal. An issuer
    // parameter replaces the label's issuer unless it is blank after trimming.
    const LinkRow rows[] = {
        ok("issuer and account in the label", "otpauth://totp/Acme:alice?" + s, {"Acme", "alice", "foobar"}),
        ok("all parameters", "otpauth://totp/Acme:alice?" + s + "&algorithm=SHA512&digits=8&period=60",
           {"Acme", "alice", "foobar", 8, 60, OtpAlgorithm::SHA512}),
        ok("surrounding white space", " \t otpauth://totp/x?" + s + "\n ", {"", "x", "foobar"}),
        bad("empty text", "", not_two_factor_message),
        bad("white space only", " \t\n ", not_two_factor_message),
        bad("no colon", "just words", not_two_factor_message),
        bad("scheme alone", "otpauth", not_two_factor_message),
        bad("web address", "https://example.com/?" + s, not_two_factor_message),
        ok("all capitals", "OTPAUTH://TOTP/ACME:BOB?SECRET=MZXW6YTBOI&ALGORITHM=SHA256",
           {"ACME", "BOB", "foobar", 6, 30, OtpAlgorithm::SHA256}),
        ok("algorithm in lower case", "otpauth://totp/x?" + s + "&algorithm=sha256",
           {"", "x", "foobar", 6, 30, OtpAlgorithm::SHA256}),
        bad("hotp with a bad secret", "otpauth://hotp/x?secret=!!!&counter=1", hotp_unsupported_message),
        bad("hotp in capitals", "otpauth://HOTP/x?" + s, hotp_unsupported_message),
        bad("no slashes after the colon", "otpauth:totp/x?" + s, not_two_factor_message),
        bad("unknown type", "otpauth://motp/x?" + s, not_two_factor_message),
        bad("empty type", "otpauth:///x?" + s, not_two_factor_message),
        bad("secret missing", "otpauth://totp/x?issuer=A", invalid_secret_message),
        bad("secret empty", "otpauth://totp/x?secret=", invalid_secret_message),
        bad("secret of one symbol", "otpauth://totp/x?secret=M", invalid_secret_message),
        bad("secret not base32", "otpauth://totp/x?secret=MZXW1", invalid_secret_message),
        bad("secret with a plus", "otpauth://totp/x?secret=MZXW6+YTBOI", invalid_secret_message),
        ok("secret with escaped spaces", "otpauth://totp/x?secret=MZXW%206YTB%20OI", {"", "x", "foobar"}),
        ok("secret with padding", "otpauth://totp/x?secret=MZXW6YTBOI%3D%3D====", {"", "x", "foobar"}),
        ok("first secret wins", "otpauth://totp/x?" + s + "&secret=MFRGG", {"", "x", "foobar"}),
        bad("secret checked before parameters", "otpauth://totp/x?digits=7&secret=", invalid_secret_message),
        bad("algorithm MD5", "otpauth://totp/x?" + s + "&algorithm=MD5", unsupported_parameters_message),
        bad("algorithm with a hyphen", "otpauth://totp/x?" + s + "&algorithm=SHA-1", unsupported_parameters_message),
        bad("7 digits", "otpauth://totp/x?" + s + "&digits=7", unsupported_parameters_message),
        bad("digits and a space", "otpauth://totp/x?" + s + "&digits=6%20", unsupported_parameters_message),
        bad("digits empty", "otpauth://totp/x?" + s + "&digits=", unsupported_parameters_message),
        bad("digits beyond 32 bits", "otpauth://totp/x?" + s + "&digits=4294967302", unsupported_parameters_message),
        bad("period 45", "otpauth://totp/x?" + s + "&period=45", unsupported_parameters_message),
        bad("period negative", "otpauth://totp/x?" + s + "&period=-30", unsupported_parameters_message),
        ok("digits with a plus", "otpauth://totp/x?" + s + "&digits=+8", {"", "x", "foobar", 8}),
        ok("period with a leading zero", "otpauth://totp/x?" + s + "&period=030", {"", "x", "foobar", 6, 30}),
        ok("counter and image ignored", "otpauth://totp/x?" + s + "&counter=5&image=http://a/b.png", {"", "x", "foobar"}),
        ok("plus in the issuer value stays", "otpauth://totp/x?" + s + "&issuer=A+B", {"A+B", "x", "foobar"}),
        ok("escaped letter in a key", "otpauth://totp/x?" + s + "&%69ssuer=Acme", {"Acme", "x", "foobar"}),
        ok("key in capitals", "otpauth://totp/x?" + s + "&ISSUER=Acme", {"Acme", "x", "foobar"}),
        ok("plus in a key matches nothing", "otpauth://totp/L:x?" + s + "&iss+uer=Acme", {"L", "x", "foobar"}),
        ok("escaped colon splits the label", "otpauth://totp/Acme%3Aalice?" + s, {"Acme", "alice", "foobar"}),
        ok("issuer parameter wins over the label", "otpauth://totp/Acme:alice?" + s + "&issuer=Other",
           {"Other", "alice", "foobar"}),
        ok("blank issuer parameter falls back", "otpauth://totp/Acme:alice?" + s + "&issuer=%20%20",
           {"Acme", "alice", "foobar"}),
        ok("label parts are trimmed", "otpauth://totp/%20Acme%20:%20alice%20?" + s, {"Acme", "alice", "foobar"}),
        ok("path of only the type", "otpauth://totp?" + s, {"", "", "foobar"}),
        ok("label with slashes", "otpauth://totp/a/b:c?" + s, {"a/b", "c", "foobar"}),
        ok("fragment after the query ignored", "otpauth://totp/x?" + s + "#&digits=7", {"", "x", "foobar"}),
        ok("hash inside the label stays", "otpauth://totp/a#b?" + s, {"", "a#b", "foobar"}),
        ok("percent-encoded UTF-8 label", "otpauth://totp/Ma%C3%A7%C3%A3?" + s, {"", "Maçã", "foobar"}),
        ok("empty and bare query pieces skipped", "otpauth://totp/x?&&flag&" + s, {"", "x", "foobar"}),
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.name);
        TextOutcome outcome = read_import_text(row.text);
        // A failure row passes only when the outcome is an ImportFailure whose message equals the
        // row's; ASSERT_NE returns from the test on any other outcome.
        if (!row.code) {
            const auto* failure = std::get_if<ImportFailure>(&outcome);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->message, row.message);
            continue;
        }
        const auto* account = std::get_if<NewAccount>(&outcome);
        // If the outcome is not a single account, the assertion message shows the failure's text,
        // or the words a batch when it is neither of the two alternatives checked here.
        ASSERT_NE(account, nullptr) << (std::holds_alternative<ImportFailure>(outcome)
                                            ? std::get<ImportFailure>(outcome).message
                                            : std::string("a batch"));
        EXPECT_EQ(account->issuer, row.code->issuer);
        EXPECT_EQ(account->label, row.code->label);
        // The secret is compared through view() with the decoded bytes, so MZXW6YTBOI must arrive
        // as foobar.
        EXPECT_EQ(account->secret.view(), row.code->secret);
        EXPECT_EQ(account->digits, row.code->digits);
        EXPECT_EQ(account->period, row.code->period);
        EXPECT_EQ(account->algorithm, row.code->algorithm);
        // No row expects domains, so every account read from a link here must have none.
        EXPECT_TRUE(account->domains.empty());
    }
}

// The scheme is everything before the first colon, lower-cased. The rest keeps its case and any
// later colons. An empty scheme is still a result, and text with no colon yields none.
TEST(SplitScheme, LowerCasesTheSchemeAndKeepsTheRest) {
    const auto split = split_scheme("OtpAuth-Migration://Offline?A:b");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->scheme, "otpauth-migration");
    EXPECT_EQ(split->rest, "//Offline?A:b");
    EXPECT_EQ(split_scheme(":x")->scheme, "");
    EXPECT_FALSE(split_scheme("otpauth"));
}

}  // namespace
}  // namespace brenlow
