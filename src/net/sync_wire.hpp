#pragma once
// The wire format of the two sync procedures: the parameters of push_events and the readers of the
// pull_events and push_events replies. Pure functions over JSON values, so the readers run without a
// network (tests, fuzzing).
#include <cstdint>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

// Reads the reply of pull_events: an array of rows with event_id, client_id, seq and blob (other members
// skipped). Other "linha de pull malformada" for any other shape, Other "blob malformado" when a blob is not
// canonical padded standard base64.
[[nodiscard]] Result<std::vector<PulledRow>, SyncError> read_pull_reply(const JsonValue& reply);

// Reads the reply of push_events: Other "push sem head" unless it is an object whose head is a 64-bit
// integer; Other "status de push inesperado" unless its status is exactly "ok" or "conflict".
[[nodiscard]] Result<PushReply, SyncError> read_push_reply(const JsonValue& reply);

// The parameters of push_events: expected_head and the events (blob in base64, client_id, event_id).
[[nodiscard]] JsonValue push_params(std::int64_t expected_head, std::span<const PendingRow> events);

}  // namespace brenlow
