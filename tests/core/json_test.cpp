/*
 * Tests the JSON layer. It covers a strict parser that rejects duplicates, trailing data and bad
 * text unless told to keep duplicates, and typed integer and base64 readers. It also covers
 * RecordReader for records written either as named objects or as positional arrays, an
 * order-keeping writer, and a canonical form with sorted keys. Parsing feeds the readers,
 * RecordReader::open maps kPairNames to object members or array slots, and the writers turn a
 * JsonValue back into text. Error texts are checked to stay short whatever the size of the input.
 */
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brenlow {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Json, StrictReaderRejections) {
    struct Row {
        const char* name;
        std::string text;
    };
    // Each text must fail in the default mode, which rejects duplicate members at any depth, even
    // inside arrays. The NUL row passes an explicit length so the string keeps the NUL, which a
    // plain literal would drop. The depth row is one level past kMaxJsonDepth, while exactly
    // kMaxJsonDepth levels parse in the white-space test.
    const std::vector<Row> rows = {
        {"duplicate at top level", R"({"a":1,"a":2})"},
        {"duplicate nested in an object", R"({"x":{"b":true,"b":false}})"},
        {"duplicate nested in an array", R"([1,{"k":"v","k":"v"}])"},
        {"letter after the value", R"({"a":1}x)"},
        {"second value", R"({"a":1} {})"},
        {"comma after the value", "[1],"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"comment", "{} // note"},
        {"empty text", ""},
        {"only white space", " \n\t"},
        {"ill-formed UTF-8 in a string", "\"\xC3\x28\""},
        {"lone surrogate escape", R"("\ud800")"},
        {"unescaped control character", "\"a\x01\""},
        {"NUL after the value", std::string("{}\0", 3)},
        {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parse_json(row.text).has_value());
    }
}

// A hostile text's faults are reported without copying the text: the diagnostic stays short.
TEST(Json, ErrorTextsDoNotCopyTheOffendingInput) {
    const std::string big(100000, 'z');
    struct Row {
        const char* name;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"long invalid literal", "[t" + big + "]"},
        {"long unterminated string", "\"" + big},
        {"long string with a bad escape", "\"" + big + "\\q\""},
        {"long number", "[1" + std::string(100000, '0') + "x]"},
        {"long member named twice", "{\"" + big + "\":1,\"" + big + "\":2}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_json(row.text);
        ASSERT_FALSE(parsed.has_value());
        // 300 bytes is far below the 100000-character inputs, so any message that quotes the bad
        // token or member name whole fails this check.
        EXPECT_LT(parsed.error().message.size(), 300u) << parsed.error().message.substr(0, 300);
    }
}

TEST(Json, WhiteSpaceAroundTheValueIsAllowed) {
    auto v = parse_json(" \t\r\n{\"a\" : [1, 2]}\n \r\t");
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ((*v)["a"].size(), 2u);
    EXPECT_TRUE(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).has_value());
}

TEST(Json, KeepModeKeepsEveryDuplicateInDocumentOrder) {
    // In Keep mode members are not merged: the top object lists m twice, and the nested object
    // holds both k members, so its size is 2.
    auto v = parse_json(R"({"m":1,"x":{"k":"a","k":"b"},"m":2})", DuplicateMembers::Keep);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : v->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"m", "x", "m"}));
    EXPECT_EQ((*v)["x"].size(), 2u);
}

TEST(Json, NumbersKeepTheirWrittenKind) {
    // The whole array must still parse, including the values 2^63 and 2^64 that fit no signed
    // 64-bit integer; only the kinds of the first three elements are checked.
    auto v = parse_json(R"([1.0, 1e2, -0, 9223372036854775808, 18446744073709551616])");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)[0].is_number_float());
    EXPECT_TRUE((*v)[1].is_number_float());
    EXPECT_TRUE((*v)[2].is_number_integer());
}

