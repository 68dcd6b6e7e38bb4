#include "core/uuid.hpp"

#include "core/sodium_init.hpp"
#include "core/text.hpp"

#include <sodium.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

namespace brenlow {
namespace {

void set_version_and_variant(Uuid& id, unsigned version) noexcept {
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | (version << 4));
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
}

// The value of each hexadecimal digit; -1 for every other byte.
constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();

// Reads the 32 digits of the hyphenated 8-4-4-4-12 form or of the plain form (whose places are then fixed,
// so the loop unrolls into direct reads) into `out`. Every event read carries three ids.
template <bool Hyphenated>
bool parse_digits(const char* text, Uuid& out) noexcept {
    // Gathered in two numbers and stored as such: bytes stored one by one and read back at once as a whole id
    // would wait for each store.
    std::uint64_t halves[2] = {0, 0};
    int invalid = 0;  // the OR of every digit's value: negative as soon as one is not a digit
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = Hyphenated ? 2 * i + (i >= 4) + (i >= 6) + (i >= 8) + (i >= 10) : 2 * i;
        const int high = kHexValues[static_cast<unsigned char>(text[at])];
        const int low = kHexValues[static_cast<unsigned char>(text[at + 1])];
        invalid |= high | low;
        halves[i / 8] = (halves[i / 8] << 8) | static_cast<std::uint8_t>((high << 4) | low);
    }
    if (invalid < 0) return false;
    for (std::uint64_t& half : halves) {
        if constexpr (std::endian::native == std::endian::little) half = std::byteswap(half);
    }
    std::memcpy(out.bytes.data(), halves, sizeof halves);
    return true;
}

// Reads exactly 32 hex digits, skipping hyphens only at the positions of the 8-4-4-4-12 form.
bool parse_hex(std::string_view text, bool hyphenated, Uuid& out) noexcept {
    if (!hyphenated) return text.size() == 32 && parse_digits<false>(text.data(), out);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    return parse_digits<true>(text.data(), out);
}

constexpr std::uint64_t max_v7_ms = (std::uint64_t{1} << 48) - 1;

}  // namespace

Uuid new_uuid_v4() {
    ensure_sodium();
    Uuid id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    set_version_and_variant(id, 4);
    return id;
}

Uuid new_uuid_v7(std::int64_t unix_ms) {
    ensure_sodium();
    // The 26 bits after the time stamp and the version (the 12 of rand_a and the top 14 of rand_b)
    // are a counter, seeded at random with its top bit clear whenever the millisecond changes and
    // incremented within one millisecond, so ids made in one millisecond are strictly increasing.
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::uint32_t counter = 0;
    static bool any = false;
    constexpr std::uint32_t counter_max = (std::uint32_t{1} << 26) - 1;

    std::uint64_t ms = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
    if (ms > max_v7_ms) ms = max_v7_ms;

    Uuid id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    const std::uint32_t seed = ((static_cast<std::uint32_t>(id.bytes[6]) << 24) | (id.bytes[7] << 16) |
                                (id.bytes[8] << 8) | id.bytes[9]) & (counter_max >> 1);
    std::uint32_t value = 0;
    {
        std::lock_guard lock(mutex);
        value = (any && ms == last_ms && counter < counter_max) ? counter + 1 : seed;
        last_ms = ms;
        counter = value;
        any = true;
    }
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((value >> 22) & 0x0F));
    id.bytes[7] = static_cast<std::uint8_t>(value >> 14);
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((value >> 8) & 0x3F));
    id.bytes[9] = static_cast<std::uint8_t>(value);
    return id;
}

Uuid new_uuid_v7() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return new_uuid_v7(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void format_uuid_to(const Uuid& id, std::span<char, kUuidTextLength> out) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = digits[id.bytes[i] >> 4];
        out[at++] = digits[id.bytes[i] & 0x0F];
    }
}

std::string format_uuid(const Uuid& id) {
    std::string text(kUuidTextLength, '\0');
    format_uuid_to(id, std::span<char, kUuidTextLength>(text.data(), kUuidTextLength));
    return text;
}

bool parse_uuid_to(std::string_view text, Uuid& out) noexcept {
    switch (text.size()) {
    case 32:
        return parse_hex(text, false, out);
    case 36:
        return parse_hex(text, true, out);
    case 38:
        return text.front() == '{' && text.back() == '}' && parse_hex(text.substr(1, 36), true, out);
    case 45:
        return starts_with_ascii_nocase(text, "urn:uuid:") && parse_hex(text.substr(9), true, out);
    default:
        return false;
    }
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    Uuid id;
    if (!parse_uuid_to(text, id)) return std::nullopt;
    return id;
}

}  // namespace brenlow
