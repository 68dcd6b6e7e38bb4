#include "worker/sync_task.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/vault.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<SecretString>> realtime_token(std::shared_ptr<BackendClient> backend) {
    auto token = co_await backend->access_token();
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
}

// Rebuilds the open vault from its log as rebuild_vault_from_log does, replaying the log without the shared
// state's lock (a large vault takes longer than a frame to replay, and the window waits for that lock) and
// taking the lock only to put the result in. An edit stored meanwhile is missing from the replay, which is
// then made again; after a few such misses the last one is made under the lock. A locked vault has no key:
// nothing is replayed until it is unlocked, and the unlock replays the whole log.
void rebuild_vault_apart(GuardedSharedState& state) {
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Vault> vault;
        std::shared_ptr<VaultStore> store;
        Uuid user_id;
        std::optional<Key32> key;
        {
            auto locked = state.lock();
            vault = locked->vault;
            if (!vault || !vault->vault_key || !vault->store) return;
            if (attempt == 2) {
                rebuild_vault_from_log(*vault);
                return;
            }
            store = vault->store;
            user_id = vault->user_id;
            key = vault->vault_key->clone();
        }
        VaultReplay replay = replay_vault_log(store->shared_snapshot(), *key, user_id);
        key->wipe();
        // A vault locked, signed out or opened anew meanwhile was emptied or built from the log itself. The
        // collections the replay replaces go with `replay`, freed after the lock.
        if (auto locked = state.lock(); locked->vault != vault || install_vault_replay(*vault, replay)) return;
    }
}

}  // namespace

SyncError sync_error_from_api(const ApiError& error) {
    switch (error.kind) {
    case ApiError::Offline:
        return SyncError{SyncErrorKind::Offline, {}};
    case ApiError::NotAuthenticated:
        return SyncError{SyncErrorKind::NotAuthenticated, {}};
    default:
        return SyncError{SyncErrorKind::Other, error.debug_text()};
    }
}

asio::awaitable<SyncOutcome> sync_round(BackendClient& backend, VaultStore& store) {
    SyncRound round(store);
    SyncStep step = round.start();
    for (;;) {
        if (const auto* pull = std::get_if<SyncPull>(&step)) {
            JsonValue params = JsonValue::object();
            put_value_int_field(params, "after_seq", pull->after_seq);
            put_value_int_field(params, "max_count", pull->max_count);
            auto reply = co_await backend.call_rpc("pull_events", std::move(params));
            if (!reply) {
                step = round.on_pulled(fail(sync_error_from_api(reply.error())));
            } else {
                step = round.on_pulled(read_pull_reply(*reply));
            }
        } else if (const auto* push = std::get_if<SyncPush>(&step)) {
            auto reply = co_await backend.call_rpc("push_events", push_params(push->expected_head, push->events));
            if (!reply) {
                step = round.on_pushed(fail(sync_error_from_api(reply.error())));
            } else {
                step = round.on_pushed(read_push_reply(*reply));
            }
        } else {
            co_return std::get<SyncOutcome>(std::move(step));
        }
    }
}

SyncStatus sync_status_after(const SyncOutcome& outcome, std::uint64_t pending) {
    if (outcome) return pending == 0 ? SyncStatus::Synced : SyncStatus::Offline;
    switch (outcome.error().kind) {
    case SyncErrorKind::Offline:
        return SyncStatus::Offline;
    case SyncErrorKind::NotAuthenticated:
        return SyncStatus::SessionExpired;
    default:
        return SyncStatus::Error;
    }
}

asio::awaitable<void> sync_task(std::chrono::nanoseconds delay, SyncLock& sync_lock, SharedStateHandle state,
                                WakeUi wake_ui, std::shared_ptr<BackendClient> backend,
                                std::shared_ptr<PushRounds> pushes) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    auto guard = co_await sync_lock.lock();
    if (pushes) pushes->round_begins();

    std::shared_ptr<VaultStore> store;
    {
        auto locked = state->lock();
        if (!locked->vault || !locked->vault->vault_key || !locked->vault->store) co_return;
        store = locked->vault->store;
        locked->sync_status = SyncStatus::Syncing;
    }
    if (wake_ui) wake_ui();

    const std::int64_t old_head = store->read([](const Data& data) { return data.head_seq; });
    const SyncOutcome outcome = co_await sync_round(*backend, *store);

    const bool head_moved = store->read([](const Data& data) { return data.head_seq; }) != old_head;
    if ((outcome && *outcome) || head_moved) rebuild_vault_apart(*state);
    {
        auto locked = state->lock();
        const std::uint64_t pending = locked->store ? locked->store->pending_count() : 0;
        locked->sync_status = sync_status_after(outcome, pending);
        locked->pending_count = pending;
    }
    if (wake_ui) wake_ui();
}

RealtimeConfig realtime_config(const std::shared_ptr<BackendClient>& backend, CommandSender sender,
                               const Uuid& user_id, std::shared_ptr<PushRounds> pushes) {
    RealtimeConfig config;
    config.base_url = backend->base_url();
    config.publishable_key = backend->publishable_key();
    config.user_id = format_uuid(user_id);
    config.access_token = [backend] { return realtime_token(backend); };
    config.sync_now = [sender = std::move(sender), pushes = std::move(pushes)] {
        if (!pushes || pushes->request()) sender.send(Command::SyncNow{});
    };
    return config;
}

TaskHandle start_sync_task(WorkerRuntime& runtime, std::chrono::nanoseconds delay, std::shared_ptr<SyncLock> sync_lock,
                           SharedStateHandle state, WakeUi wake_ui, std::shared_ptr<BackendClient> backend,
                           std::shared_ptr<PushRounds> pushes) {
    return runtime.spawn([delay, sync_lock = std::move(sync_lock), state = std::move(state),
                          wake_ui = std::move(wake_ui), backend = std::move(backend), pushes = std::move(pushes)] {
        return sync_task(delay, *sync_lock, state, wake_ui, backend, pushes);
    });
}

namespace {

// Runs a realtime channel for as long as this coroutine lives: the channel runs on its own strand and is
// aborted when the coroutine ends, which only an abort of its task handle (or the runtime's end) does.
asio::awaitable<void> hold_realtime(asio::any_io_executor executor, RealtimeConfig config) {
    struct AbortOnExit {
        std::shared_ptr<RealtimeTask> task;
        ~AbortOnExit() { task->abort(); }
    } channel{start_realtime_task(executor, std::move(config))};
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (;;) {
        idle.expires_after(std::chrono::hours(24));
        co_await idle.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void replace_realtime_task(TaskHandle& slot, WorkerRuntime& runtime, RealtimeConfig config) {
    if (slot) slot.abort();
    slot = runtime.spawn([executor = runtime.task_executor(), config = std::move(config)]() mutable {
        return hold_realtime(executor, std::move(config));
    });
}

std::optional<Uuid> enter_vault(const SharedStateHandle& state, Key32 vault_key) {
    auto locked = state->lock();
    if (!locked->store || !locked->store_user_id) {
        vault_key.wipe();
        return std::nullopt;
    }
    const Uuid user_id = *locked->store_user_id;
    auto vault = std::make_shared<Vault>(locked->store, user_id, std::move(vault_key));
    rebuild_vault_from_log(*vault);
    if (locked->vault) locked->vault->vault_key.reset();
    locked->vault = std::move(vault);
    locked->screen = Screen::Codes;
    const std::uint64_t pending = locked->store->pending_count();
    locked->sync_status = pending > 0 ? SyncStatus::Offline : SyncStatus::Synced;
    locked->pending_count = pending;
    return user_id;
}

}  // namespace brenlow
