/*
 * Builds protobuf wire bytes by hand so tests can assemble export payloads. Numbers go through
 * varint and tag into single fields. An Entry encodes its fields in number order and is nested as
 * field 1 of the payload, beside the batch size and index. The finished payload is base64-encoded,
 * percent-escaped and placed in an otpauth-migration link. Callers concatenate fields in whatever
 * order a test needs.
 */
#pragma once
// A tiny protobuf writer for building export payloads in tests.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brenlow::test {

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. For example,
// 300 gives 0xAC then 0x02, and 0 gives the single byte 0x00 because the loop body runs once.
inline std::string varint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

// The key packs the field number above a 3-bit wire type: field 1 with type 2 gives 10.
inline std::string tag(std::uint64_t field, std::uint32_t wire_type) { return varint(field << 3 | wire_type); }
inline std::string varint_field(std::uint64_t field, std::uint64_t value) { return tag(field, 0) + varint(value); }
// Length-delimited: the byte count as a varint, then the bytes unchanged, so a nested message is
// passed in already encoded.
inline std::string bytes_field(std::uint64_t field, std::string_view value) {
    return tag(field, 2) + varint(value.size()) + std::string(value);
}

// One ExportEntry; a field is left out when its value is empty (texts) or negative (codes).
struct Entry {
    std::string secret = "0123456789";
    std::string name = "alice";
    std::string issuer = "Acme";
    // A negative value drops the field, so tests can build entries with no algorithm, digits or
    // type.
    long long algorithm = 1;
    long long digits = 1;
    long long type = 2;
    std::string extra = "";  // appended raw bytes

    // Fields come out in number order 1 to 6 and then extra, so bytes placed in extra follow every
    // known field.
    std::string encode() const {
        std::string out;
        if (!secret.empty()) out += bytes_field(1, secret);
        if (!name.empty()) out += bytes_field(2, name);
        if (!issuer.empty()) out += bytes_field(3, issuer);
        if (algorithm >= 0) out += varint_field(4, static_cast<std::uint64_t>(algorithm));
        if (digits >= 0) out += varint_field(5, static_cast<std::uint64_t>(digits));
        if (type >= 0) out += varint_field(6, static_cast<std::uint64_t>(type));
        return out + extra;
    }
};

inline std::string entry_field(const Entry& entry) { return bytes_field(1, entry.encode()); }

// The entries of `count` codes numbered from `first`: secret "s<i>", name "n<i>", no issuer.
inline std::string numbered_entries(int first, int count) {
    std::string out;
    // For first 3 and count 2 this emits entries s3/n3 and s4/n4, each with its issuer field left
    // out.
    for (int i = first; i < first + count; ++i)
        out += entry_field(Entry{.secret = "s" + std::to_string(i), .name = "n" + std::to_string(i), .issuer = ""});
    return out;
}

// Field 3 carries the batch size and field 4 the index within it, both as plain varints.
inline std::string batch_fields(std::uint64_t size, std::uint64_t index) {
    return varint_field(3, size) + varint_field(4, index);
}

inline std::string base64(std::string_view bytes) {
    // sodium_base64_ENCODED_LEN includes the terminating NUL that sodium_bin2base64 writes, so the
    // buffer holds one extra byte until the resize below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The percent escapes an exporter writes for '+', '/' and '='.
inline std::string escape_base64(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out.push_back(c);
    }
    return out;
}

inline std::string export_link(std::string_view payload) {
    return "otpauth-migration://offline?data=" + escape_base64(base64(payload));
}

}  // namespace brenlow::test
