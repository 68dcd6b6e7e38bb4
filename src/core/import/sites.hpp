#pragma once
// Site names of an entry typed as free text, and the checks of the service and account fields.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brenlow {

inline constexpr std::string_view sites_invalid_message = "Verifique os sites informados.";
inline constexpr std::string_view issuer_label_missing_message = "Informe o serviço ou a conta.";
inline constexpr std::string_view text_too_long_message = "Texto muito longo.";

// At most this many sites per entry, each of at most max_site_characters characters.
inline constexpr std::size_t max_sites = 32;
inline constexpr std::size_t max_site_characters = 253;
// At most this many characters in a service or account text, after trimming.
inline constexpr std::size_t max_issuer_label_characters = 256;

// The host names in a text: pieces split at white space, ',' and ';', lower-cased, without scheme,
// user, port, path, query, fragment and surrounding dots; no empty entries, no repeats, first order.
[[nodiscard]] std::vector<std::string> parse_sites(std::string_view text);

// parse_sites, then checked: at most 32 sites, each at most 253 characters of dot-separated non-empty
// parts of letters, digits and '-'. Fails with sites_invalid_message.
[[nodiscard]] Result<std::vector<std::string>, std::string> validate_sites(std::string_view text);

// The service and account texts, trimmed.
struct IssuerLabel {
    std::string issuer;
    std::string label;
};

// Trims both texts. Fails with issuer_label_missing_message when both are empty and with
// text_too_long_message when either has more than 256 characters.
[[nodiscard]] Result<IssuerLabel, std::string> validate_issuer_label(std::string_view issuer, std::string_view label);

}  // namespace brenlow
