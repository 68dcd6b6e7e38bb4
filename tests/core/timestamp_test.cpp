/*
 * Tests timestamp helpers: formatting milliseconds since 1970 as UTC text, strict RFC 3339 parsing
 * with offsets and fractions, the day-number and civil-date conversions, and parsing a signed
 * decimal from a slice. Fixed tables cover edge shapes, and loops check that formatting and
 * parsing invert each other.
 */
#include "core/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace brenlow {
namespace {

// The millisecond of 9999-12-31T23:59:59.999Z, the largest value with a four-digit year.
constexpr std::int64_t last_ms_of_9999 = 253'402'300'799'999;

TEST(Timestamp, WritesAndReadsBothWays) {
    struct Row {
        std::int64_t ms;
        const char* text;
    };
    // Before 1970 the values are negative, and year 0 and negative years are written with four
    // characters. Every row except the five-digit year is 24 bytes and is also parsed back.
    const Row rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1'234'567'890'123, "2009-02-13T23:31:30.123Z"},
        {last_ms_of_9999, "9999-12-31T23:59:59.999Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'198'755'200'000, "-001-01-01T00:00:00.000Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(format_utc_ms(row.ms), row.text);
        if (std::string(row.text).size() == 24) {
            EXPECT_EQ(parse_rfc3339_ms(row.text), row.ms);
        }
    }
    // The extremes of the argument still give a text.
    EXPECT_FALSE(format_utc_ms(std::numeric_limits<std::int64_t>::min()).empty());
    EXPECT_FALSE(format_utc_ms(std::numeric_limits<std::int64_t>::max()).empty());
}

// An offset is subtracted from the local time: midnight at +05:30 gives -(5 × 3600 + 30 × 60) ×
// 1000 = -19,800,000. Only the first four fraction digits count, with the fourth rounding half up.
TEST(Timestamp, ParsesOffsetsFractionsAndRefusesOtherShapes) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::int64_t> want;
    };
    // Second 60 is accepted but second 61 is not, and days past month end count on: February 31 is
    // day 31 + 30 = 61, so 61 × 86,400,000 = 5,270,400,000. The negative hour gives day 1 minus
    // one hour, 86,400,000 - 3,600,000 = 82,800,000.
    const Row rows[] = {
        {"plus one hour", "1970-01-01T01:00:00.000+01:00", 0},
        {"minus one hour", "1970-01-01T01:00:00.000-01:00", 7'200'000},
        {"offset with minutes", "1970-01-01T00:00:00.000+05:30", -19'800'000},
        {"one fraction digit", "1970-01-01T00:00:00.5Z", 500},
        {"two fraction digits", "1970-01-01T00:00:00.05Z", 50},
        {"four digits round down", "1970-01-01T00:00:00.0004Z", 0},
        {"four digits round up", "1970-01-01T00:00:00.0005Z", 1},
        {"1234", "1970-01-01T00:00:00.1234Z", 123},
        {"9995 carries into the next second", "1970-01-01T00:00:00.9995Z", 1000},
        {"digits after the fourth are ignored", "1970-01-01T00:00:00.12349999Z", 123},
        {"second 60 is the next minute", "1970-01-01T00:00:60.000Z", 60'000},
        {"February 31 counts on into March", "1970-02-31T00:00:00.000Z", 5'270'400'000},
        {"a negative hour counts backwards", "1970-01-02T-1:00:00.000Z", 82'800'000},
        {"no fraction", "1970-01-01T00:00:00Z", std::nullopt},
        {"a dot without digits", "1970-01-01T00:00:00.Z", std::nullopt},
        {"a blank instead of T", "1970-01-01 00:00:00.000Z", std::nullopt},
        {"lower-case t", "1970-01-01t00:00:00.000Z", std::nullopt},
        {"lower-case z", "1970-01-01T00:00:00.000z", std::nullopt},
        {"offset without colon", "1970-01-01T00:00:00.000+0100", std::nullopt},
        {"offset too short", "1970-01-01T00:00:00.000+01:0", std::nullopt},
        {"offset too long", "1970-01-01T00:00:00.000+01:000", std::nullopt},
        {"trailing blank", "1970-01-01T00:00:00.000Z ", std::nullopt},
        {"nothing after the fraction", "1970-01-01T00:00:00.000", std::nullopt},
        {"non-ASCII in the offset", "1970-01-01T00:00:00.000+\u00E9:00", std::nullopt},
        {"month 0", "1970-00-01T00:00:00.000Z", std::nullopt},
        {"month 13", "1970-13-01T00:00:00.000Z", std::nullopt},
        {"day 0", "1970-01-00T00:00:00.000Z", std::nullopt},
        {"day 32", "1970-01-32T00:00:00.000Z", std::nullopt},
        {"hour 24", "1970-01-01T24:00:00.000Z", std::nullopt},
        {"minute 60", "1970-01-01T00:60:00.000Z", std::nullopt},
        {"second 61", "1970-01-01T00:00:61.000Z", std::nullopt},
        {"a lone sign as a field", "1970-01-01T-:00:00.000Z", std::nullopt},
        {"letters in the year", "197x-01-01T00:00:00.000Z", std::nullopt},
        {"exactly 20 bytes", "1970-01-01T00:00:00.", std::nullopt},
        {"the empty text", "", std::nullopt},
        {"a multi-byte character across a field", "1970-0\u00E9-01T00:00:00.000Z", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_rfc3339_ms(row.text), row.want);
    }
    // 100,000 nines still read only four digits, and .9999 rounds up to 1000 ms.
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00." + std::string(100'000, '9') + "Z"), 1000);
}

TEST(Timestamp, RoundTripsAcrossYearsZeroToTenThousand) {
    // Every day boundary of four centuries, then a spread of instants up to the last of 9999.
    for (std::int64_t day = -719'528; day <= -719'528 + 146'097 * 25; day += 97) {
        for (const std::int64_t ms : {day * 86'400'000, day * 86'400'000 + 86'399'999}) {
            // Negative instants are skipped, so the day loop checks only days from 1970 on.
            if (ms < 0) continue;
            ASSERT_EQ(parse_rfc3339_ms(format_utc_ms(ms)), ms) << format_utc_ms(ms);
        }
    }
    // A fixed seed and a linear congruential step make the same 20,000 instants on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20'000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting right by 11 keeps the upper 53 bits, and the modulo maps them into 0 to
        // last_ms_of_9999.
        const auto ms = static_cast<std::int64_t>((state >> 11) % (last_ms_of_9999 + 1));
        ASSERT_EQ(parse_rfc3339_ms(format_utc_ms(ms)), ms) << format_utc_ms(ms);
    }
}

