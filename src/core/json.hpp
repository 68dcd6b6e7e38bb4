#pragma once
// JSON for the program's own records: a strict reader, the object-or-array record rule, typed member
// getters, the declaration-order and pretty writers, and the canonical sorted-key writer of event texts.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace brenlow {

// The JSON value tree used everywhere: objects keep their members in insertion (or document) order,
// so a record built member by member is written in declaration order.
using JsonValue = nlohmann::ordered_json;

// Why a JSON text or value could not be read (or, rarely, written). The text is a diagnostic for
// logs and tests; no user sees it.
struct JsonError {
    std::string message;
};

// What the reader does with an object that names a member twice.
enum class DuplicateMembers {
    Reject,  // the whole text is an error, at any depth
    Keep,    // every member is kept in document order (iteration sees all; JsonValue::find sees the first)
};

// Nesting deeper than this is an error: the program's own texts nest at most a few levels, and the
// limit keeps hostile input from exhausting the stack of later recursive walks.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses exactly one JSON text. JSON white space (space, tab, line feed, carriage return) may
// surround the value; any other character after it, a leading byte-order mark, ill-formed UTF-8 in a
// string, comments and nesting deeper than kMaxJsonDepth are errors. Numbers keep their written kind:
// "1.0" and "1e2" are floats, never integers.
[[nodiscard]] Result<JsonValue, JsonError> parse_json(std::string_view text,
                                                      DuplicateMembers duplicates = DuplicateMembers::Reject);

// Reads a record: an object whose members may come in any order, or an array of the members' values
// in declaration order. Object: members with other names are skipped whatever their value, a named
// member that appears twice is an error. Array: more elements than names, or fewer than the given
// minimum, is an error; missing trailing elements count as absent members. Whether an absent member
// is an error or takes a default is the record's decision (the getters below treat absence as an
// error; `find` returns null for it). Typically the input comes from parse_json with Keep, so the
// record itself decides about duplicates and skipped members may hold anything.
class RecordReader {
public:
    // Opens `value` as a record with the member names in declaration order. An array must hold at
    // least `min_array_elements` and at most names.size() values. Fails when `value` is neither an
    // object nor an array, or on a duplicate named member or a wrong array length.
    [[nodiscard]] static Result<RecordReader, JsonError> open(const JsonValue& value,
                                                              std::initializer_list<std::string_view> names,
                                                              std::size_t min_array_elements);
    // As above, with every member required in the array form (exactly names.size() elements).
    [[nodiscard]] static Result<RecordReader, JsonError> open(const JsonValue& value,
                                                              std::initializer_list<std::string_view> names);

    // True when the record was written as an array.
    [[nodiscard]] bool is_array() const noexcept { return is_array_; }
    // The member at `index` (declaration order), or null when absent.
    [[nodiscard]] const JsonValue* find(std::size_t index) const noexcept;
    // True when the member is absent or is JSON null.
    [[nodiscard]] bool is_absent_or_null(std::size_t index) const noexcept;
    // The member's name (for diagnostics).
    [[nodiscard]] std::string_view name(std::size_t index) const noexcept;

    // The member's value; absent: error.
    [[nodiscard]] Result<const JsonValue*, JsonError> member(std::size_t index) const;
    // A string member; absent or another JSON type: error.
    [[nodiscard]] Result<std::string, JsonError> text(std::size_t index) const;
    // An integer member within [min, max]; absent, a float (fraction or exponent form), a quoted number
    // or a value out of range: error.
    [[nodiscard]] Result<std::int64_t, JsonError> integer(
        std::size_t index, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
        std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    // A true or false member; absent or another JSON type: error.
    [[nodiscard]] Result<bool, JsonError> boolean(std::size_t index) const;
    // A string member holding canonical padded standard base64, decoded; anything else: error.
    [[nodiscard]] Result<std::vector<std::uint8_t>, JsonError> base64(std::size_t index) const;

private:
    RecordReader() = default;
    Result<const JsonValue*, JsonError> require(std::size_t index) const;

    std::vector<std::string_view> names_;
    std::vector<const JsonValue*> members_;
    bool is_array_ = false;
};

// Typed readers of a single value (used by RecordReader and by readers of free-form objects).
// `what` names the value in the diagnostic. Each fails on another JSON type.
[[nodiscard]] Result<std::string, JsonError> json_text(const JsonValue& value, std::string_view what);
// An integer (not a float, not a quoted number) within [min, max].
[[nodiscard]] Result<std::int64_t, JsonError> json_integer(const JsonValue& value, std::string_view what,
                                                           std::int64_t min, std::int64_t max);
[[nodiscard]] Result<bool, JsonError> json_boolean(const JsonValue& value, std::string_view what);
// A string holding canonical padded standard base64, decoded.
[[nodiscard]] Result<std::vector<std::uint8_t>, JsonError> json_base64(const JsonValue& value,
                                                                        std::string_view what);

// RFC 4648 base64, standard alphabet, "=" padding.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
// Reads canonical base64 only: standard alphabet, padding to a multiple of four (missing or surplus
// padding rejected), no white space, unused low bits of the last symbol zero. Nothing on any other text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Adds (or replaces) a text member of an object under construction. A value that is not an object
// is replaced by an empty object first.
void put_value_str_field(JsonValue& object, std::string_view name, std::string_view text);
// Adds (or replaces) a byte member written as standard base64 with padding.
void put_value_base64_field(JsonValue& object, std::string_view name, std::span<const std::uint8_t> bytes);
// Adds (or replaces) an integer member.
void put_value_int_field(JsonValue& object, std::string_view name, std::int64_t value);

// Compact text (no white space), members in the tree's order (declaration order for records built
// member by member). Fails only when a string holds ill-formed UTF-8.
[[nodiscard]] Result<std::string, JsonError> write_json(const JsonValue& value);
// Pretty text with two-space indentation, ", " never used: one member per line, "key": value, and no
// line feed after the closing bracket. Fails only when a string holds ill-formed UTF-8.
[[nodiscard]] Result<std::string, JsonError> write_json_pretty(const JsonValue& value);

// Appends the canonical text of `value`: no white space, object keys in ascending byte order (stable,
// whatever order the tree holds), strings escaped only as \" \\ \b \t \n \f \r and \u00xx (lower-case
// hex) for the other characters below U+0020; everything else (solidus, U+007F, non-ASCII) unchanged.
// Integers in plain decimal. Cannot fail.
void write_canonical_json(const JsonValue& value, std::string& out);
// The canonical text of `value` as a new string.
[[nodiscard]] std::string canonical_json(const JsonValue& value);

}  // namespace brenlow