TEST(Json, IntegerRanges) {
    struct Row {
        const char* name;
        const char* text;
        std::int64_t min;
        std::int64_t max;
        bool ok;
        std::int64_t value;
    };
    // json_integer accepts only numbers written without a fraction or exponent and within min to
    // max inclusive, so strings and booleans fail, and -0 reads as 0.
    const Row rows[] = {
        {"smallest signed 64-bit", "-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"largest signed 64-bit", "9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"2^63", "9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"beyond 64 bits", "18446744073709551616", INT64_MIN, INT64_MAX, false, 0},
        {"fraction", "1.0", INT64_MIN, INT64_MAX, false, 0},
        {"exponent", "1e2", INT64_MIN, INT64_MAX, false, 0},
        {"quoted", "\"1\"", INT64_MIN, INT64_MAX, false, 0},
        {"boolean", "true", INT64_MIN, INT64_MAX, false, 0},
        {"largest unsigned 32-bit", "4294967295", 0, 4294967295, true, 4294967295},
        {"above unsigned 32-bit", "4294967296", 0, 4294967295, false, 0},
        {"negative for unsigned", "-1", 0, 4294967295, false, 0},
        {"minus zero", "-0", 0, 10, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto v = parse_json(row.text);
        ASSERT_TRUE(v.has_value());
        auto n = json_integer(*v, "n", row.min, row.max);
        ASSERT_EQ(n.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*n, row.value);
        }
    }
}

TEST(Json, Base64ReaderAcceptsOnlyCanonicalPaddedText) {
    struct Row {
        const char* name;
        const char* text;
        bool ok;
        std::string bytes;
    };
    // Canonical means the standard alphabet, exact padding to a multiple of four, and zero unused
    // bits. For one byte, the two symbols carry 12 bits, of which 4 are spare, so YQ== decodes but
    // YR== does not.
    const Row rows[] = {
        {"empty", "", true, ""},
        {"one byte with padding", "YQ==", true, "a"},
        {"two bytes with padding", "YWI=", true, "ab"},
        {"three bytes", "YWJj", true, "abc"},
        {"plus and slash", "+/8=", true, "\xfb\xff"},
        {"missing both padding characters", "YQ", false, ""},
        {"missing one padding character", "YWI", false, ""},
        {"surplus padding", "YWJj====", false, ""},
        {"one padding character too many", "YQ===", false, ""},
        {"non-zero unused bits", "YR==", false, ""},
        {"non-zero unused bits, two bytes", "YWJ=", false, ""},
        {"white space inside", "YW Jj", false, ""},
        {"line feed at the end", "YWJj\n", false, ""},
        {"URL-safe alphabet", "-_8=", false, ""},
        {"padding in the middle", "YQ==YWJj", false, ""},
        {"single symbol", "Y", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_base64(row.text);
        ASSERT_EQ(decoded.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*decoded, bytes_of(row.bytes));
            // Encoding the decoded bytes must give back the same text, which only canonical input
            // can do.
            EXPECT_EQ(encode_base64(*decoded), row.text);
        }
    }
}

// Field names for slots 0 to 3: an object reader looks members up by these names, an array reader
// takes them by position, and error messages name the field.
const std::initializer_list<std::string_view> kPairNames = {"name", "count", "flag", "data"};

TEST(RecordReader, ObjectAndArrayFormsReadTheSame) {
    // Object members may come in any order, and unknown members, even duplicated ones, are
    // ignored; the array gives the fields in kPairNames order.
    const char* texts[] = {
        R"({"name":"n","count":3,"flag":true,"data":"AQI="})",
        R"({"data":"AQI=","flag":true,"other":{"x":1,"x":2},"count":3,"name":"n"})",
        R"(["n",3,true,"AQI="])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Keep mode is needed here so that the second text, with x written twice, parses at all.
        auto v = parse_json(text, DuplicateMembers::Keep);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        auto r = RecordReader::open(*v, kPairNames);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->text(0).value(), "n");
        EXPECT_EQ(r->integer(1, 0, 10).value(), 3);
        EXPECT_TRUE(r->boolean(2).value());
        EXPECT_EQ(r->base64(3).value(), (std::vector<std::uint8_t>{1, 2}));
    }
}

