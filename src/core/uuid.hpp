#pragma once
// UUIDs: random version 4, time-ordered version 7, the hyphenated lower-case text and a reader.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// A 128-bit UUID in its 16 bytes, most significant first. Ordering is bytewise, which is also the
// order of the hyphenated lower-case texts.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new random UUID version 4 (122 random bits from the system's random source).
[[nodiscard]] Uuid new_uuid_v4();

// A new time-ordered UUID version 7 for the given Unix time in milliseconds (times before 1970 count
// as 0, times past 2^48 - 1 as that maximum). Ids that this process makes for the same millisecond
// are strictly increasing (a counter follows the time stamp), so ids for non-decreasing times sort
// in the order they were made. Every id carries at least 48 random bits.
[[nodiscard]] Uuid new_uuid_v7(std::int64_t unix_ms);

// new_uuid_v7 at the current wall-clock time.
[[nodiscard]] Uuid new_uuid_v7();

// The version number (bits 48 to 51).
[[nodiscard]] constexpr unsigned uuid_version(const Uuid& id) noexcept { return id.bytes[6] >> 4; }

// The 36-character lower-case hyphenated text (8-4-4-4-12).
[[nodiscard]] std::string format_uuid(const Uuid& id);

// Reads a UUID in any of these forms, hexadecimal digits in either case: 32 digits; the hyphenated
// 8-4-4-4-12 form; that form in braces; that form after the prefix "urn:uuid:" (prefix in either
// case). Anything else (blanks, other lengths, misplaced hyphens) gives nothing.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

}  // namespace brenlow

template <>
struct std::hash<brenlow::Uuid> {
    std::size_t operator()(const brenlow::Uuid& id) const noexcept {
        // The bytes are random or time plus random: folding them is a good enough hash.
        std::uint64_t hi = 0, lo = 0;
        for (int i = 0; i < 8; ++i) hi = (hi << 8) | id.bytes[i];
        for (int i = 8; i < 16; ++i) lo = (lo << 8) | id.bytes[i];
        return static_cast<std::size_t>(hi ^ (lo * 0x9E3779B97F4A7C15ull));
    }
};
