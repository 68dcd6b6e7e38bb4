// The backend client's requests on the vault_keys table.
#include "core/seal.hpp"
#include "core/timestamp.hpp"
#include "core/vault_keys.hpp"
#include "net/backend_client.hpp"

namespace brenlow {

// Asks for at most one vault_keys row through the query's limit of 1. Failures to build or send
// the request pass through unchanged, any status outside 200 to 299 is classified from the reply,
// and an empty array succeeds with no keys.
boost::asio::awaitable<Result<std::optional<WrappedVaultKeys>, ApiError>> BackendClient::fetch_vault_keys() {
    auto request = co_await authorized_request("GET", "/rest/v1/vault_keys");
    if (!request) co_return fail(std::move(request.error()));
    request->add_query("select", "wrapped_by_password,password_kdf,wrapped_by_recovery");
    request->add_query("limit", "1");
    auto reply = co_await send(std::move(*request));
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) co_return fail(classify_error_response(*reply));
    co_return read_vault_keys_reply(reply->body);
}

// Every element must parse as wrapped keys, or the whole reply fails as invalid. Only the first
// one is kept. An empty array returns an empty optional as a success, and anything other than an
// array fails.
Result<std::optional<WrappedVaultKeys>, ApiError> read_vault_keys_reply(std::string_view body) {
    auto value = parse_json(body, DuplicateMembers::Keep);
    if (!value || !value->is_array()) return fail(ApiError::invalid_reply());
    std::optional<WrappedVaultKeys> first;
    for (const auto& element : *value) {
        auto keys = wrapped_vault_keys_from_value(element);
        if (!keys) return fail(ApiError::invalid_reply());
        if (!first) first = std::move(*keys);
    }
    return first;
}

JsonValue vault_keys_row_json(const Uuid& user_id, const WrappedVaultKeys& keys, std::int64_t now) {
    JsonValue row = JsonValue::object();
    row["user_id"] = format_uuid(user_id);
    row["wrapped_by_password"] = sealed_blob_to_value(keys.wrapped_by_password);
    row["password_kdf"] = kdf_params_to_value(keys.password_kdf);
    row["wrapped_by_recovery"] = sealed_blob_to_value(keys.wrapped_by_recovery);
    // `now` is in seconds and is turned into milliseconds, with negatives clamped to 0. For
    // example, now = 5 is written as 5000 ms and now = -3 as 0.
    row["updated_at"] = format_utc_ms((now < 0 ? 0 : now) * 1000);
    return row;
}

}  // namespace brenlow
