#pragma once
// The worker's asynchronous runtime on Boost.Asio: the loop's own context (run by brenlow-worker
// itself), a context run by two task threads for the spawned tasks (sync rounds, realtime), and a pool
// of threads for blocking jobs (key derivation).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace brenlow {

// Names the calling thread, cut to the 15 bytes Linux keeps.
void name_current_thread(const std::string& name);

// The handle of a spawned task: `abort` cancels it wherever it waits (the wait throws operation_aborted
// inside the task, which then ends). Copies refer to the same task; dropping the handle does not abort.
class TaskHandle {
public:
    TaskHandle() = default;
    // Requests the task's end; does nothing for an empty handle or a task that has ended. Any thread.
    void abort() const;
    // True until the task's coroutine has returned (normally, by an exception or by abort).
    [[nodiscard]] bool running() const;
    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class WorkerRuntime;
    struct State;
    std::shared_ptr<State> state_;
};

struct WorkerRuntimeOptions {
    std::size_t task_threads = 2;
    std::size_t blocking_threads = 2;
};

class WorkerRuntime {
public:
    // Starts the task and blocking threads. Throws std::system_error when a thread cannot start.
    explicit WorkerRuntime(WorkerRuntimeOptions options = {});
    // Stops and joins every thread; pending handlers are destroyed with the contexts.
    ~WorkerRuntime();
    WorkerRuntime(const WorkerRuntime&) = delete;
    WorkerRuntime& operator=(const WorkerRuntime&) = delete;

    // The loop's context: run by the thread that owns the runtime (brenlow-worker).
    [[nodiscard]] boost::asio::io_context& loop() noexcept { return loop_; }
    [[nodiscard]] boost::asio::any_io_executor loop_executor() { return loop_.get_executor(); }
    // The context of spawned tasks (two threads).
    [[nodiscard]] boost::asio::any_io_executor task_executor() { return tasks_.get_executor(); }

    // Spawns a task on a strand of its own on the task threads (so tasks run in parallel, each one
    // step at a time) and returns its abort handle. An exception that ends the task is dropped.
    TaskHandle spawn(std::function<boost::asio::awaitable<void>()> task);

    // Runs a blocking job on the pool and resumes the caller on its own executor when it is done.
    // An exception thrown by the job is rethrown in the caller.
    [[nodiscard]] boost::asio::awaitable<void> run_blocking(std::function<void()> job);

    // Stops the task and blocking contexts and joins their threads (the loop context stops too).
    // Idempotent; the destructor calls it.
    void stop();

private:
    boost::asio::io_context loop_;
    boost::asio::io_context tasks_;
    boost::asio::io_context blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace brenlow
