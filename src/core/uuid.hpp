#pragma once
// UUIDs: random version 4, time-ordered version 7, the hyphenated lower-case text and a reader.
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenlow {

// A 128-bit UUID in its 16 bytes, most significant first. Ordering is bytewise, which is also the
// order of the hyphenated lower-case texts.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The first (0) or second (1) half as a number, most significant byte first.
    [[nodiscard]] constexpr std::uint64_t half(std::size_t which) const noexcept {
        if consteval {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[8 * which + i];
            return value;
        } else {
            std::uint64_t value = 0;
            std::memcpy(&value, bytes.data() + 8 * which, 8);
            if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
            return value;
        }
    }

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    // Two numbers compared instead of sixteen bytes: the vault's maps compare ids all the time.
    friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
        if (const auto first = a.half(0) <=> b.half(0); first != 0) return first;
        return a.half(1) <=> b.half(1);
    }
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

// The length of the hyphenated text.
inline constexpr std::size_t kUuidTextLength = 36;

// The 36-character lower-case hyphenated text (8-4-4-4-12).
[[nodiscard]] std::string format_uuid(const Uuid& id);

// The same text written into `out`, for callers that put several ids in one buffer.
void format_uuid_to(const Uuid& id, std::span<char, kUuidTextLength> out) noexcept;

// Reads a UUID in any of these forms, hexadecimal digits in either case: 32 digits; the hyphenated
// 8-4-4-4-12 form; that form in braces; that form after the prefix "urn:uuid:" (prefix in either
// case). Anything else (blanks, other lengths, misplaced hyphens) gives nothing.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

// The same, writing the id into `out` and telling whether the text was one (`out` is then unchanged); for
// readers of many ids, which read each one right after writing it.
[[nodiscard]] bool parse_uuid_to(std::string_view text, Uuid& out) noexcept;

}  // namespace brenlow

template <>
struct std::hash<brenlow::Uuid> {
    std::size_t operator()(const brenlow::Uuid& id) const noexcept {
        // The bytes are random or time plus random: folding them is a good enough hash.
        return static_cast<std::size_t>(id.half(0) ^ (id.half(1) * 0x9E3779B97F4A7C15ull));
    }
};
