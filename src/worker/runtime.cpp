/*
 * Runs three io_contexts: a loop context that the owner runs itself, and task and blocking
 * contexts run by named threads that the constructor starts and stop() joins. spawn places each
 * coroutine on a fresh strand of the task context and shares a State with its TaskHandle, which
 * reads whether the task still runs and posts a terminal cancellation onto that strand.
 * run_blocking posts a job to the blocking threads and resumes the awaiting coroutine on its own
 * executor, carrying back any exception.
 */
#include "worker/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <latch>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace brenlow {

void name_current_thread(const std::string& name) {
    // The name is cut before the call so a long name is shortened rather than refused:
    // "brenlow-block-10" (16 bytes) becomes "brenlow-block-1".
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

struct TaskHandle::State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    bool finished = false;             // touched only on the strand
    // Atomic because running() reads it from any thread while the completion handler writes it on
    // the strand.
    std::atomic<bool> running{true};
};

void TaskHandle::abort() const {
    if (!state_) return;
    // The signal belongs to the task's strand: emitting there cannot race the task's own steps, and
    // a task that has already finished is left alone.
    asio::post(state_->strand, [state = state_] {
        if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::running() const { return state_ && state_->running.load(); }

WorkerRuntime::WorkerRuntime(WorkerRuntimeOptions options)
    : loop_(1), tasks_(static_cast<int>(options.task_threads)), blocking_(static_cast<int>(options.blocking_threads)) {
    // Each thread names itself before the runtime is handed out, so no thread is ever seen under its
    // parent's name once the constructor has returned.
    std::latch named(static_cast<std::ptrdiff_t>(options.task_threads + options.blocking_threads));
    auto start = [this, &named](asio::io_context& context, std::string name) {
        threads_.emplace_back([&context, &named, name = std::move(name)] {
            name_current_thread(name);
            // Without the guard, run() would return at once on a context with no work yet and the
            // thread would end; only stop() ends these threads.
            auto guard = asio::make_work_guard(context);
            named.count_down();
            context.run();
        });
    };
    try {
        for (std::size_t i = 0; i < options.task_threads; ++i) start(tasks_, "brenlow-task-" + std::to_string(i));
        for (std::size_t i = 0; i < options.blocking_threads; ++i)
            start(blocking_, "brenlow-block-" + std::to_string(i));
    } catch (...) {
        // A failed thread start leaves earlier threads running; joining them here keeps the vector
        // of joinable threads from terminating the program when the half-built object is
        // destroyed.
        stop();
        throw;
    }
    named.wait();
}

WorkerRuntime::~WorkerRuntime() { stop(); }

void WorkerRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    loop_.stop();
    tasks_.stop();
    blocking_.stop();
    // The stopped contexts make run() return despite the work guards, so each join completes.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

TaskHandle WorkerRuntime::spawn(std::function<asio::awaitable<void>()> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(tasks_));
    auto state = handle.state_;
    // The slot of this task's signal is bound to the completion handler, so abort's emit reaches
    // whatever the coroutine awaits; the exception_ptr is ignored.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       state->finished = true;
                       state->running = false;
                   }));
    return handle;
}

asio::awaitable<void> WorkerRuntime::run_blocking(std::function<void()> job) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto error = std::make_shared<std::exception_ptr>();
    auto initiation = [this, executor, error](asio::any_completion_handler<void()> handler,
                                              std::function<void()> work_item) {
        // Tracked work on the caller's executor keeps its context from running out of work, and
        // its run() from returning, while the job is on the pool.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        asio::post(blocking_, [work_item = std::move(work_item), error, handler = std::move(handler), work]() mutable {
            try {
                work_item();
            } catch (...) {
                *error = std::current_exception();
            }
            // The job's exception is caught above rather than escaping into the pool thread's
            // run(); the handler is posted back so the coroutine resumes on its own executor.
            asio::post(work, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable,
                                                                         std::move(job));
    if (*error) std::rethrow_exception(*error);
}

}  // namespace brenlow
