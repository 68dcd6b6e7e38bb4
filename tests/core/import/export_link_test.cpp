/*
 * Checks how export links and their protobuf payloads turn into migration batches or failures.
 * read_import_text reads a whole link text, while read_export_payload and read_otp_parameters read
 * raw payload or entry bytes. percent_decode and decode_base64_lenient cover the two decoding
 * steps that a link's data value goes through. Payloads are assembled by hand from proto_builder
 * pieces (tags, varints, length-delimited fields, entries and batch fields), so each table row can
 * place one malformed or unusual byte sequence exactly. expected_batch_count is checked on its
 * own, from a map of batches keyed by index.
 */
#include "core/import/export_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/import/otpauth_link.hpp"
#include "core/import/proto_builder.hpp"

namespace brenlow {
namespace {

using test::batch_fields;
using test::bytes_field;
using test::Entry;
using test::entry_field;
using test::export_link;
using test::tag;
using test::varint;
using test::varint_field;

// The expected result of a link that reads as a batch: how many accounts are kept, how many
// entries were counted as unsupported, and the batch index and size left after the payload's last
// batch fields.
struct Shape {
    std::size_t accounts = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
};

// A readable row has `batch` set and is checked field by field against it. An unreadable row
// leaves `batch` empty and must fail with exactly `message`.
struct ExportRow {
    const char* name;
    std::string text;
    std::optional<Shape> batch;  // absent: `message` is expected
    std::string_view message;
};

ExportRow ok(const char* name, std::string text, Shape shape) { return {name, std::move(text), shape, {}}; }
// Most unreadable links share export_unreadable_message. Only rows that fail before the payload is
// reached, such as a wrong host or missing slashes, pass another message.
ExportRow bad(const char* name, std::string text, std::string_view message = export_unreadable_message) {
    return {name, std::move(text), {}, message};
}

TEST(ReadImportText, ExportLinks) {
    const std::string one = entry_field(Entry{});
    const std::string two = one + entry_field(Entry{.secret = "another secret"});
    const std::string link_one = export_link(one);
    // The one-entry payload in base64, passed through test::escape_base64, for rows that build
    // their link text by hand instead of through export_link.
    const std::string data = test::escape_base64(test::base64(one));
    // URL-safe alphabet without padding: this payload's base64 has both '+' and '/' and one '='.
    const std::string tricky = entry_field(Entry{.secret = "\xfb\xff\xbf", .name = "x?"});
    std::string url_safe = test::base64(tricky);
    ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);
    // Switches to the URL-safe alphabet and then drops the padding, so one link tests both
    // departures from standard base64 at once; the next row keeps the standard form.
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (url_safe.ends_with('=')) url_safe.pop_back();