TEST(RecordReader, Rejections) {
    struct Row {
        const char* name;
        const char* text;
        std::size_t min_array;
    };
    // min_array is the fewest array elements accepted, and the array form is also capped at the
    // four names.
    const Row rows[] = {
        {"named member twice", R"({"name":"n","name":"m"})", 4},
        {"array with too many elements", R"(["n",3,true,"AQI=",1])", 4},
        {"array with too few elements", R"(["n",3,true])", 4},
        {"array shorter than its minimum", R"(["n"])", 2},
        {"a string is not a record", R"("n")", 0},
        {"null is not a record", "null", 0},
        {"a number is not a record", "4", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto v = parse_json(row.text, DuplicateMembers::Keep);
        ASSERT_TRUE(v.has_value());
        EXPECT_FALSE(RecordReader::open(*v, kPairNames, row.min_array).has_value());
    }
}

TEST(RecordReader, MemberTypeErrorsAndAbsence) {
    // Members of the wrong JSON type, and base64 without padding, make the typed accessors fail
    // while open itself succeeds.
    auto v = parse_json(R"({"name":1,"count":"3","flag":"true","data":"AQ"})");
    ASSERT_TRUE(v.has_value());
    auto r = RecordReader::open(*v, kPairNames);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->text(0).has_value());
    EXPECT_FALSE(r->integer(1).has_value());
    EXPECT_FALSE(r->boolean(2).has_value());
    EXPECT_FALSE(r->base64(3).has_value());

    auto partial = parse_json(R"(["n",null])");
    ASSERT_TRUE(partial.has_value());
    // With a minimum of 1 the two-element array opens. Slot 1 is null and slot 2 lies past the
    // end, so find gives nullptr and boolean fails with a message naming flag.
    auto p = RecordReader::open(*partial, kPairNames, 1);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->is_array());
    EXPECT_TRUE(p->is_absent_or_null(1));
    EXPECT_EQ(p->find(2), nullptr);
    auto missing = p->boolean(2);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("flag"), std::string::npos);
}

TEST(JsonWriter, DeclarationOrderCompactAndPretty) {
    JsonValue v = JsonValue::object();
    put_value_str_field(v, "zeta", "z");
    put_value_int_field(v, "alpha", -5);
    put_value_base64_field(v, "mid", bytes_of("ab"));
    // write_json keeps the order in which members were added, unlike canonical_json, and the
    // pretty form uses two-space indents and a space after each colon.
    EXPECT_EQ(write_json(v).value(), R"({"zeta":"z","alpha":-5,"mid":"YWI="})");
    EXPECT_EQ(write_json_pretty(v).value(), "{\n  \"zeta\": \"z\",\n  \"alpha\": -5,\n  \"mid\": \"YWI=\"\n}");
    put_value_int_field(v, "zeta", 1);  // replacing keeps the member's place
    EXPECT_EQ(write_json(v).value(), R"({"zeta":1,"alpha":-5,"mid":"YWI="})");
}

TEST(JsonWriter, IllFormedUtf8IsAnErrorNotAThrow) {
    JsonValue v = JsonValue::object();
    put_value_str_field(v, "k", "\xff");
    // The failure comes back as an empty result, so callers need no exception handler.
    EXPECT_FALSE(write_json(v).has_value());
    EXPECT_FALSE(write_json_pretty(v).has_value());
}

TEST(CanonicalJson, SameMembersInAnyOrderGiveTheSameBytes) {
    auto a = parse_json(R"({"b":1,"a":{"y":[true,null],"x":"s"},"ab":false,"B":2})");
    auto b = parse_json(R"({"B":2,"ab":false,"a":{"x":"s","y":[true,null]},"b":1})");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(canonical_json(*a), canonical_json(*b));
    // Keys sort by bytes, so B comes before a and a before ab; nested objects are sorted too,
    // while arrays keep their order.
    EXPECT_EQ(canonical_json(*a), R"({"B":2,"a":{"x":"s","y":[true,null]},"ab":false,"b":1})");
}

TEST(CanonicalJson, KeysSortByUnsignedBytes) {
    JsonValue v = JsonValue::object();
    v["\xc3\xa9"] = 1;  // é: bytes above 0x7F sort after every ASCII key
    v["z"] = 2;
    v[""] = 3;
    EXPECT_EQ(canonical_json(v), "{\"\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(CanonicalJson, Escapes) {
    JsonValue v = JsonValue::array();
    v.push_back("a\"b\\c\td\xc3\xa9");
    v.push_back(std::string("\x08\x0c\n\r\x1f\x01\x7f/", 8));
    v.push_back(-42);
    v.push_back(std::uint64_t{18446744073709551615u});
    // Control characters that have a short escape use it, the rest below 0x20 become u escapes
    // with lowercase hex, and DEL, slash and multibyte letters are written unchanged. The largest
    // unsigned 64-bit value is printed in full.
    EXPECT_EQ(canonical_json(v),
              "[\"a\\\"b\\\\c\\td\xc3\xa9\",\"\\b\\f\\n\\r\\u001f\\u0001\x7f/\",-42,18446744073709551615]");
}

}  // namespace
}  // namespace brenlow
