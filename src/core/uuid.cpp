#include "core/uuid.hpp"

#include "core/sodium_init.hpp"
#include "core/text.hpp"

#include <sodium.h>

#include <chrono>
#include <mutex>

namespace brenlow {
namespace {

void set_version_and_variant(Uuid& id, unsigned version) noexcept {
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | (version << 4));
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly 32 hex digits, skipping hyphens only at the positions of the 8-4-4-4-12 form.
std::optional<Uuid> parse_hex(std::string_view text, bool hyphenated) noexcept {
    if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
    Uuid id;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        id.bytes[nibble / 2] = static_cast<std::uint8_t>(id.bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    return id;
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

std::string format_uuid(const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[id.bytes[i] >> 4]);
        text.push_back(digits[id.bytes[i] & 0x0F]);
    }
    return text;
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    switch (text.size()) {
    case 32:
        return parse_hex(text, false);
    case 36:
        return parse_hex(text, true);
    case 38:
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        return parse_hex(text.substr(1, 36), true);
    case 45:
        if (!starts_with_ascii_nocase(text, "urn:uuid:")) return std::nullopt;
        return parse_hex(text.substr(9), true);
    default:
        return std::nullopt;
    }
}

}  // namespace brenlow
