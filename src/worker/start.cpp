#include "worker/start.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/files.hpp"
#include "core/session_file.hpp"
#include "worker/sync_task.hpp"

namespace asio = boost::asio;

namespace brenlow {
namespace {

void report_fatal(const std::shared_ptr<WorkerControl>& control, const char* message) {
    std::fprintf(stderr, "brenlow-worker: %s\n", message);
    std::lock_guard lock(control->mutex);
    control->fatal = message;
}

}  // namespace

HttpClientOptions api_client_options(bool https_only) {
    return HttpClientOptions{.user_agent = "Brenlow-Windows/1.0.0",
                             .connect_timeout = std::chrono::seconds(10),
                             .total_timeout = std::chrono::seconds(30),
                             .https_only = https_only,
                             .thread_name = "brenlow-http"};
}

HttpClientOptions download_client_options() {
    return HttpClientOptions{.user_agent = "Brenlow-Desktop/1.0.0",
                             .connect_timeout = std::chrono::milliseconds(0),
                             .total_timeout = std::chrono::seconds(120),
                             .https_only = false,
                             .thread_name = "brenlow-dl"};
}

// How the worker maps onto Boost.Asio:
// - this thread (brenlow-worker) runs the loop's own io_context: worker_loop and every command handler,
//   one command at a time, with the loop's two timers;
// - a second io_context run by two threads (brenlow-task-N) carries the spawned tasks (sync rounds, the
//   realtime task), each on a strand of its own and abortable through its TaskHandle;
// - a pool of threads (brenlow-block-N) runs blocking jobs such as Argon2id;
// - HTTP goes through libcurl multi handles on threads of their own (brenlow-http, brenlow-dl);
//   a request completes onto the executor of the coroutine that awaits it, so no runtime thread
//   blocks for the length of a request;
// - SyncLock and RefreshLock are asynchronous mutexes that hand over ownership across executors.
void backend_worker(WorkerArgs args, std::shared_ptr<WorkerControl> control) {
    if (!control) control = std::make_shared<WorkerControl>();
    name_current_thread("brenlow-worker");
    struct MarkFinished {
        WorkerControl& control;
        ~MarkFinished() { control.finished = true; }
    } mark_finished{*control};
    auto& options = args.options;

    std::unique_ptr<WorkerRuntime> runtime;
    try {
        runtime = std::make_unique<WorkerRuntime>(options.runtime);
    } catch (const std::exception&) {
        report_fatal(control, "runtime");
        return;
    }

    BackendConfig config = read_backend_config(options.env);

    std::filesystem::path dir = options.data_dir ? options.data_dir() : data_dir();
    std::optional<Session> session = options.load_session ? options.load_session(dir) : load_session_from(dir);

    HttpClientOptions api = options.api_client.user_agent.empty() ? api_client_options(config.https_only)
                                                                  : options.api_client;
    api.https_only = config.https_only;
    auto api_client = HttpClient::create(std::move(api));
    if (!api_client) {
        report_fatal(control, "cliente HTTP");
        return;
    }
    SessionHook hook = options.save_session ? std::move(options.save_session)
                                            : SessionHook([dir](const Session* s) { save_session_in(dir, s); });
    auto backend = std::make_shared<BackendClient>(BackendClientOptions{std::move(config.base_url),
                                                                        std::move(config.publishable_key),
                                                                        std::move(*api_client), std::move(hook),
                                                                        std::move(session), options.unix_now});
    auto download = HttpClient::create(options.download_client.user_agent.empty() ? download_client_options()
                                                                                  : options.download_client);
    if (!download) {
        report_fatal(control, "cliente HTTP");
        return;
    }

    Worker worker;
    worker.shared_state = std::move(args.shared_state);
    worker.command_sender = std::move(args.command_sender);
    worker.wake_ui = std::move(args.wake_ui);
    worker.backend = backend;
    worker.push_rounds = std::make_shared<PushRounds>();
    worker.download_client = std::move(*download);
    worker.runtime = runtime.get();
    worker.data_dir = dir;
    worker.vault_kdf = options.vault_kdf;
    worker.timing = options.timing;
    worker.hooks = std::move(options.hooks);
    worker.update_config = options.update_config;
    if (!worker.hooks.check_for_update && worker.update_config) {
        worker.hooks.check_for_update = [](Worker& w, bool manual) {
            return check_for_update(update_context_of(w), manual);
        };
    }
    CommandReceiver receiver = std::move(args.command_receiver);

    {
        std::lock_guard lock(control->mutex);
        control->backend = backend;
        if (control->stop_requested) return;
        control->loop = &runtime->loop();
    }
    asio::co_spawn(runtime->loop(), worker_loop(worker, receiver), asio::detached);
    try {
        runtime->loop().run();
    } catch (const std::exception&) {
        // Nothing a command does ends the loop; this is only reached when the loop itself fails.
    }
    {
        std::lock_guard lock(control->mutex);
        control->loop = nullptr;
    }
    // Stop every runtime thread first, then end the transports (their pending requests complete into
    // the stopped contexts), then destroy the contexts with every pending handler while the Worker that
    // those handlers may refer to is still alive.
    runtime->stop();
    backend.reset();
    worker.backend->http().shutdown();
    worker.download_client->shutdown();
    runtime.reset();
}

Result<WorkerThread, std::string> WorkerThread::start(WorkerArgs args) {
    WorkerThread thread;
    thread.control_ = std::make_shared<WorkerControl>();
    try {
        thread.thread_ = std::thread([args = std::move(args), control = thread.control_]() mutable {
            backend_worker(std::move(args), control);
        });
    } catch (const std::system_error& error) {
        return fail(std::string(error.what()));
    }
    return thread;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        stop();
        control_ = std::move(other.control_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::stop() {
    if (control_) {
        std::lock_guard lock(control_->mutex);
        control_->stop_requested = true;
        if (control_->loop) control_->loop->stop();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace brenlow
