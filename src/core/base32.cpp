/*
 * Converts between bytes and RFC 4648 base32 text through a small bit buffer: the encoder shifts
 * bytes in and takes 5-bit symbols out, the decoder shifts symbols in and takes bytes out, each
 * keeping only the few bits still pending.
 */
#include "core/base32.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brenlow {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbol_value(UChar32 c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        // At most 12 bits are pending (4 left plus 8 new), so 16 bits are enough. Example: the
        // byte 0xFF gives symbol 31 ('7') with 3 bits left, then the tail symbol 28 ('4'), so
        // "74".
        buffer = ((buffer << 8) | byte) & 0xFFFF;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(alphabet[(buffer >> bits) & 0x1F]);
        }
    }
    if (bits > 0) text.push_back(alphabet[(buffer << (5 - bits)) & 0x1F]);
    return text;
}

Result<SecretBytes, Base32Error> base32_decode_lenient(std::string_view text) {
    SecretBytes out;
    // Reserve the upper bound once, so the output never reallocates and leaves copies behind.
    out.resize(text.size() * 5 / 8 + 1);
    std::size_t written = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    bool any_symbol = false;

    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0) return fail(Base32Error::InvalidCharacter);
        // Symbols are never white space, so the Unicode lookup is needed only for the rest.
        const int value = symbol_value(c);
        if (value < 0) {
            if (c == '=' || c == '-' || u_isUWhiteSpace(c)) continue;
            return fail(Base32Error::InvalidCharacter);
        }
        any_symbol = true;
        // At most 12 bits are pending (7 plus 5), so 13 are kept; decoding "74" gives 0x3FC with
        // 10 bits and writes 0xFF, dropping the last 2 zero bits.
        buffer = ((buffer << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.data()[written++] = static_cast<std::uint8_t>(buffer >> bits);
        }
    }
    // Clears the leftover secret bits from the buffer.
    buffer = 0;
    if (!any_symbol) return fail(Base32Error::Empty);
    out.resize(written);
    return out;
}

}  // namespace brenlow
