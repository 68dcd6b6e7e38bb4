#pragma once
// Export links of the scheme otpauth-migration: the link's shape, its base64 "data" parameter and the
// protobuf payload with the entries of one QR code of an export.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/otp.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace brenlow {

// The user texts of a text that could not be read.
inline constexpr std::string_view not_two_factor_message = "Este QR não é um código de 2FA.";
inline constexpr std::string_view export_unreadable_message = "Não foi possível ler este QR de exportação.";

// The entries of one QR code of an export.
struct MigrationBatch {
    std::vector<NewAccount> accounts;  // supported entries, in payload order
    std::uint64_t unsupported = 0;     // entries skipped as unsupported (counter-based, unknown codes, no secret)
    std::uint64_t batch_index = 0;     // position of this QR in its export, from 0
    std::uint64_t batch_size = 0;      // QR codes of the export as written; 0 when absent

    // A copy with its own copies of the secrets.
    [[nodiscard]] MigrationBatch clone() const;
};

// The payload could not be read (a bad tag, wire type or length, or bytes missing at the end).
enum class ProtoError { Malformed };

// A position in the bytes of a protobuf message; reading never runs past the end.
struct ProtoReader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    [[nodiscard]] bool at_end() const noexcept { return pos >= bytes.size(); }
};

// Reads a base-128 varint of at most 10 bytes (the low 64 bits of its value). Malformed: the bytes
// end inside it, or its tenth byte still has the continuation bit.
[[nodiscard]] Result<std::uint64_t, ProtoError> read_proto_varint(ProtoReader& reader) noexcept;

// Reads a length-delimited value: a varint length, then exactly that many bytes, all present.
[[nodiscard]] Result<std::span<const std::uint8_t>, ProtoError> read_proto_bytes(ProtoReader& reader) noexcept;

// Skips one field value by wire type (0 varint, 1 eight bytes, 2 length-delimited, 5 four bytes).
// Malformed: another wire type, or too few bytes left.
[[nodiscard]] Result<void, ProtoError> skip_proto_field(ProtoReader& reader, std::uint32_t wire_type) noexcept;

// One entry of an export: a time-based code, or a kind this program does not read.
struct UnsupportedEntry {};
using OtpParameters = std::variant<NewAccount, UnsupportedEntry>;

// Reads one ExportEntry. Unsupported: counter-based type, no secret, algorithm code 4 or above,
// digit-count code 3 or above. Malformed: any field that cannot be read.
[[nodiscard]] Result<OtpParameters, ProtoError> read_otp_parameters(std::span<const std::uint8_t> entry);

// Reads a whole ExportPayload: its entries and batch numbers, without the range checks of the link.
[[nodiscard]] Result<MigrationBatch, ProtoError> read_export_payload(std::span<const std::uint8_t> payload);

// Reads the rest of an export link (the text after "otpauth-migration:") into a batch. Fails with
// not_two_factor_message when the link is not "//offline?..." and with export_unreadable_message when
// the data parameter is missing, empty, not base64, a malformed payload, or has batch numbers out of
// range (batch_size above 100, batch_index not below batch_size, a size of 0 counting as 1).
[[nodiscard]] Result<MigrationBatch, std::string> read_export_link(std::string_view rest);

// The raw value of the first query piece whose key is exactly "data" (no decoding, no case folding).
[[nodiscard]] std::optional<std::string_view> find_migration_data_param(std::string_view query) noexcept;

// Decodes "%XX" escapes (hex digits in either case); any other '%' stays, '+' stays '+'. The bytes
// become text with every invalid UTF-8 sequence replaced by U+FFFD. Never fails.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Standard or URL-safe base64, padding optional: '-' and '_' read as '+' and '/', '=' appended to a
// multiple of 4, then strict canonical decoding. Nothing for any other character (white space too)
// or a lone symbol in the last group.
[[nodiscard]] std::optional<SecretBytes> decode_base64_lenient(std::string_view text);

// How many QR codes the export read so far is expected to have: 0 for no batches, else the larger of
// min(largest batch_size, 100) and min(largest batch_index, 99) + 1.
[[nodiscard]] std::uint64_t expected_batch_count(const std::map<std::uint64_t, MigrationBatch>& batches) noexcept;

}  // namespace brenlow
