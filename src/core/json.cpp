/*
 * Reads JSON through the library's event interface into a tree that StrictBuilder assembles, so
 * duplicate members and nesting depth are judged during the parse. RecordReader then maps member
 * names or array positions to pointers into that tree and hands each one to the typed json_*
 * readers. Writing goes either through the library's dump or through write_canonical_json, which
 * sorts keys and escapes strings by its own fixed rules. Failures come back as a JsonError inside
 * a Result, and exceptions from the library are caught and turned into such errors.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <unordered_set>

#include <sodium.h>

#include "core/text.hpp"

namespace brenlow {
namespace {

using ObjectVector = std::vector<std::pair<const std::string, JsonValue>>;

// The library's text without its copy of the token read last (which may be the whole input).
std::string library_error_text(const nlohmann::detail::exception& e) {
    // Keeps the library's message only up to the token excerpt and at most 200 bytes of it, so a
    // diagnostic does not echo a long stretch of the input.
    std::string_view text = e.what();
    if (const auto token = text.find("; last read:"); token != std::string_view::npos) text = text.substr(0, token);
    return std::string(text.substr(0, 200));
}

// Builds the tree itself instead of using the library's DOM builder, which silently keeps the last of
// duplicate members: here duplicates are either refused or all kept, and nesting depth is bounded.
class StrictBuilder {
public:
    // The parser calls these handlers in document order. Each handler returns false to stop the
    // parse, and the first failure message is the one kept.
    StrictBuilder(JsonValue& root, DuplicateMembers duplicates) : root_(root), duplicates_(duplicates) {}

    bool null() { return add(JsonValue(nullptr)); }
    bool boolean(bool v) { return add(JsonValue(v)); }
    bool number_integer(JsonValue::number_integer_t v) { return add(JsonValue(v)); }
    bool number_unsigned(JsonValue::number_unsigned_t v) { return add(JsonValue(v)); }
    bool number_float(JsonValue::number_float_t v, const std::string&) { return add(JsonValue(v)); }
    // The string is moved out of the handler's argument into the tree.
    bool string(std::string& v) { return add(JsonValue(std::move(v))); }
    bool binary(JsonValue::binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) {
        // Each object gets its own key set on keys_, popped again in end_object. Duplicates are
        // therefore judged per object, and the same name in sibling or nested objects is allowed.
        if (!open(JsonValue::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(std::string& k) {
        // In Keep mode no set is consulted. Every key is appended, even a repeated one, because
        // members are added with emplace_back rather than looked up by name.
        if (duplicates_ == DuplicateMembers::Reject && !keys_.back().insert(k).second) {
            return fail_with("member \"" + excerpt(k) + "\" appears twice");
        }
        // The library's ordered object type derives from this vector, so the cast reaches the
        // storage directly and lets repeated keys coexist.
        auto& members = static_cast<ObjectVector&>(stack_.back()->get_ref<JsonValue::object_t&>());
        if (members.size() == members.capacity()) {
            // The keys are const, so a growing vector would copy the members, values and all, and let the
            // originals go unwiped (a token in a reply among them): the values are moved instead.
            ObjectVector grown;
            // Capacity doubles with a floor of four: 0 becomes 4, and 4 becomes 8. Reallocating
            // here does not disturb stack_, because every child of this object is already closed
            // when a new key arrives.
            grown.reserve(std::max<std::size_t>(4, 2 * members.capacity()));
            for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
            members = std::move(grown);
        }
        members.emplace_back(std::move(k), JsonValue());
        // The slot is filled by place() when the parser reports the value. pending_ stays valid
        // because nothing else is appended to this object before then.
        pending_ = &members.back().second;
        return true;
    }
    bool end_object() {
        // Pops the key set and the container pointer that start_object pushed.
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = "at byte " + std::to_string(position) + ": " + library_error_text(e);
        return false;
    }

    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    // Places a value where the parser is: the root, the member whose key came last, or the next element.
    JsonValue* place(JsonValue&& v) {
        // An empty stack means the value is the whole document.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& parent = *stack_.back();
        // Only the innermost open container grows, so the pointers to it and to its ancestors held
        // in stack_ stay valid. When the parent is an object instead, key() has just prepared the
        // slot that pending_ points at.
        if (parent.is_array()) {
            auto& elements = parent.get_ref<JsonValue::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }
    bool add(JsonValue&& v) {
        place(std::move(v));
        return true;
    }
    bool open(JsonValue&& container) {
        // The depth is checked before the container is placed. With kMaxJsonDepth at 128, 128 open
        // containers are accepted and the 129th is refused.
        if (stack_.size() >= kMaxJsonDepth) return fail_with("nesting deeper than " + std::to_string(kMaxJsonDepth));
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool fail_with(std::string message) {
        // Only the first message is kept, so a later failure cannot overwrite the cause.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    JsonValue& root_;
    DuplicateMembers duplicates_;
    // Pointers into the tree for every open container, innermost last; the tree owns the values.
    std::vector<JsonValue*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    JsonValue* pending_ = nullptr;
    std::string error_;
};

JsonError error(std::string message) { return JsonError{std::move(message)}; }

std::string in_quotes(std::string_view what) { return "\"" + std::string(what) + "\""; }

const char* type_name(const JsonValue& v) {
    // Floats get their own wording, so an integer member written as 1.0 reports why it was
    // refused. Other kinds use the library's name.
    if (v.is_number_float()) return "a fraction or exponent number";
    return v.type_name();
}

void append_canonical_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

template <class Integer>
void append_integer(Integer v, std::string& out) {
    // 24 bytes hold the longest 64-bit decimal: twenty digits for the unsigned maximum, or
    // nineteen plus a sign for the signed minimum.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
}

}  // namespace

Result<JsonValue, JsonError> parse_json(std::string_view text, DuplicateMembers duplicates) {
    // The library skips a UTF-8 byte-order mark; it is not JSON white space, so it is refused here.
    if (text.starts_with("\xEF\xBB\xBF")) return fail(error("a byte-order mark before the value"));
    // The library's lexer takes a NUL byte for the end of the input; JSON allows none anywhere.
    if (text.find('\0') != std::string_view::npos) return fail(error("a NUL byte in the text"));
    try {
        JsonValue root;
        StrictBuilder builder(root, duplicates);
        // Strict mode makes anything after the value an error, and ignore_comments false makes a
        // comment an error as well.
        const bool ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
        // A failure that left no message in the builder still gets a generic one.
        if (!ok) return fail(error(builder.error().empty() ? "malformed JSON" : builder.error()));
        return root;
    } catch (const std::exception& e) {
        // Any exception the library raises becomes an error whose message is cut to 200 bytes.
        return fail(error("JSON reader failed: " + std::string(std::string_view(e.what()).substr(0, 200))));
    }
}

// The reader holds pointers into value and views of the name characters, so both must outlive it.
Result<RecordReader, JsonError> RecordReader::open(const JsonValue& value,
                                                   std::initializer_list<std::string_view> names,
                                                   std::size_t min_array_elements) {
    RecordReader reader;
    reader.names_.assign(names.begin(), names.end());
    reader.members_.assign(names.size(), nullptr);
    if (value.is_array()) {
        reader.is_array_ = true;
        // Three names with a minimum of two accept two or three elements. Four elements give
        // "expected 2 to 3", and with the minimum equal to the name count the message names just
        // 3.
        if (value.size() > names.size() || value.size() < min_array_elements) {
            return fail(error("array record with " + std::to_string(value.size()) + " elements, expected " +
                              (min_array_elements == names.size()
                                   ? std::to_string(names.size())
                                   : std::to_string(min_array_elements) + " to " + std::to_string(names.size()))));
        }
        // Slots past value.size() stay null and read as absent members.
        for (std::size_t i = 0; i < value.size(); ++i) reader.members_[i] = &value[i];
        return reader;
    }
    if (!value.is_object()) return fail(error(std::string("a record must be an object or an array, not ") + type_name(value)));
    // items() visits every member, including repeats that a Keep parse left. A repeated wanted
    // name is caught here, while repeated other names pass.
    for (const auto& [key, member] : value.items()) {
        const auto at = std::find(reader.names_.begin(), reader.names_.end(), key);
        if (at == reader.names_.end()) continue;
        const auto index = static_cast<std::size_t>(at - reader.names_.begin());
        if (reader.members_[index] != nullptr) return fail(error("member " + in_quotes(key) + " appears twice"));
        reader.members_[index] = &member;
    }
    return reader;
}

Result<RecordReader, JsonError> RecordReader::open(const JsonValue& value,
                                                   std::initializer_list<std::string_view> names) {
    return open(value, names, names.size());
}

const JsonValue* RecordReader::find(std::size_t index) const noexcept {
    // An index beyond the names yields null, like an absent member.
    return index < members_.size() ? members_[index] : nullptr;
}

bool RecordReader::is_absent_or_null(std::size_t index) const noexcept {
    const JsonValue* v = find(index);
    return v == nullptr || v->is_null();
}

std::string_view RecordReader::name(std::size_t index) const noexcept {
    // Out-of-range indices get "?", so a diagnostic can still be built.
    return index < names_.size() ? names_[index] : std::string_view("?");
}

Result<const JsonValue*, JsonError> RecordReader::require(std::size_t index) const {
    const JsonValue* v = find(index);
    if (v == nullptr) return fail(error("member " + in_quotes(name(index)) + " is missing"));
    return v;
}

Result<const JsonValue*, JsonError> RecordReader::member(std::size_t index) const { return require(index); }

Result<std::string, JsonError> RecordReader::text(std::size_t index) const {
    // Each typed getter first turns absence into a "missing" error, then hands the value and the
    // member's name to the matching json_* reader.
    auto v = require(index);
    if (!v) return fail(std::move(v.error()));
    return json_text(**v, name(index));
}

Result<std::int64_t, JsonError> RecordReader::integer(std::size_t index, std::int64_t min, std::int64_t max) const {
    auto v = require(index);
    if (!v) return fail(std::move(v.error()));
    return json_integer(**v, name(index), min, max);
}

Result<bool, JsonError> RecordReader::boolean(std::size_t index) const {
    auto v = require(index);
    if (!v) return fail(std::move(v.error()));
    return json_boolean(**v, name(index));
}

Result<std::vector<std::uint8_t>, JsonError> RecordReader::base64(std::size_t index) const {
    auto v = require(index);
    if (!v) return fail(std::move(v.error()));
    return json_base64(**v, name(index));
}

Result<std::string, JsonError> json_text(const JsonValue& value, std::string_view what) {
    if (!value.is_string()) return fail(error(in_quotes(what) + " must be a string, not " + type_name(value)));
    return value.get_ref<const std::string&>();
}

Result<std::int64_t, JsonError> json_integer(const JsonValue& value, std::string_view what, std::int64_t min,
                                             std::int64_t max) {
    std::int64_t n = 0;
    // The library keeps non-negative integers as unsigned, so both kinds are accepted. An unsigned
    // value above 9223372036854775807 is refused before the cast.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(error(in_quotes(what) + " does not fit a signed 64-bit integer"));
        }
        n = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
    } else {
        return fail(error(in_quotes(what) + " must be an integer, not " + type_name(value)));
    }
    // The range check runs on the converted value. With min 0 and max 10, -1 fails as "is -1,
    // outside 0 to 10".
    if (n < min || n > max) {
        return fail(error(in_quotes(what) + " is " + std::to_string(n) + ", outside " + std::to_string(min) + " to " +
                          std::to_string(max)));
    }
    return n;
}

Result<bool, JsonError> json_boolean(const JsonValue& value, std::string_view what) {
    if (!value.is_boolean()) return fail(error(in_quotes(what) + " must be true or false, not " + type_name(value)));
    return value.get<bool>();
}

Result<std::vector<std::uint8_t>, JsonError> json_base64(const JsonValue& value, std::string_view what) {
    if (!value.is_string()) return fail(error(in_quotes(what) + " must be a base64 string, not " + type_name(value)));
    auto bytes = decode_base64(value.get_ref<const std::string&>());
    if (!bytes) return fail(error(in_quotes(what) + " is not canonical padded base64"));
    return std::move(*bytes);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts the NUL that libsodium writes: 1 byte gives 5, which is four
    // characters of text plus the terminator.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.pop_back();  // the terminating NUL that libsodium writes
    return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Without an ignore set and without an end pointer, libsodium refuses white space, missing or
    // surplus padding and non-zero unused bits: exactly the canonical form.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // The buffer is only an upper bound. "QUJD" gets 6 bytes, decodes to 3, and resize keeps those
    // 3.
    bytes.resize(length);
    return bytes;
}

void put_value_str_field(JsonValue& object, std::string_view name, std::string_view text) {
    // Anything that is not an object, null included, is replaced by an empty object. operator[]
    // then replaces a member of that name in place, or appends a new one at the end.
    if (!object.is_object()) object = JsonValue::object();
    object[std::string(name)] = std::string(text);
}

void put_value_base64_field(JsonValue& object, std::string_view name, std::span<const std::uint8_t> bytes) {
    put_value_str_field(object, name, encode_base64(bytes));
}

void put_value_int_field(JsonValue& object, std::string_view name, std::int64_t value) {
    if (!object.is_object()) object = JsonValue::object();
    object[std::string(name)] = value;
}

Result<std::string, JsonError> write_json(const JsonValue& value) {
    try {
        // dump throws on a string with ill-formed UTF-8, which the catch turns into an error.
        return value.dump();
    } catch (const std::exception& e) {
        return fail(error(std::string("JSON writer failed: ") + e.what()));
    }
}

Result<std::string, JsonError> write_json_pretty(const JsonValue& value) {
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        return fail(error(std::string("JSON writer failed: ") + e.what()));
    }
}

void write_canonical_json(const JsonValue& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            std::vector<const std::pair<const std::string, JsonValue>*> members;
            // Sorting pointers leaves the tree untouched, so a const value works whatever its
            // member order. stable_sort keeps repeated keys from a Keep parse in document order.
            members.reserve(value.size());
            for (const auto& member : static_cast<const ObjectVector&>(value.get_ref<const JsonValue::object_t&>())) {
                members.push_back(&member);
            }
            // std::string compares through char_traits<char>, which orders bytes as unsigned values.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i != 0) out.push_back(',');
                append_canonical_string(members[i]->first, out);
                out.push_back(':');
                write_canonical_json(members[i]->second, out);
            }
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            // Array elements keep their order; only object keys are sorted.
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical_json(element, out);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::string:
            append_canonical_string(value.get_ref<const std::string&>(), out);
            break;
        // Integers are written by to_chars in plain decimal, with no exponent, plus sign or
        // leading zeros.
        case nlohmann::json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); break;
        case nlohmann::json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>(), out); break;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_float:
            // Never in the program's own canonical texts; the library's shortest round-trip form.
            out += value.dump();
            break;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        // Discarded and binary values, which JSON text cannot express, are written as null, the
        // same as null itself.
        case nlohmann::json::value_t::binary: out += "null"; break;
    }
}

std::string canonical_json(const JsonValue& value) {
    std::string out;
    write_canonical_json(value, out);
    return out;
}

}  // namespace brenlow
