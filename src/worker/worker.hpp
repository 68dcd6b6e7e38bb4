#pragma once
// The background worker: its context, the loop over the command channel and its two timers, the
// dispatch of every command, and the busy protocol that the long commands follow on SharedState.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/command.hpp"
#include "app/shared_state.hpp"
#include "worker/runtime.hpp"
#include "worker/update.hpp"
#include "core/uuid.hpp"
#include "core/vault_keys.hpp"
#include "net/async_mutex.hpp"
#include "net/backend_client.hpp"
#include "net/http_client.hpp"

namespace brenlow {

struct Worker;
struct PendingCreation;
class PushRounds;

// Serialises sync rounds against each other and against sign-out.
using SyncLock = AsyncMutex;

// The periods and delays of the worker (tests shorten them).
struct WorkerTiming {
    std::chrono::milliseconds sync_period{60'000};         // the sync timer
    std::chrono::milliseconds update_period{21'600'000};   // the update timer (six hours)
    std::chrono::milliseconds sync_soon_delay{400};        // SyncSoon's delay before its round
};

// The update check run by the update timer and by CheckUpdate (manual flag). Empty: no updater.
using UpdateCheck = std::function<boost::asio::awaitable<void>(Worker&, bool manual)>;

// Picks the source the loop examines first in a round: 0 the channel, 1 the sync timer, 2 the update
// timer. Empty: a uniform choice from a fast per-thread generator.
using StartPicker = std::function<std::size_t()>;

// What tests and later parts of the program plug into the worker.
struct WorkerHooks {
    UpdateCheck check_for_update;
    StartPicker pick_start;
    // Observers of the task hooks (called by spawn_sync and spawn_realtime; see worker/handlers.hpp).
    std::function<void(std::chrono::milliseconds delay)> on_spawn_sync;
    std::function<void(const Uuid& user_id)> on_spawn_realtime;
};

// The worker's context: owned by the worker thread for the loop's whole life and handed by reference to
// every handler. Only the brenlow-worker thread touches its fields (tasks get their own handles).
struct Worker {
    SharedStateHandle shared_state;
    CommandSender command_sender;  // the worker's own sender (handed to the realtime task)
    WakeUi wake_ui;
    std::shared_ptr<BackendClient> backend;
    std::shared_ptr<HttpClient> download_client;
    std::shared_ptr<SyncLock> sync_lock = std::make_shared<SyncLock>();
    std::shared_ptr<PushRounds> push_rounds;            // joins the realtime channel's requests for rounds
    std::shared_ptr<PendingCreation> pending_creation;  // a vault creation waiting to be published
    std::optional<PendingUpdate> pending_update;        // a downloaded, verified update package
    std::shared_ptr<const UpdateConfig> update_config;  // where updates come from; empty: no updater
    TaskHandle realtime_handle;                         // the running realtime task, if any
    WorkerRuntime* runtime = nullptr;
    std::filesystem::path data_dir;  // where vault.json lives
    KdfCost vault_kdf;               // Argon2id cost of a new vault (tests lower it)
    WorkerTiming timing;
    WorkerHooks hooks;

    // Calls wake_ui when there is one.
    void wake() const {
        if (wake_ui) wake_ui();
    }
};

// Busy protocol, step 1: sets the busy flag, clears the message line and the offline flag in one locked
// section, then asks for a repaint.
void begin_busy(Worker& worker);
// Busy protocol, last step: clears the busy flag (the loop repaints after the command).
void end_busy(Worker& worker);
// Sets the message line; `offline` exactly when the failure is a missing connection.
void set_message(Worker& worker, std::string text, bool offline);

// Carries out one command to its end; every outcome is written to SharedState.
[[nodiscard]] boost::asio::awaitable<void> handle_command(Worker& worker, Command command);

// The loop: one command or timer job at a time until the channel is closed and empty. Serves the channel,
// the sync timer (a round while the screen is Codes) and the update timer (the update check while
// automatic updates are on); both timers fire once at start; the first source examined each round is
// chosen at random.
[[nodiscard]] boost::asio::awaitable<void> worker_loop(Worker& worker, CommandReceiver& receiver);

}  // namespace brenlow