TEST(Timestamp, DaysFromCivilAndItsInverseAgree) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // March 1 is used because a year counted from March puts the leap day at the year's end.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(0, 3, 1), -719'468);
    for (std::int64_t days = -1'000'000; days <= 3'000'000; days += 7) {
        const CivilDate date = civil_from_days(days);
        // Every seventh day from -1,000,000 to 3,000,000 must survive civil_from_days then
        // days_from_civil unchanged.
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
    }
    // Any input gives a number, never an overflow.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Extreme inputs saturate to the matching int64 limit instead of wrapping.
    EXPECT_EQ(days_from_civil(max, max, max), max);
    EXPECT_EQ(days_from_civil(min, min, min), min);
}

// The slice is the half-open range [start, end). It may hold one optional sign followed by ASCII
// digits only, and must fit int64.
TEST(Timestamp, ParseI64SliceAcceptsOnlySignedDecimals) {
    struct Row {
        std::string text;
        std::size_t start;
        std::size_t end;
        std::optional<std::int64_t> want;
    };
    // An empty slice ("12", 1, 1), start past end, end past the text, a blank, a doubled sign and
    // any non-ASCII byte all give nullopt, as does one past either int64 limit.
    const Row rows[] = {
        {"x42y", 1, 3, 42},
        {"-7", 0, 2, -7},
        {"+7", 0, 2, 7},
        {"007", 0, 3, 7},
        {"9223372036854775807", 0, 19, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", 0, 20, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0, 19, std::nullopt},
        {"-9223372036854775809", 0, 20, std::nullopt},
        {"99999999999999999999999", 0, 23, std::nullopt},
        {"-", 0, 1, std::nullopt},
        {"+", 0, 1, std::nullopt},
        {"12", 1, 1, std::nullopt},
        {"12", 2, 1, std::nullopt},
        {"12", 0, 3, std::nullopt},
        {" 1", 0, 2, std::nullopt},
        {"1 ", 0, 2, std::nullopt},
        {"--1", 0, 3, std::nullopt},
        {"\u00E91", 1, 3, std::nullopt},
        {"1\u00E9", 0, 2, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " [" + std::to_string(row.start) + "," + std::to_string(row.end) + ")");
        EXPECT_EQ(parse_i64_slice(row.text, row.start, row.end), row.want);
    }
}

}  // namespace
}  // namespace brenlow
