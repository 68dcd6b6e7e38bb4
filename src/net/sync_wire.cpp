/*
 * Reads the sync service's pull and push replies and builds the parameters of a push. Each reader
 * checks the JSON shape strictly and turns any mismatch into an Other error with a fixed message,
 * so a caller never gets a partly read reply. Pull rows are checked in full before any blob is
 * decoded, and push parameters carry each blob in base64 with the UUIDs in text form.
 */
#include "net/sync_wire.hpp"

#include <limits>
#include <optional>
#include <string>

#include "core/uuid.hpp"

namespace brenlow {
namespace {

constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();

SyncError other(std::string text) {
    return SyncError{SyncErrorKind::Other, std::move(text)};
}

// Gives nothing when the member is absent or not a string; otherwise the result of parse_uuid on
// its text.
std::optional<Uuid> uuid_member(const JsonValue& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return parse_uuid(member->get_ref<const std::string&>());
}

}  // namespace

Result<std::vector<PulledRow>, SyncError> read_pull_reply(const JsonValue& reply) {
    const auto malformed = [] { return fail(other("linha de pull malformada")); };
    if (!reply.is_array()) return malformed();
    std::vector<PulledRow> rows;
    rows.reserve(reply.size());
    // Every row is checked for its shape before any blob is decoded: a bad shape anywhere wins.
    for (const JsonValue& element : reply) {
        if (!element.is_object()) return malformed();
        const auto event_id = uuid_member(element, "event_id");
        const auto client_id = uuid_member(element, "client_id");
        const auto seq = element.find("seq");
        const auto blob = element.find("blob");
        if (!event_id || !client_id || seq == element.end() || blob == element.end() || !blob->is_string()) {
            return malformed();
        }
        // seq may be any 64-bit value, negatives included; whatever json_integer refuses makes the
        // whole reply malformed.
        auto number = json_integer(*seq, "seq", int64_min, int64_max);
        if (!number) return malformed();
        rows.push_back(PulledRow{*event_id, *client_id, *number, {}});
    }
    // rows[i] belongs to reply[i]: the first loop adds exactly one row per element, in order, or
    // returns. Its checks also ensure each blob here is a string.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto bytes = decode_base64(reply[i]["blob"].get_ref<const std::string&>());
        if (!bytes) return fail(other("blob malformado"));
        rows[i].blob = std::move(*bytes);
    }
    return rows;
}

Result<PushReply, SyncError> read_push_reply(const JsonValue& reply) {
    if (!reply.is_object()) return fail(other("push sem head"));
    const auto head = reply.find("head");
    if (head == reply.end()) return fail(other("push sem head"));
    // Both accepted statuses carry the head, so a reply without a readable head fails before the
    // status is looked at.
    auto number = json_integer(*head, "head", int64_min, int64_max);
    if (!number) return fail(other("push sem head"));
    const auto status = reply.find("status");
    if (status == reply.end() || !status->is_string()) return fail(other("status de push inesperado"));
    const auto& text = status->get_ref<const std::string&>();
    // The flag is false here and true for a conflict; the head is returned either way.
    if (text == "ok") return PushReply{false, *number};
    if (text == "conflict") return PushReply{true, *number};
    return fail(other("status de push inesperado"));
}

// An empty span still yields an "events" member holding an empty array.
JsonValue push_params(std::int64_t expected_head, std::span<const PendingRow> events) {
    JsonValue list = JsonValue::array();
    for (const PendingRow& row : events) {
        JsonValue event = JsonValue::object();
        put_value_base64_field(event, "blob", row.blob);
        put_value_str_field(event, "client_id", format_uuid(row.client_id));
        put_value_str_field(event, "event_id", format_uuid(row.event_id));
        list.push_back(std::move(event));
    }
    JsonValue params = JsonValue::object();
    params["events"] = std::move(list);
    put_value_int_field(params, "expected_head", expected_head);
    return params;
}

}  // namespace brenlow
