#pragma once
// The pure steps of signing in: the typed e-mail and code as the backend gets them, the PKCE pair of a
// sign-in e-mail, and the parameters of a sign-in link.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenlow {

// The e-mail as sent and shown: Unicode white space trimmed at both ends, then full lower-case mapping.
[[nodiscard]] std::string normalize_email(std::string_view typed);

// The ASCII digits of a typed code, in order; every other character (other scripts' digits too) dropped.
[[nodiscard]] std::string code_digits(std::string_view typed);

// A PKCE pair: 32 random bytes as URL-safe base64 without padding (43 characters), and the SHA-256 of
// that text written the same way.
struct Pkce {
    std::string verifier;
    std::string challenge;
};
[[nodiscard]] Pkce make_pkce();

// The parameters of a link in the program's scheme: the query's pairs, then the fragment's, split at "&"
// (empty pieces skipped) and at the first "=", form-decoded with invalid UTF-8 replaced. None when the
// link does not parse as such a URL.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> callback_link_parameters(
    std::string_view link);

}  // namespace brenlow