    // Worked edges: the tag 2^34 decodes to field number 2^31 with wire type 0 and is refused,
    // while 2^34 - 8 is field 2^31 - 1 and is read. Nine 0xff bytes plus 0x01 make a ten-byte
    // varint, which is accepted, and one byte more is not. batch_fields(5, 5) fails because the
    // index must stay below the size. In the replacing row, the earlier pair (size 1, index 7) is
    // never checked, because the later pair (size 2, index 1) wins.
    const ExportRow rows[] = {
        ok("one entry without batch fields", link_one, {1, 0, 0, 0}),
        ok("two entries and batch fields", export_link(two + batch_fields(3, 2)), {2, 0, 2, 3}),
        ok("scheme and host in capitals", "OTPAUTH-MIGRATION://OFFLINE?data=" + data, {1, 0, 0, 0}),
        ok("host followed by slashes", "otpauth-migration://offline//?data=" + data, {1, 0, 0, 0}),
        bad("another host", "otpauth-migration://online?data=" + data, not_two_factor_message),
        bad("no slashes", "otpauth-migration:offline?data=" + data, not_two_factor_message),
        bad("no data parameter", "otpauth-migration://offline?dat=" + data),
        bad("data key in capitals", "otpauth-migration://offline?DATA=" + data),
        bad("first data parameter empty", "otpauth-migration://offline?data=&data=" + data),
        ok("data after other parameters", "otpauth-migration://offline?x=1&flag&data=" + data, {1, 0, 0, 0}),
        ok("URL-safe alphabet without padding", "otpauth-migration://offline?data=" + url_safe, {1, 0, 0, 0}),
        ok("plain base64 with raw plus and slash", "otpauth-migration://offline?data=" + test::base64(tricky),
           {1, 0, 0, 0}),
        bad("data with a space", "otpauth-migration://offline?data=" + data.substr(0, 4) + "%20" + data.substr(4)),
        bad("data with a hash and more text", link_one + "#more"),
        bad("data not base64", "otpauth-migration://offline?data=@@@@"),
        bad("data with one symbol left over", "otpauth-migration://offline?data=" + data + "A"),
        bad("empty data value", export_link("")),
        bad("batch size 101", export_link(one + batch_fields(101, 0))),
        ok("batch size 100", export_link(one + batch_fields(100, 99)), {1, 0, 99, 100}),
        bad("index equal to size", export_link(one + batch_fields(5, 5))),
        ok("index below size", export_link(one + batch_fields(5, 4)), {1, 0, 4, 5}),
        bad("index 1 with size 0", export_link(one + varint_field(4, 1))),
        ok("later batch field replaces an earlier one", export_link(batch_fields(1, 7) + one + batch_fields(2, 1)),
           {1, 0, 1, 2}),
        ok("unsupported entries counted",
           export_link(entry_field(Entry{.type = 1}) + entry_field(Entry{.algorithm = 4}) + one +
                       entry_field(Entry{.digits = 3}) + entry_field(Entry{.secret = ""})),
           {1, 4, 0, 0}),
        ok("only unsupported entries", export_link(entry_field(Entry{.type = 1})), {0, 1, 0, 0}),
        ok("unknown payload fields of wire types 0, 1, 2 and 5",
           export_link(varint_field(9, 300) + tag(10, 1) + "12345678" + bytes_field(11, "xyz") + tag(12, 5) + "1234" +
                       one),
           {1, 0, 0, 0}),
        ok("known numbers with other wire types skipped",
           export_link(varint_field(1, 5) + bytes_field(3, "zz") + tag(4, 5) + "abcd" + one), {1, 0, 0, 0}),
        ok("unknown entry fields skipped",
           export_link(entry_field(Entry{.extra = varint_field(7, 30) + bytes_field(4, "x") + tag(8, 1) + "12345678"})),
           {1, 0, 0, 0}),
        bad("wire type 3 in the payload", export_link(one + tag(9, 3))),
        bad("wire type 4 in the payload", export_link(tag(9, 4) + one)),
        bad("wire types 6 and 7", export_link(one + tag(9, 6) + tag(9, 7))),
        bad("wire type 3 in an entry", export_link(entry_field(Entry{.extra = tag(9, 3)}))),
        bad("field number 0", export_link(one + tag(0, 0) + varint(1))),
        bad("tag of 2^34", export_link(one + varint(std::uint64_t{1} << 34) + varint(1))),
        ok("tag just below 2^34", export_link(one + varint((std::uint64_t{1} << 34) - 8) + varint(1)), {1, 0, 0, 0}),
        bad("payload cut inside an entry", export_link(two.substr(0, two.size() - 3))),
        bad("payload cut inside a tag", export_link(one + "\x80")),
        bad("payload cut inside a length", export_link(one + tag(1, 2) + "\xff")),
        bad("length beyond the end", export_link(one + tag(11, 2) + varint(10) + "abc")),
        bad("length of 2^64 - 1", export_link(one + tag(11, 2) + varint(~std::uint64_t{0}) + "abc")),
        bad("fixed64 cut short", export_link(one + tag(11, 1) + "1234567")),
        bad("fixed32 cut short", export_link(one + tag(11, 5) + "123")),
        ok("varint of ten bytes", export_link(one + tag(9, 0) + std::string(9, '\xff') + "\x01"), {1, 0, 0, 0}),
        bad("varint of eleven bytes", export_link(one + tag(9, 0) + std::string(10, '\xff') + "\x01")),
        bad("malformed entry rejects the QR", export_link(one + bytes_field(1, "\x0a\x05" "ab"))),
    };
    // Each row goes through read_import_text on its own, and SCOPED_TRACE names the row in any
    // failure.
    for (const ExportRow& row : rows) {
        SCOPED_TRACE(row.name);
        TextOutcome outcome = read_import_text(row.text);
        if (!row.batch) {
            const auto* failure = std::get_if<ImportFailure>(&outcome);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->message, row.message);
            continue;
        }
        const auto* batch = std::get_if<MigrationBatch>(&outcome);
        // When the outcome is wrong, the message prints the failure text, or 'a single code' when
        // the outcome holds neither a batch nor a failure.
        ASSERT_NE(batch, nullptr) << (std::holds_alternative<ImportFailure>(outcome)
                                          ? std::get<ImportFailure>(outcome).message
                                          : std::string("a single code"));
        EXPECT_EQ(batch->accounts.size(), row.batch->accounts);
        EXPECT_EQ(batch->unsupported, row.batch->unsupported);
        EXPECT_EQ(batch->batch_index, row.batch->index);
        EXPECT_EQ(batch->batch_size, row.batch->size);
    }
}

