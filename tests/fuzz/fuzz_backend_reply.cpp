// Fuzzes the backend's replies, the input being a reply body: the token reply (and the session made
// from it), error bodies under several statuses, the vault-key rows, and the pull and push replies of
// the sync procedures, a pulled page being merged into a small local log as a sync round does.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "fuzz_check.hpp"
#include "net/backend_client.hpp"
#include "net/sync_wire.hpp"

namespace {

using namespace brenlow;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kInt64Max - b) return kInt64Max;
    if (b < 0 && a < kInt64Min - b) return kInt64Min;
    return a + b;
}

void check_auth_reply(std::string_view body) {
    auto reply = parse_auth_reply(body);
    if (!reply) {
        FUZZ_CHECK(reply.error() == ApiError::invalid_reply());
        return;
    }
    FUZZ_CHECK(is_valid_header_value(reply->access_token.view()));
    const auto id = parse_uuid(reply->user.id);
    FUZZ_CHECK(id && format_uuid(*id) == reply->user.id);

    // Clocks from the epoch to far in the future; the reply's numbers are the backend's.
    for (const std::int64_t now : {std::int64_t{0}, std::int64_t{1'700'000'000}, std::int64_t{1} << 40}) {
        AuthReply copy{reply->access_token.clone(), reply->refresh_token.clone(), reply->expires_in, reply->expires_at,
                       reply->user};
        const Session session = session_from_reply(std::move(copy), "fallback@example.com", now);
        const std::int64_t expected = reply->expires_at ? *reply->expires_at
                                                        : saturating_add(now, reply->expires_in.value_or(3600));
        FUZZ_CHECK(session.expires_at == expected);
        // Refreshed exactly when at most 60 s are left, compared without overflow.
        const __int128 left = static_cast<__int128>(session.expires_at) - now;
        FUZZ_CHECK(token_expires_soon(session.expires_at, now) == (left <= 60));
        FUZZ_CHECK(session.access_token == reply->access_token && session.refresh_token == reply->refresh_token);
        FUZZ_CHECK(session.user_id == reply->user.id);
        const bool own_email = reply->user.email && !reply->user.email->empty();
        FUZZ_CHECK(session.email == (own_email ? *reply->user.email : std::string("fallback@example.com")));
    }
}

void check_error_body(std::string_view body) {
    static const std::set<std::string> not_authenticated = {"PGRST301", "PGRST302", "PGRST303", "42501"};
    for (const long status : {400L, 401L, 403L, 404L, 409L, 429L, 500L, 503L}) {
        HttpResponse response;
        response.status = status;
        response.body = std::string(body);
        const ApiError error = classify_error_response(response);
        if (status == 401) FUZZ_CHECK(error.kind == ApiError::NotAuthenticated);
        if (error.kind == ApiError::NotAuthenticated) {
            FUZZ_CHECK(!error.code && error.message.empty());
            continue;
        }
        FUZZ_CHECK(error.kind == ApiError::Server);
        FUZZ_CHECK(error.code && !not_authenticated.contains(*error.code));
        FUZZ_CHECK(error.message.size() <= body.size());
        FUZZ_CHECK(error.code->size() <= std::max<std::size_t>(body.size(), 20));
        const std::string debug = error.debug_text();
        FUZZ_CHECK(debug.find(error.message) != std::string::npos);
    }
}

void check_vault_keys_reply(std::string_view body) {
    const auto keys = read_vault_keys_reply(body);
    if (!keys) {
        FUZZ_CHECK(keys.error() == ApiError::invalid_reply());
        return;
    }
    const auto value = parse_json(body, DuplicateMembers::Keep);
    FUZZ_CHECK(value && value->is_array());
    FUZZ_CHECK(keys->has_value() == !value->empty());
    if (!keys->has_value()) return;
    // The first row written back as a reply of one row reads the same.
    const auto row = wrapped_vault_keys_to_json(**keys);
    if (!row) return;
    const auto again = read_vault_keys_reply("[" + *row + "]");
    FUZZ_CHECK(again && again->has_value() && **again == **keys);
}

// The page merged into a log holding one pushed row (seq = the head) and one pending row: on success
// the log keeps one row per event id and per seq, holds every pulled row with its seq and ends at the
// page's last seq; on failure it is unchanged.
void check_merge(const std::vector<PulledRow>& page) {
    if (page.empty() || page.front().seq == kInt64Min) return;
    const std::int64_t head = page.front().seq - 1;
    const Uuid pushed_id = *parse_uuid("00000000-0000-4000-8000-000000000001");
    const Uuid pending_id = *parse_uuid("00000000-0000-4000-8000-000000000002");
    Data data;
    data.head_seq = head;
    data.events.push_back(Row{pushed_id, pushed_id, {1}, head, 1});
    data.events.push_back(Row{pending_id, pending_id, {2}, std::nullopt, 2});
    VaultStore store(data);

    SyncRound round(store);
    const SyncStep first = round.start();
    FUZZ_CHECK(std::holds_alternative<SyncPull>(first) && std::get<SyncPull>(first).after_seq == head);
    const SyncStep next = round.on_pulled(page);
    const Data after = store.snapshot();

    const bool merged = std::holds_alternative<SyncPull>(next) || std::holds_alternative<SyncPush>(next) ||
                        (std::holds_alternative<SyncOutcome>(next) && std::get<SyncOutcome>(next).has_value());
    if (!merged) {
        FUZZ_CHECK(after == data);
        return;
    }
    std::set<Uuid> ids;
    std::set<std::int64_t> seqs;
    for (const Row& row : after.events) {
        FUZZ_CHECK(ids.insert(row.event_id).second);
        if (row.seq) FUZZ_CHECK(seqs.insert(*row.seq).second);
    }
    for (const PulledRow& pulled : page) {
        const auto it = std::find_if(after.events.begin(), after.events.end(),
                                     [&](const Row& row) { return row.event_id == pulled.event_id; });
        FUZZ_CHECK(it != after.events.end() && it->seq == pulled.seq);
    }
    FUZZ_CHECK(after.head_seq == page.back().seq);
    FUZZ_CHECK(parse_vault_file(serialize_vault_file(after)).value_or(Data{}) == after);
}

void check_pull_reply(const JsonValue& value) {
    const auto rows = read_pull_reply(value);
    if (!rows) {
        FUZZ_CHECK(rows.error().kind == SyncErrorKind::Other);
        FUZZ_CHECK(rows.error().text == "linha de pull malformada" || rows.error().text == "blob malformado");
        return;
    }
    FUZZ_CHECK(value.is_array() && rows->size() == value.size());

    // Written back in the server's form, the page reads the same.
    JsonValue written = JsonValue::array();
    std::vector<PendingRow> pending;
    for (const PulledRow& row : *rows) {
        JsonValue element = JsonValue::object();
        put_value_base64_field(element, "blob", row.blob);
        put_value_str_field(element, "client_id", format_uuid(row.client_id));
        put_value_str_field(element, "event_id", format_uuid(row.event_id));
        put_value_int_field(element, "seq", row.seq);
        written.push_back(std::move(element));
        pending.push_back(PendingRow{row.blob, row.event_id, row.client_id});
    }
    const auto again = read_pull_reply(written);
    FUZZ_CHECK(again && again->size() == rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const PulledRow& a = (*rows)[i];
        const PulledRow& b = (*again)[i];
        FUZZ_CHECK(a.event_id == b.event_id && a.client_id == b.client_id && a.seq == b.seq && a.blob == b.blob);
    }

    // The same rows pushed: the parameters are canonical text that carries every row unchanged.
    const std::string params = canonical_json(push_params(7, pending));
    const auto params_again = parse_json(params, DuplicateMembers::Reject);
    FUZZ_CHECK(params_again && canonical_json(*params_again) == params);
    FUZZ_CHECK((*params_again)["expected_head"] == 7);
    const JsonValue& events = (*params_again)["events"];
    FUZZ_CHECK(events.size() == pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        FUZZ_CHECK(decode_base64(events[i]["blob"].get<std::string>()) == pending[i].blob);
        FUZZ_CHECK(parse_uuid(events[i]["event_id"].get<std::string>()) == pending[i].event_id);
        FUZZ_CHECK(parse_uuid(events[i]["client_id"].get<std::string>()) == pending[i].client_id);
    }

    check_merge(*rows);
}

void check_push_reply(const JsonValue& value) {
    const auto reply = read_push_reply(value);
    if (!reply) {
        FUZZ_CHECK(reply.error().kind == SyncErrorKind::Other);
        FUZZ_CHECK(reply.error().text == "push sem head" || reply.error().text == "status de push inesperado");
        return;
    }
    JsonValue written = JsonValue::object();
    put_value_int_field(written, "head", reply->head);
    put_value_str_field(written, "status", reply->conflict ? "conflict" : "ok");
    const auto again = read_push_reply(written);
    FUZZ_CHECK(again && again->head == reply->head && again->conflict == reply->conflict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    check_auth_reply(body);
    check_error_body(body);
    check_vault_keys_reply(body);
    // The procedures' replies are read as the client reads them: strict JSON, no member named twice.
    if (const auto value = parse_json(body, DuplicateMembers::Reject)) {
        check_pull_reply(*value);
        check_push_reply(*value);
    }
    return 0;
}
