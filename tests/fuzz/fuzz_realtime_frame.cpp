// Fuzzes the realtime channel's reading of incoming text frames, and its outgoing messages carrying a
// token the backend handed out. A frame closes the connection exactly when the strict reader refuses
// it or its members say so, and its decision does not depend on how its JSON is spelt; every outgoing
// message is canonical JSON that carries the token unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "net/realtime.hpp"

namespace {

using namespace brenlow;

const std::string* string_at(const JsonValue& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The string member `name` of the frame's "payload" object.
const std::string* in_payload(const JsonValue& frame, std::string_view name) {
    const auto payload = frame.find("payload");
    return payload == frame.end() ? nullptr : string_at(*payload, name);
}

// The decision for a frame that reads as JSON: the join's reply (ref "1") syncs when its status is
// "ok" and closes otherwise; a "push" broadcast syncs; the server's error or close closes; anything
// else, replies to other messages included, is ignored.
RealtimeAction expected_action(const JsonValue& value) {
    const std::string* event = string_at(value, "event");
    if (event == nullptr) return RealtimeAction::Ignore;
    if (*event == "phx_reply") {
        const std::string* ref = string_at(value, "ref");
        if (ref == nullptr || *ref != "1") return RealtimeAction::Ignore;
        const std::string* status = in_payload(value, "status");
        return status != nullptr && *status == "ok" ? RealtimeAction::SyncNow : RealtimeAction::Close;
    }
    if (*event == "broadcast") {
        const std::string* pushed = in_payload(value, "event");
        return pushed != nullptr && *pushed == "push" ? RealtimeAction::SyncNow : RealtimeAction::Ignore;
    }
    if (*event == "phx_error" || *event == "phx_close") return RealtimeAction::Close;
    return RealtimeAction::Ignore;
}

void check_frame(std::string_view text) {
    const RealtimeAction action = realtime_dispatch(text);
    // JSON white space around the value changes nothing.
    FUZZ_CHECK(realtime_dispatch(" \r\n" + std::string(text) + "\t ") == action);

    // A frame the strict reader refuses (not JSON, a byte-order mark, a NUL, a repeated member, text
    // after the value, nesting too deep) closes the connection.
    const auto value = parse_json(text, DuplicateMembers::Reject);
    if (!value) {
        FUZZ_CHECK(action == RealtimeAction::Close);
        return;
    }
    // One that reads is decided by its members alone, however its JSON is spelt.
    FUZZ_CHECK(action == expected_action(*value));
    FUZZ_CHECK(realtime_dispatch(canonical_json(*value)) == action);
}

// A message this program writes: canonical (members sorted at every level, no white space) and
// carrying `token` (when given) where it belongs.
void check_outgoing(const std::string& message, std::string_view event, const std::string_view* token) {
    const auto value = parse_json(message, DuplicateMembers::Reject);
    FUZZ_CHECK(value && value->is_object());
    FUZZ_CHECK(canonical_json(*value) == message);
    const std::string* name = string_at(*value, "event");
    FUZZ_CHECK(name != nullptr && *name == event);
    if (token != nullptr) {
        const auto payload = value->find("payload");
        FUZZ_CHECK(payload != value->end());
        const std::string* carried = string_at(*payload, "access_token");
        FUZZ_CHECK(carried != nullptr && *carried == *token);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_frame(text);

    // Tokens reach the channel only through the strict reader of the token reply, as JSON strings.
    const JsonValue as_string = JsonValue(std::string(text));
    if (write_json(as_string)) {
        const std::string topic = realtime_topic("00000000-0000-4000-8000-000000000001");
        check_outgoing(realtime_join_message(topic, text), "phx_join", &text);
        check_outgoing(realtime_access_token_message(topic, 18446744073709551615ull, text), "access_token", &text);
    }
    check_outgoing(realtime_heartbeat_message(size), "heartbeat", nullptr);
    return 0;
}
