#pragma once
// Base32 (RFC 4648 alphabet, upper case, no padding) and the lenient reader for typed secrets.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace brenlow {

// Why a base32 text could not be read. Callers usually treat both alike.
enum class Base32Error {
    InvalidCharacter,  // a character outside the alphabet, white space, "=" and "-" (or broken UTF-8)
    Empty,             // no alphabet character at all
};

// Writes bytes as base32 with the upper-case alphabet "A".."Z", "2".."7" and no "=" padding:
// ceil(8n/5) characters, the last group filled with zero bits. Cannot fail.
[[nodiscard]] std::string base32_encode(std::span<const std::uint8_t> bytes);

// Reads a typed or pasted base32 text (UTF-8): Unicode white space, "=" and "-" are skipped wherever
// they stand, lower-case letters count as upper case, bits left over at the end are dropped without
// a check (one symbol gives zero bytes). InvalidCharacter: any other character or ill-formed UTF-8;
// Empty: no symbol at all.
[[nodiscard]] Result<SecretBytes, Base32Error> base32_decode_lenient(std::string_view text);

}  // namespace brenlow
