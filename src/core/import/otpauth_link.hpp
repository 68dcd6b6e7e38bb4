#pragma once
// Reading one imported text: single-code otpauth://totp/ links here, export links through export_link.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/import/export_link.hpp"
#include "core/otp.hpp"
#include "core/result.hpp"

namespace brenlow {

inline constexpr std::string_view hotp_unsupported_message = "Códigos por contador (HOTP) não são suportados.";
inline constexpr std::string_view invalid_secret_message = "O segredo deste código é inválido.";
inline constexpr std::string_view unsupported_parameters_message = "Este código usa parâmetros não suportados.";

// A text that could not be read, with the message for the user.
struct ImportFailure {
    std::string message;
};

// What one text gave: a single code, the entries of one export QR, or a failure.
using TextOutcome = std::variant<NewAccount, MigrationBatch, ImportFailure>;

// A text split at its first ':': the part before it with ASCII letters lower-cased, and the rest.
struct SchemeSplit {
    std::string scheme;
    std::string_view rest;
};

// Splits at the first ':'; nothing when the text has none. The rest views into `text`.
[[nodiscard]] std::optional<SchemeSplit> split_scheme(std::string_view text);

// Reads the rest of an otpauth link (after "otpauth:"), "//totp/issuer:account?secret=...". Fails with
// not_two_factor_message (no "//", a type other than totp/hotp), hotp_unsupported_message,
// invalid_secret_message or unsupported_parameters_message, checked in that order.
[[nodiscard]] Result<NewAccount, std::string> read_otpauth_link(std::string_view rest);

// Reads one text (trimmed of white space): an otpauth link, an otpauth-migration export link, or a
// failure with its message (not_two_factor_message for any other scheme or an empty text).
[[nodiscard]] TextOutcome read_import_text(std::string_view text);

}  // namespace brenlow
