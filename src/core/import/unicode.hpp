#pragma once
// Small UTF-8 services of the import code: white space, full case mapping, repair of invalid bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"  // trim_white_space

namespace brenlow {

// True for the characters of the Unicode White_Space property (tab to CR, space, U+0085, U+00A0, ...).
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

// The non-empty pieces of a text split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping (one character may become several); invalid bytes become U+FFFD.
[[nodiscard]] std::string to_lower_full(std::string_view text);

// Full Unicode upper-case mapping ("ß" becomes "SS"); invalid bytes become U+FFFD.
[[nodiscard]] std::string to_upper_full(std::string_view text);

// The text with ASCII letters lower-cased and every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Number of Unicode characters of a well-formed UTF-8 text (invalid bytes count one each).
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept;

// One decoding step: the character starting at `pos` and the number of bytes it takes
// (an invalid sequence yields U+FFFD and the length of its maximal invalid prefix, at least 1).
struct Utf8Step {
    char32_t character = 0;
    std::size_t length = 0;
    bool valid = false;
};
[[nodiscard]] Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept;

}  // namespace brenlow
