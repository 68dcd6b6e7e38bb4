// Fuzzes the strict JSON reader behind every state file and reply: both duplicate rules, the depth
// bound, and the three writers read back (compact, pretty and canonical).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace {

using brenlow::DuplicateMembers;
using brenlow::JsonValue;

// The longest error text the reader may give.
constexpr std::size_t kMaxErrorBytes = 256;

std::size_t depth(const JsonValue& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
    return deepest + 1;
}

bool has_duplicate_members(const JsonValue& value) {
    if (value.is_object()) {
        for (auto a = value.items().begin(); a != value.items().end(); ++a) {
            auto b = a;
            for (++b; b != value.items().end(); ++b) {
                if (a.key() == b.key()) return true;
            }
        }
    }
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (has_duplicate_members(element)) return true;
        }
    }
    return false;
}

// Well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= text.size()) return false;
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = brenlow::fuzz::as_text(data, size);
    const auto strict = brenlow::parse_json(text, DuplicateMembers::Reject);
    const auto kept = brenlow::parse_json(text, DuplicateMembers::Keep);

    // Every error is a short text of its own, however long the input: at most a 40-byte excerpt of a
    // member name, never a copy of the offending input.
    for (const auto* read : {&strict, &kept}) {
        if (!*read) FUZZ_CHECK(!read->error().message.empty() && read->error().message.size() <= kMaxErrorBytes);
    }

    // Refusing duplicates accepts exactly the texts without them, and reads them alike.
    if (strict) {
        FUZZ_CHECK(kept);
        FUZZ_CHECK(*strict == *kept);
    }
    if (!kept) {
        FUZZ_CHECK(!strict);
        return 0;
    }
    FUZZ_CHECK(strict.has_value() == !has_duplicate_members(*kept));

    // What was read is bounded and was all well-formed text.
    FUZZ_CHECK(depth(*kept) <= brenlow::kMaxJsonDepth);
    FUZZ_CHECK(is_utf8(text));
    FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));

    // JSON white space around the value changes nothing; anything else after it is refused.
    const auto padded = brenlow::parse_json(" \t\r\n" + std::string(text) + "\n\r\t ", DuplicateMembers::Keep);
    FUZZ_CHECK(padded && *padded == *kept);
    FUZZ_CHECK(!brenlow::parse_json(std::string(text) + "x", DuplicateMembers::Keep));

    // The compact writer reads back to the same value, and is then a fixed point.
    const auto compact = brenlow::write_json(*kept);
    FUZZ_CHECK(compact);
    const auto compact_again = brenlow::parse_json(*compact, DuplicateMembers::Keep);
    FUZZ_CHECK(compact_again && *compact_again == *kept);
    const auto compact_twice = brenlow::write_json(*compact_again);
    FUZZ_CHECK(compact_twice && *compact_twice == *compact);

    // So does the pretty writer.
    const auto pretty = brenlow::write_json_pretty(*kept);
    FUZZ_CHECK(pretty);
    const auto pretty_again = brenlow::parse_json(*pretty, DuplicateMembers::Keep);
    FUZZ_CHECK(pretty_again && *pretty_again == *kept);
    FUZZ_CHECK(!pretty->ends_with("\n"));

    // The canonical text is a fixed point of reading and writing, and keeps duplicates out when the
    // input had none.
    const std::string canonical = brenlow::canonical_json(*kept);
    const auto canonical_again = brenlow::parse_json(canonical, strict ? DuplicateMembers::Reject : DuplicateMembers::Keep);
    FUZZ_CHECK(canonical_again);
    FUZZ_CHECK(brenlow::canonical_json(*canonical_again) == canonical);
    FUZZ_CHECK(brenlow::canonical_json(*compact_again) == canonical);
    return 0;
}
