#pragma once
// The worker's side of synchronisation: the sync round through the backend client, the task that runs one
// round under the sync lock and publishes its outcome as the status chip's state, and the realtime channel's
// inputs taken from the backend client and the command channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/command.hpp"
#include "app/shared_state.hpp"
#include "worker/worker.hpp"
#include "worker/runtime.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "net/async_mutex.hpp"
#include "net/backend_client.hpp"
#include "net/realtime.hpp"
#include "net/sync_wire.hpp"

namespace brenlow {

// Joins the realtime channel's requests for a round: while a requested round has not yet begun, further
// pushes ask for nothing more, since that round's pull will see them. A round begins when it takes the
// sync lock; pushes after that ask for one more. Pushes arriving while a round is pending or running
// therefore cause at most one more round. Any thread.
class PushRounds {
public:
    // True when a round should be asked for: none is waiting to begin.
    [[nodiscard]] bool request() noexcept { return !waiting_.exchange(true); }
    // A round took the sync lock: what arrives from now on needs another one.
    void round_begins() noexcept { waiting_.store(false); }

private:
    std::atomic<bool> waiting_{false};
};

// Offline and NotAuthenticated carry over; every other backend failure is Other with its debug text.
[[nodiscard]] SyncError sync_error_from_api(const ApiError& error);

// One sync round through the backend client's pull_events and push_events (see SyncRound).
[[nodiscard]] boost::asio::awaitable<SyncOutcome> sync_round(BackendClient& backend, VaultStore& store);

// The status after a round: Synced, or Offline while rows are still pending; Offline, SessionExpired for
// NotAuthenticated, Error for every other failure.
[[nodiscard]] SyncStatus sync_status_after(const SyncOutcome& outcome, std::uint64_t pending);

// One sync task: waits `delay` (none when zero), takes the sync lock for the whole round (and tells
// `pushes`, when given, that a round begins), and does nothing more while no unlocked vault is open.
// Otherwise shows Syncing, runs the round, rebuilds the accounts when the round brought rows or moved the
// head, and stores the status with the pending count; wakes the window after each change of the status.
boost::asio::awaitable<void> sync_task(std::chrono::nanoseconds delay, SyncLock& sync_lock, SharedStateHandle state,
                                       WakeUi wake_ui, std::shared_ptr<BackendClient> backend,
                                       std::shared_ptr<PushRounds> pushes = nullptr);

// The inputs of a realtime task for a user: the client's URL, key and access token, and SyncNow sent
// through the command sender (with `pushes`, only when it asks for a round).
[[nodiscard]] RealtimeConfig realtime_config(const std::shared_ptr<BackendClient>& backend, CommandSender sender,
                                             const Uuid& user_id, std::shared_ptr<PushRounds> pushes = nullptr);

// Starts one sync task (see sync_task) as a task of its own on the runtime and returns at once. Nobody
// awaits or cancels a sync task; it keeps the lock alive while it runs.
TaskHandle start_sync_task(WorkerRuntime& runtime, std::chrono::nanoseconds delay, std::shared_ptr<SyncLock> sync_lock,
                           SharedStateHandle state, WakeUi wake_ui, std::shared_ptr<BackendClient> backend,
                           std::shared_ptr<PushRounds> pushes = nullptr);

// Replaces the realtime task kept in `slot`: aborts the one there (if any), then starts a task for
// `config` on the runtime and keeps its handle. The channel stops when its handle is aborted.
void replace_realtime_task(TaskHandle& slot, WorkerRuntime& runtime, RealtimeConfig config);

// Enters the unlocked vault with its key, all under the shared state's lock: a new vault over the opened
// store, replayed from the log, replaces the previous one (whose key is wiped); the screen becomes Codes and
// the status Offline with the pending count, or Synced when nothing is pending. Returns the user id whose
// realtime channel and first sync round the caller starts. Without an opened store or user id nothing
// happens, the key is wiped and the result is none.
[[nodiscard]] std::optional<Uuid> enter_vault(const SharedStateHandle& state, Key32 vault_key);

}  // namespace brenlow
