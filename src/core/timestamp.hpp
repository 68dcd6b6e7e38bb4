#pragma once
// UTC time stamps with milliseconds ("2000-02-29T00:00:00.000Z") and their reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    std::int64_t year = 1970;
    std::int64_t month = 1;  // 1 to 12
    std::int64_t day = 1;    // 1 to 31
};

// Writes milliseconds since the Unix epoch as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ": the year zero-padded to
// at least four characters (a sign counts as one), the milliseconds to three, the rest to two.
// Negative times round down (-1 ms is 1969-12-31T23:59:59.999Z). Cannot fail.
[[nodiscard]] std::string format_utc_ms(std::int64_t unix_ms);

// Reads "YYYY-MM-DDTHH:MM:SS.f…" followed by "Z" or a "+HH:MM"/"-HH:MM" offset into milliseconds
// since the Unix epoch. A fraction of at least one digit is required; its first three digits are the
// milliseconds and a fourth digit of 5 or more rounds up. Month 1 to 12, day 1 to 31 (not checked
// against the month), hour at most 23, minute at most 59, second at most 60. Nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) noexcept;

// The day number of a date, 1970-01-01 being day 0. Out-of-range fields count on (month 13 is the
// next January only through the year; day 32 the next month's first); results beyond 64 bits saturate.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;

// The date of a day number; the inverse of days_from_civil.
[[nodiscard]] CivilDate civil_from_days(std::int64_t days) noexcept;

// Reads the signed 64-bit decimal integer in bytes [start, end) of text: an optional "+" or "-" and
// one or more ASCII digits, nothing else. Nothing when the range is empty, out of the text, not on
// UTF-8 character boundaries, malformed, or outside 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start,
                                                          std::size_t end) noexcept;

}  // namespace brenlow
