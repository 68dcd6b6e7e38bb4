/*
 * Checks the UUID helpers: version 4 and version 7 generation, the lower-case hyphenated text that
 * format_uuid writes, and the forms that parse_uuid accepts or refuses. Version 7 ids must carry
 * their millisecond stamp big-endian in the first six bytes. They must sort, as bytes and as text,
 * in the order they were made, including within one millisecond and when the clock steps back.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace brenlow {
namespace {

// The RFC variant puts 10 in the top two bits of byte 8, so masking with 0xC0 must leave 0x80: a
// byte of 0xBF passes and 0xC0 fails.
bool has_rfc_variant(const Uuid& id) { return (id.bytes[8] & 0xC0) == 0x80; }

TEST(Uuid, Version4HasItsVersionAndVariantBitsAndIsRandom) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = new_uuid_v4();
        EXPECT_EQ(uuid_version(id), 4u);
        EXPECT_TRUE(has_rfc_variant(id));
        // insert's second is false for an id already in the set, so a single repeat among the 1000
        // ids fails the test.
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Uuid, Version7CarriesTheTimeAndIncreases) {
    const std::int64_t ms = 1'700'000'000'123;
    const Uuid id = new_uuid_v7(ms);
    EXPECT_EQ(uuid_version(id), 7u);
    EXPECT_TRUE(has_rfc_variant(id));
    std::int64_t stamp = 0;
    // Rebuilds the 48-bit stamp from bytes 0 to 5, most significant first. The test time needs 41
    // bits, so it fits without truncation.
    for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | id.bytes[i];
    EXPECT_EQ(stamp, ms);

    // Later times and many ids within one millisecond keep the order in which they were made.
    Uuid previous = id;
    // The first pass reuses ms, which id already carries, so order must hold among ids of one
    // millisecond as well as across later ones.
    for (const std::int64_t t : {ms, ms + 1, ms + 2, ms + 10}) {
        for (int i = 0; i < 5000; ++i) {
            const Uuid next = new_uuid_v7(t);
            ASSERT_EQ(uuid_version(next), 7u);
            ASSERT_TRUE(has_rfc_variant(next));
            ASSERT_LT(previous, next) << t;
            // Text must sort like bytes, which holds because the form is fixed-width lower-case
            // hex with hyphens at fixed places.
            ASSERT_LT(format_uuid(previous), format_uuid(next));
            previous = next;
        }
    }
    // A clock that steps back gives ids of that earlier time, still fresh.
    const Uuid back = new_uuid_v7(ms - 5000);
    EXPECT_LT(back, id);
    EXPECT_NE(back, new_uuid_v7(ms - 5000));
    // A time before 1970 still gives a fresh, well-formed id.
    const Uuid early = new_uuid_v7(-1);
    EXPECT_EQ(uuid_version(early), 7u);
    EXPECT_NE(early, new_uuid_v7(-1));
    EXPECT_EQ(uuid_version(new_uuid_v7()), 7u);
}

TEST(Uuid, FormatsLowerCaseHyphenatedAndReadsTheUsualForms) {
    // The input mixes lower- and upper-case hex without hyphens, so this also shows that parsing
    // ignores case.
    const Uuid id = *parse_uuid("0123456789abcdef0123456789ABCDEF");
    const std::string text = "01234567-89ab-cdef-0123-456789abcdef";
    EXPECT_EQ(format_uuid(id), text);
    struct Row {
        const char* text;
        bool ok;
    };
    const Row rows[] = {
        {"01234567-89ab-cdef-0123-456789abcdef", true},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
        {"0123456789abcdef0123456789abcdef", true},
        {"{01234567-89ab-cdef-0123-456789abcdef}", true},
        {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
        {"URN:UUID:01234567-89ab-cdef-0123-456789abcdef", true},
        {"", false},
        {"01234567-89ab-cdef-0123-456789abcde", false},
        {"01234567-89ab-cdef-0123-456789abcdeg", false},
        {"0123456789ab-cdef-0123-456789abcdef-", false},
        {" 1234567-89ab-cdef-0123-456789abcdef", false},
        {"{01234567-89ab-cdef-0123-456789abcdef", false},
        {"(01234567-89ab-cdef-0123-456789abcdef)", false},
        {"{0123456789abcdef0123456789abcdef}", false},
        {"urn:uid:01234567-89ab-cdef-0123-456789abcdef", false},
        {"urn:uuid:0123456789abcdef0123456789abcdef", false},
        {"01234567-89ab-cdef-0123-456789abcdef ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<Uuid> parsed = parse_uuid(row.text);
        // ASSERT stops this row before the dereference below can touch an empty optional.
        ASSERT_EQ(parsed.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*parsed, id);
        }
    }
    const Uuid fresh = new_uuid_v4();
    EXPECT_EQ(parse_uuid(format_uuid(fresh)), fresh);
}

}  // namespace
}  // namespace brenlow
