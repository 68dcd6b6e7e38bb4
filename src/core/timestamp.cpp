/*
 * Converts between milliseconds since the Unix epoch and UTC date-time text, with no shared state.
 * Both directions go through a day count in which 1970-01-01 is day 0. The count is computed from
 * years that start on 1 March, grouped in 400-year eras of 146097 days, so the leap day falls at
 * the end of a year. format_utc_ms splits a time into a day and a second of the day with floor
 * division before calling civil_from_days. parse_rfc3339_ms checks the separators at fixed places,
 * reads the fields and fraction, applies the offset, then combines them through days_from_civil.
 */
#include "core/timestamp.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

namespace brenlow {
namespace {

using i128 = __int128;

// Division rounding towards minus infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // Truncating division is moved down one step when the division is inexact and the signs
    // differ; for example -7 / 2 gives -3 and then -4.
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Used only with a positive b, so adding b once is enough; for example floor_mod(-1, 1000) gives
// 999.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

constexpr i128 floor_div128(i128 a, i128 b) noexcept {
    const i128 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A position is a boundary when it is the end of the text or its byte is not a continuation byte
// (10xxxxxx).
bool is_char_boundary(std::string_view text, std::size_t at) noexcept {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
    // Dates as they are written (every stored event carries one) fit 64 bits with room to spare; the
    // same formula in 128 bits takes the rest.
    constexpr std::int64_t small = 1'000'000'000;
    if (year >= -small && year <= small && month >= 1 && month <= 12 && day >= -small && day <= small) {
        const std::int64_t y = month <= 2 ? year - 1 : year;
        const std::int64_t era = floor_div(y, 400);
        const std::int64_t year_of_era = y - era * 400;
        // (month + 9) % 12 counts months from March as 0 to February as 11, and (153 * m + 2) / 5
        // is the number of days before that month; for May, m is 2 and (306 + 2) / 5 is 61, which
        // is 31 + 30.
        const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
        const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
        // 719468 is the count for 1970-01-01: y is 1969, era is 4, year_of_era is 369 and
        // day_of_year is 306, so 584388 + 135080 gives 719468, and subtracting it makes that date
        // day 0.
        return era * 146097 + day_of_era - 719468;
    }
    // 128-bit arithmetic keeps any input free of overflow; only the result is clamped.
    i128 y = year;
    if (month <= 2) y -= 1;  // the year counts from March
    const i128 era = floor_div128(y, 400);
    const i128 year_of_era = y - era * 400;
    // Here month may be any value, and % keeps the sign of the dividend, so adding 12 and reducing
    // again gives 0 to 11.
    const i128 shifted_month = ((static_cast<i128>(month) + 9) % 12 + 12) % 12;
    const i128 day_of_year = (153 * shifted_month + 2) / 5 + static_cast<i128>(day) - 1;
    const i128 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const i128 result = era * 146097 + day_of_era - 719468;
    // The formula ran in 128 bits, so any input gives an exact result, and only that result is
    // saturated to 64 bits.
    if (result > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (result < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(result);
}

CivilDate civil_from_days(std::int64_t days) noexcept {
    const i128 z = static_cast<i128>(days) + 719468;
    const i128 era = floor_div128(z, 146097);
    const i128 day_of_era = z - era * 146097;
    // Subtracting one day per 1460 days, adding one per 36524 and subtracting one per 146096
    // removes the leap days, leaving a year of the era from 0 to 399.
    const i128 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const i128 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const i128 shifted_month = (5 * day_of_year + 2) / 153;
    const i128 day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const i128 month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February closed the March-based year, so they belong to the next calendar year.
    const i128 year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{static_cast<std::int64_t>(year), static_cast<std::int64_t>(month), static_cast<std::int64_t>(day)};
}

std::string format_utc_ms(std::int64_t unix_ms) {
    // Remainders taken directly: multiplying a rounded-down quotient back can overflow at the extremes.
    const std::int64_t seconds = floor_div(unix_ms, 1000);
    const std::int64_t millis = floor_mod(unix_ms, 1000);
    // Floor division keeps negative times on the previous day: -1 ms gives seconds -1, millis 999,
    // days -1 and second_of_day 86399, which prints as 1969-12-31T23:59:59.999Z.
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = floor_mod(seconds, 86400);
    const CivilDate date = civil_from_days(days);
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                                     static_cast<long long>(date.year), static_cast<long long>(date.month),
                                     static_cast<long long>(date.day), static_cast<long long>(second_of_day / 3600),
                                     static_cast<long long>(second_of_day / 60 % 60),
                                     static_cast<long long>(second_of_day % 60), static_cast<long long>(millis));
    // snprintf returns a negative value on failure, and that case gives an empty text.
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start, std::size_t end) noexcept {
    if (start >= end || end > text.size()) return std::nullopt;
    if (!is_char_boundary(text, start) || !is_char_boundary(text, end)) return std::nullopt;
    std::size_t i = start;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    // A sign with no digits after it is refused.
    if (i == end) return std::nullopt;
    // Accumulate towards the negative side, which holds one value more than the positive side.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < end; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        const int digit = text[i] - '0';
        // The condition value * 10 - digit >= min is tested without overflow, because truncating a
        // negative quotient rounds it up.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" reaches min here, and min has no positive counterpart, so it is
        // refused.
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) noexcept {
    // This guarantees every fixed place up to 19 exists, plus at least one character after the
    // '.'.
    if (text.size() <= 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != '.')
        return std::nullopt;
    std::optional<std::int64_t> year, month, day, hour, minute, second;
    // Fields of plain digits, as every writer writes them, are read directly; parse_i64_slice, which gives
    // the same values for them, reads the rest (a sign, a multi-byte character).
    constexpr std::size_t digit_at[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    if (std::all_of(std::begin(digit_at), std::end(digit_at), [&](std::size_t at) { return is_digit(text[at]); })) {
        auto digits = [&text](std::size_t at, std::size_t count) {
            std::int64_t value = 0;
            for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
            return value;
        };
        year = digits(0, 4);
        month = digits(5, 2);
        day = digits(8, 2);
        hour = digits(11, 2);
        minute = digits(14, 2);
        second = digits(17, 2);
    } else {
        // This path accepts a signed field such as "-001" for the year -1, and it returns nothing
        // for anything else.
        year = parse_i64_slice(text, 0, 4);
        month = parse_i64_slice(text, 5, 7);
        day = parse_i64_slice(text, 8, 10);
        hour = parse_i64_slice(text, 11, 13);
        minute = parse_i64_slice(text, 14, 16);
        second = parse_i64_slice(text, 17, 19);
        if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    // Only upper bounds for the time of day: a signed field counts backwards, second 60 counts on.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t end_of_fraction = 20;
    while (end_of_fraction < text.size() && is_digit(text[end_of_fraction])) ++end_of_fraction;
    const std::size_t fraction_digits = end_of_fraction - 20;
    if (fraction_digits == 0) return std::nullopt;
    std::int64_t millis = 0;
    // Missing digits count as zeros, so ".5" gives 500.
    for (std::size_t k = 0; k < 3; ++k) millis = millis * 10 + (k < fraction_digits ? text[20 + k] - '0' : 0);
    // ".9996" gives 1000 here, and the final sum carries that value into the next second.
    if (fraction_digits > 3 && text[23] >= '5') millis += 1;

    const std::string_view rest = text.substr(end_of_fraction);
    std::int64_t offset_seconds = 0;
    if (rest != "Z") {
        // Only an upper-case "Z" skips this check, so a lower-case "z" fails it.
        if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
        const auto offset_hours = parse_i64_slice(text, end_of_fraction + 1, end_of_fraction + 3);
        const auto offset_minutes = parse_i64_slice(text, end_of_fraction + 4, end_of_fraction + 6);
        if (!offset_hours || !offset_minutes) return std::nullopt;
        offset_seconds = *offset_hours * 3600 + *offset_minutes * 60;
        // A zone ahead of UTC is subtracted, so 10:00+02:00 is 08:00 UTC.
        if (rest[0] == '+') offset_seconds = -offset_seconds;
    }
    // Every field is at most four characters wide, so none of this can overflow.
    const std::int64_t seconds =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second + offset_seconds;
    return seconds * 1000 + millis;
}

}  // namespace brenlow
