#pragma once
// Starting the background worker: the thread brenlow-worker, its runtime, the backend configuration,
// the restored session, the two HTTP clients, the backend client and the worker's context.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "worker/backend_config.hpp"
#include "app/command.hpp"
#include "app/shared_state.hpp"
#include "worker/worker.hpp"
#include "worker/runtime.hpp"
#include "core/result.hpp"
#include "core/session.hpp"
#include "net/backend_client.hpp"
#include "net/http_client.hpp"

namespace brenlow {

// The API client's settings: user agent "Brenlow-Windows/1.0.0", connect time-out 10 s, total 30 s.
[[nodiscard]] HttpClientOptions api_client_options(bool https_only);
// The download client's settings: user agent "Brenlow-Desktop/1.0.0", total time-out 120 s.
[[nodiscard]] HttpClientOptions download_client_options();

// Reads session.bin in the directory (only when it has the magic and enough bytes, and only with a
// device key that already exists). Any problem gives none and leaves the file as it is.
using SessionLoader = std::function<std::optional<Session>(const std::filesystem::path& data_dir)>;

// What the worker start reads from its surroundings; the defaults are the program's. Tests replace them.
struct WorkerStartOptions {
    EnvLookup env = process_env;
    std::function<std::filesystem::path()> data_dir;  // empty: the program's data directory
    SessionLoader load_session;                       // empty: session.bin with the device key
    SessionHook save_session;                         // empty: session.bin with the device key
    UnixClock unix_now;                               // empty: the system clock
    WorkerTiming timing;
    KdfCost vault_kdf;  // Argon2id cost of a new vault
    WorkerHooks hooks;
    WorkerRuntimeOptions runtime;
    HttpClientOptions api_client;       // user_agent empty: api_client_options(...) of the configuration
    HttpClientOptions download_client;  // user_agent empty: download_client_options()
    // The updater's configuration; empty: no update checks and InstallUpdate does nothing.
    std::shared_ptr<const UpdateConfig> update_config;
};

// What the thread that runs the worker receives.
struct WorkerArgs {
    SharedStateHandle shared_state;
    CommandSender command_sender;
    WakeUi wake_ui;
    CommandReceiver command_receiver;
    WorkerStartOptions options;
};

// The shared record between a running worker and its starter.
struct WorkerControl {
    std::mutex mutex;
    boost::asio::io_context* loop = nullptr;  // guarded by mutex; set while the loop runs
    bool stop_requested = false;              // guarded by mutex
    std::string fatal;                        // guarded by mutex; "runtime" or "cliente HTTP"
    std::atomic<bool> finished{false};
    // The backend client once it is built (tests look at its session).
    std::shared_ptr<BackendClient> backend;  // guarded by mutex
};

// The body of brenlow-worker: builds everything the worker needs, then runs the loop on this thread
// until the channel is closed and empty (or `control` asks it to stop). A runtime or HTTP client that
// cannot be built ends it with the fatal message "runtime" or "cliente HTTP" on standard error.
void backend_worker(WorkerArgs args, std::shared_ptr<WorkerControl> control = nullptr);

// The running worker thread. Destroying it stops the loop (queued commands are dropped) and joins.
class WorkerThread {
public:
    // Starts the thread brenlow-worker running backend_worker. Fails when the thread cannot start.
    [[nodiscard]] static Result<WorkerThread, std::string> start(WorkerArgs args);

    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&&) noexcept;
    ~WorkerThread();

    // Stops the loop at once and waits for the thread. Idempotent.
    void stop();
    // True once the worker has ended by itself (closed channel or fatal error) or was stopped.
    [[nodiscard]] bool finished() const { return control_ && control_->finished.load(); }
    [[nodiscard]] const std::shared_ptr<WorkerControl>& control() const { return control_; }

private:
    WorkerThread() = default;
    std::shared_ptr<WorkerControl> control_;
    std::thread thread_;
};

}  // namespace brenlow
