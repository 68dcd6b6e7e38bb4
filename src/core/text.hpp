#pragma once
// Text folding for search and the natural order of entry names.
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brenlow {

// Folds a UTF-8 text so that letter case and accents do not count: canonical decomposition (not the
// compatibility one: ligatures and full-width forms stay), every mark (Mn, Mc, Me) dropped, then each
// character replaced by its full lower-case mapping without context. Nothing else changes (no
// trimming, no recomposition). Ill-formed UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string fold_for_search(std::string_view text);

// Orders two texts as people expect: both are folded, runs of ASCII digits compare by their numeric
// value (of any length), other characters by code point; texts equal when folded are ordered by
// their raw bytes, so only byte-identical texts compare equal.
[[nodiscard]] std::strong_ordering compare_natural_folded(std::string_view a, std::string_view b);

// The same order for texts whose folded forms (fold_for_search) the caller already holds: sorting many
// texts then folds each once instead of twice per comparison.
[[nodiscard]] std::strong_ordering compare_natural_folded(std::string_view a, std::string_view folded_a,
                                                        std::string_view b, std::string_view folded_b);

// The text without Unicode white space (the White_Space property) at either end; the middle is kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Whether text begins with prefix when ASCII letters are compared without regard to case (other
// bytes must match exactly); used for URL schemes and prefixes such as "urn:uuid:".
[[nodiscard]] bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept;

// The template with each "{}" replaced by the next value, in order (the user texts' templates); a "{}"
// beyond the values stays as it is.
[[nodiscard]] std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values);

// The start of a text from outside for a diagnostic: its first `max_bytes` bytes and "..." when it is
// longer, so that a hostile text is never copied whole into an error.
[[nodiscard]] std::string excerpt(std::string_view text, std::size_t max_bytes = 40);

}  // namespace brenlow
