/*
 * Turns the text after an otpauth-migration scheme into one MigrationBatch. read_export_link
 * checks for the "offline" host, takes the data query parameter, percent-decodes and
 * base64-decodes it, then walks the protobuf payload with a small hand-written reader.
 * read_message drives the field loop over a ProtoReader: a lambda consumes the fields it knows,
 * and skip_proto_field steps over the rest. Each entry becomes a NewAccount or is only counted as
 * unsupported. Batch numbers are range-checked only at the link level, and expected_batch_count
 * merges what several scanned QR codes reported.
 */
#include "core/import/export_link.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/import/unicode.hpp"

namespace brenlow {
namespace {

// Groups (wire types 3 and 4) and undefined wire types are rejected by read_proto_tag, so these
// four are the only ones a field may use.
constexpr std::uint32_t wire_varint = 0;
constexpr std::uint32_t wire_fixed64 = 1;
constexpr std::uint32_t wire_bytes = 2;
constexpr std::uint32_t wire_fixed32 = 5;

// Largest batch_size an export may state.
constexpr std::uint64_t max_batch_size = 100;

struct ProtoTag {
    std::uint64_t field = 0;
    std::uint32_t wire_type = 0;
};

Result<ProtoTag, ProtoError> read_proto_tag(ProtoReader& reader) noexcept {
    const auto tag = read_proto_varint(reader);
    if (!tag) return fail(tag.error());
    // The low three bits hold the wire type and the rest hold the field number; for example, tag
    // byte 0x0A gives field 1 with wire type 2.
    const auto wire_type = static_cast<std::uint32_t>(*tag & 7);
    if (wire_type != wire_varint && wire_type != wire_fixed64 && wire_type != wire_bytes && wire_type != wire_fixed32) {
        return fail(ProtoError::Malformed);
    }
    // Field 0 and tags of 2^34 or more, meaning field numbers above 2^31 - 1, are Malformed.
    if (*tag >= (std::uint64_t{1} << 34) || (*tag >> 3) == 0) return fail(ProtoError::Malformed);
    return ProtoTag{*tag >> 3, wire_type};
}

// Reads every field of a message; `known` reads a field it recognises and returns false for the rest.
template <class Known>
Result<void, ProtoError> read_message(std::span<const std::uint8_t> bytes, Known&& known) {
    ProtoReader reader{bytes, 0};
    while (!reader.at_end()) {
        const auto tag = read_proto_tag(reader);
        if (!tag) return fail(tag.error());
        // The callback returns an error to abort the read, true when it consumed the value itself,
        // and false to have the value skipped by its wire type.
        const auto handled = known(reader, *tag);
        if (!handled) return fail(handled.error());
        if (!*handled) {
            if (auto skipped = skip_proto_field(reader, tag->wire_type); !skipped) return skipped;
        }
    }
    return {};
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

MigrationBatch MigrationBatch::clone() const {
    // The accounts start empty and are cloned one by one so that the copy holds its own secrets.
    MigrationBatch copy{{}, unsupported, batch_index, batch_size};
    copy.accounts.reserve(accounts.size());
    for (const NewAccount& account : accounts) copy.accounts.push_back(account.clone());
    return copy;
}

Result<std::uint64_t, ProtoError> read_proto_varint(ProtoReader& reader) noexcept {
    std::uint64_t value = 0;
    // Each byte adds 7 bits, lowest group first; for example, 0xAC 0x02 gives 44 | (2 << 7) = 300.
    // In the tenth byte only bit 0 still fits into the 64-bit value.
    for (unsigned i = 0; i < 10; ++i) {
        if (reader.at_end()) return fail(ProtoError::Malformed);
        const std::uint8_t byte = reader.bytes[reader.pos++];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return fail(ProtoError::Malformed);
}

Result<std::span<const std::uint8_t>, ProtoError> read_proto_bytes(ProtoReader& reader) noexcept {
    const auto length = read_proto_varint(reader);
    if (!length) return fail(length.error());
    // Compared against what is left, so a huge length cannot wrap the position around.
    if (*length > reader.bytes.size() - reader.pos) return fail(ProtoError::Malformed);
    const auto value = reader.bytes.subspan(reader.pos, static_cast<std::size_t>(*length));
    reader.pos += static_cast<std::size_t>(*length);
    return value;
}

Result<void, ProtoError> skip_proto_field(ProtoReader& reader, std::uint32_t wire_type) noexcept {
    std::size_t fixed = 0;
    switch (wire_type) {
    case wire_varint:
        if (auto value = read_proto_varint(reader); !value) return fail(value.error());
        return {};
    case wire_bytes:
        if (auto value = read_proto_bytes(reader); !value) return fail(value.error());
        return {};
    case wire_fixed64: fixed = 8; break;
    case wire_fixed32: fixed = 4; break;
    default: return fail(ProtoError::Malformed);
    }
    // The count is compared against the bytes that remain, as in read_proto_bytes, so pos never
    // passes the end.
    if (fixed > reader.bytes.size() - reader.pos) return fail(ProtoError::Malformed);
    reader.pos += fixed;
    return {};
}

Result<OtpParameters, ProtoError> read_otp_parameters(std::span<const std::uint8_t> entry) {
    std::span<const std::uint8_t> secret, name, issuer;
    std::uint64_t algorithm = 0, digits = 0, type = 0;
    const auto read = read_message(entry, [&](ProtoReader& reader, ProtoTag tag) -> Result<bool, ProtoError> {
        // Fields 1 to 3 are secret, name and issuer; a field that repeats overwrites the earlier
        // value. A known field number with the wrong wire type falls through and is skipped.
        if (tag.field >= 1 && tag.field <= 3 && tag.wire_type == wire_bytes) {
            const auto value = read_proto_bytes(reader);
            if (!value) return fail(value.error());
            (tag.field == 1 ? secret : tag.field == 2 ? name : issuer) = *value;
            return true;
        }
        if (tag.field >= 4 && tag.field <= 6 && tag.wire_type == wire_varint) {
            const auto value = read_proto_varint(reader);
            if (!value) return fail(value.error());
            (tag.field == 4 ? algorithm : tag.field == 5 ? digits : type) = *value;
            return true;
        }
        return false;
    });
    if (!read) return fail(read.error());

    // Type 1 is counter-based. Only algorithm codes 0 to 3 and digit codes 0 to 2 are mapped
    // below.
    if (type == 1 || secret.empty() || algorithm >= 4 || digits >= 3) return UnsupportedEntry{};

    NewAccount account;
    account.issuer = std::string(trim_white_space(utf8_lossy(issuer)));
    const std::string full_name = utf8_lossy(name);
    const std::string_view trimmed_name = trim_white_space(full_name);
    account.label = std::string(trimmed_name);
    // "Issuer: account" names repeat the issuer; keep only the account part then.
    if (const auto colon = trimmed_name.find(':'); !account.issuer.empty() && colon != std::string_view::npos &&
                                                   trim_white_space(trimmed_name.substr(0, colon)) == account.issuer) {
        account.label = std::string(trim_white_space(trimmed_name.substr(colon + 1)));
    }
    account.secret = SecretBytes(secret);
    // Digit code 2 means eight digits; codes 0 and 1 mean six. The period is always 30 because the
    // entry carries none.
    account.digits = digits == 2 ? 8 : 6;
    account.period = 30;
    // Codes 0 and 1 both give SHA1.
    account.algorithm = algorithm == 2 ? OtpAlgorithm::SHA256 : algorithm == 3 ? OtpAlgorithm::SHA512 : OtpAlgorithm::SHA1;
    return account;
}

Result<MigrationBatch, ProtoError> read_export_payload(std::span<const std::uint8_t> payload) {
    MigrationBatch batch;
    const auto read = read_message(payload, [&](ProtoReader& reader, ProtoTag tag) -> Result<bool, ProtoError> {
        if (tag.field == 1 && tag.wire_type == wire_bytes) {
            const auto bytes = read_proto_bytes(reader);
            if (!bytes) return fail(bytes.error());
            auto entry = read_otp_parameters(*bytes);
            if (!entry) return fail(entry.error());
            // Entries that are read but unsupported only raise the count, so they never fail the
            // batch.
            if (auto* account = std::get_if<NewAccount>(&*entry)) {
                batch.accounts.push_back(std::move(*account));
            } else {
                ++batch.unsupported;
            }
            return true;
        }
        if ((tag.field == 3 || tag.field == 4) && tag.wire_type == wire_varint) {
            const auto value = read_proto_varint(reader);
            if (!value) return fail(value.error());
            (tag.field == 3 ? batch.batch_size : batch.batch_index) = *value;
            return true;
        }
        return false;
    });
    if (!read) return fail(read.error());
    return batch;
}

Result<MigrationBatch, std::string> read_export_link(std::string_view rest) {
    if (!rest.starts_with("//")) return fail(std::string(not_two_factor_message));
    rest.remove_prefix(2);
    const auto question = rest.find('?');
    std::string_view host = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    while (host.ends_with('/')) host.remove_suffix(1);
    if (ascii_lower(host) != "offline") return fail(std::string(not_two_factor_message));

    const auto unreadable = [] { return fail(std::string(export_unreadable_message)); };
    const auto raw = find_migration_data_param(query);
    if (!raw) return unreadable();
    std::string data = percent_decode(*raw);
    if (data.empty()) return unreadable();
    const auto payload = decode_base64_lenient(data);
    // The decoded text holds the encoded secrets, so it is wiped before any early return.
    wipe_string(data);
    if (!payload) return unreadable();
    auto batch = read_export_payload(payload->span());
    if (!batch) return unreadable();
    if (batch->batch_size > max_batch_size) return unreadable();
    // A size of 0 allows only index 0; a size of 3 allows indices 0 to 2.
    if (batch->batch_index >= std::max<std::uint64_t>(batch->batch_size, 1)) return unreadable();
    return std::move(*batch);
}

std::optional<std::string_view> find_migration_data_param(std::string_view query) noexcept {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Pieces without '=' are passed over, the first key exactly "data" wins, and "Data" does
        // not match.
        if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "data") {
            return piece.substr(eq + 1);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test i + 2 < size makes sure both digits exist: "%41" becomes 'A', while a trailing
        // "%4" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // Escapes can produce invalid UTF-8, so the bytes are converted lossily and the raw copy is
    // wiped.
    std::string out = utf8_lossy(bytes);
    wipe_string(bytes);
    return out;
}

std::optional<SecretBytes> decode_base64_lenient(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    // Three bytes per four symbols is an upper bound; padding makes the real count smaller, and
    // `written` reports that count.
    SecretBytes out(standard.size() / 4 * 3);
    std::size_t written = 0;
    // Without an ignore set or an end pointer, libsodium refuses stray characters, misplaced or
    // missing padding and non-zero unused bits.
    const int status = sodium_base642bin(out.data(), out.size(), standard.data(), standard.size(), nullptr, &written,
                                         nullptr, sodium_base64_VARIANT_ORIGINAL);
    wipe_string(standard);
    if (status != 0) return std::nullopt;
    out.resize(written);
    return out;
}

// Example: indices {0, 4}, both with size 3, give max(min(3, 100), min(4, 99) + 1) = 5. Clamping
// the index at 99 keeps the result at 100 or less.
std::uint64_t expected_batch_count(const std::map<std::uint64_t, MigrationBatch>& batches) noexcept {
    if (batches.empty()) return 0;
    std::uint64_t largest_size = 0;
    for (const auto& [index, batch] : batches) largest_size = std::max(largest_size, batch.batch_size);
    // The map is ordered by key, so rbegin holds the largest index.
    const std::uint64_t largest_index = batches.rbegin()->first;
    return std::max(std::min(largest_size, max_batch_size), std::min<std::uint64_t>(largest_index, 99) + 1);
}

}  // namespace brenlow
