#pragma once
// A reader of event plaintexts in exactly the form this program writes them, without building a JSON tree:
// the replay reads thousands of them, and the tree cost several times the decryption.
#include <optional>
#include <string_view>

#include "core/events.hpp"

namespace brenlow {

// Reads `text` when it is in the canonical form (object keys in ascending byte order, no white space, strings
// without escapes or control characters, integers in plain decimal, well-formed UTF-8) and is a usable event.
// Anything else gives none, and the caller uses the general reader: for every text read here it gives the
// same event, so this is only a faster path, never another meaning.
[[nodiscard]] std::optional<VaultEvent> read_canonical_event(std::string_view text);

}  // namespace brenlow