// Encodes one entry at a time and reads it with read_otp_parameters, checking how its name,
// issuer, algorithm code and digits code map onto a NewAccount. Every row expects a 30-second
// period.
TEST(ReadOtpParameters, EntryFields) {
    struct Row {
        const char* name;
        Entry entry;
        std::string issuer, label;
        std::uint32_t digits;
        OtpAlgorithm algorithm;
    };
    // From the rows: Entry defaults to issuer 'Acme' and name 'alice'. Codes -1 and 0 both give
    // SHA1 with 6 digits, code 2 gives SHA256 with 8 digits, and code 3 gives SHA512. The issuer
    // prefix is dropped from the name only when it matches the issuer in case after spaces are
    // trimmed. An empty issuer keeps the whole name, and bytes that are not valid UTF-8 become the
    // replacement character.
    const Row rows[] = {
        {"defaults when codes are absent", {.name = "bob", .algorithm = -1, .digits = -1, .type = -1}, "Acme", "bob", 6,
         OtpAlgorithm::SHA1},
        {"code 0 is SHA1 and 6 digits", {.algorithm = 0, .digits = 0, .type = 0}, "Acme", "alice", 6, OtpAlgorithm::SHA1},
        {"SHA256 and 8 digits", {.algorithm = 2, .digits = 2}, "Acme", "alice", 8, OtpAlgorithm::SHA256},
        {"SHA512", {.algorithm = 3}, "Acme", "alice", 6, OtpAlgorithm::SHA512},
        {"issuer prefix removed", {.name = "Acme:alice"}, "Acme", "alice", 6, OtpAlgorithm::SHA1},
        {"issuer prefix with spaces", {.name = "  Acme : alice ", .issuer = " Acme "}, "Acme", "alice", 6,
         OtpAlgorithm::SHA1},
        {"prefix differing in case kept", {.name = "acme:alice"}, "Acme", "acme:alice", 6, OtpAlgorithm::SHA1},
        {"no issuer keeps the whole name", {.name = "Acme:alice", .issuer = ""}, "", "Acme:alice", 6,
         OtpAlgorithm::SHA1},
        {"other prefix kept", {.name = "Other:alice"}, "Acme", "Other:alice", 6, OtpAlgorithm::SHA1},
        {"invalid UTF-8 replaced", {.name = "a\xff" "b", .issuer = "\xc3"}, "\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b", 6,
         OtpAlgorithm::SHA1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = row.entry.encode();
        // The entry bytes are read straight as a span, without a surrounding link or base64.
        auto read = read_otp_parameters({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(read);
        const auto* account = std::get_if<NewAccount>(&*read);
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(account->issuer, row.issuer);
        EXPECT_EQ(account->label, row.label);
        EXPECT_EQ(account->secret.view(), row.entry.secret);
        EXPECT_EQ(account->digits, row.digits);
        EXPECT_EQ(account->period, 30u);
        EXPECT_EQ(account->algorithm, row.algorithm);
    }
}

// Two entries share the default secret and both are kept, so duplicates are not removed at this
// stage. The third entry adds a second field 1 after its own secret, and the later value is the
// one read.
TEST(ReadExportPayload, KeepsEntriesWithTheSameSecretAndTheLastValueOfAField) {
    const std::string payload = entry_field(Entry{.name = "first"}) + entry_field(Entry{.name = "second"}) +
                                entry_field(Entry{.extra = bytes_field(1, "replaced")});
    auto batch = read_export_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->accounts.size(), 3u);
    EXPECT_EQ(batch->accounts[0].label, "first");
    EXPECT_EQ(batch->accounts[1].label, "second");
    EXPECT_EQ(batch->accounts[0].secret, batch->accounts[1].secret);
    EXPECT_EQ(batch->accounts[2].secret.view(), "replaced");
}

// An escape decodes only when two hex digits follow the '%'. Anything else, '+' included, stays as
// written, and any bytes that are not valid UTF-8 become the replacement character. In '%%41' the
// first '%' is kept and '%41' becomes 'A'.
TEST(PercentDecode, Escapes) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"%41%4a", "AJ"},        {"%4G", "%4G"},         {"abc%4", "abc%4"},     {"%%41", "%A"},
        {"a+b", "a+b"},          {"%2B%2F%3D", "+/="},   {"%", "%"},             {"%C3%A9", "é"},
        {"%FF", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"}, {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(percent_decode(row.in), row.out);
    }
}

// Both the standard and the URL-safe alphabets are read, and padding may be full, partial or
// absent. Decoding fails on a lone leftover symbol, on leftover bits that are not zero (as in
// 'QR=='), on too much padding, on data after the padding, and on any white space.
TEST(DecodeBase64Lenient, AlphabetsPaddingAndStrictness) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } rows[] = {
        {"QQ==", "A"},           {"QQ", "A"},         {"QQ=", "A"},           {"QUI", "AB"},
        {"-_-_", "\xfb\xff\xbf"}, {"+/+/", "\xfb\xff\xbf"}, {"Q", std::nullopt}, {"QR==", std::nullopt},
        {"QQ ==", std::nullopt}, {"QQ=A", std::nullopt}, {"Q===", std::nullopt}, {"QQ\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        const auto decoded = decode_base64_lenient(row.in);
        ASSERT_EQ(decoded.has_value(), row.out.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->view(), *row.out);
        }
    }
}

// The count is the largest of each batch's size and its index plus one, capped at 100. For
// example, {1,2},{4,5} gives max(2, 2, 5, 5) = 5, {0,0} gives 1 from the index, {150,0} gives 151
// capped to 100, and an empty map gives 0.
TEST(ExpectedBatchCount, LargestSizeOrIndex) {
    const auto count = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> index_size) {
        std::map<std::uint64_t, MigrationBatch> batches;
        // Each batch gets no accounts and no unsupported entries, since only the index and size
        // feed the count; the map is keyed by index, as the session's batches are.
        for (auto [index, size] : index_size) batches.emplace(index, MigrationBatch{{}, 0, index, size});
        return expected_batch_count(batches);
    };
    EXPECT_EQ(count({}), 0u);
    EXPECT_EQ(count({{0, 0}}), 1u);
    EXPECT_EQ(count({{1, 2}, {4, 5}}), 5u);
    EXPECT_EQ(count({{0, 3}, {2, 3}}), 3u);
    EXPECT_EQ(count({{150, 0}}), 100u);
    EXPECT_EQ(count({{0, 1000}}), 100u);
}

}  // namespace
}  // namespace brenlow
