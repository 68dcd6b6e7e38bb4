// The worker's task starters: a sync round, or the realtime channel, as a task on the runtime's task
// threads. The observers in WorkerHooks hear of every start; without a runtime or a backend client (some
// tests) nothing is started.
#include "worker/sync_task.hpp"
#include "worker/handlers.hpp"

namespace brenlow {

void spawn_sync(Worker& worker, std::chrono::milliseconds delay) {
    if (worker.hooks.on_spawn_sync) worker.hooks.on_spawn_sync(delay);
    if (worker.runtime == nullptr || !worker.backend) return;
    // Nobody awaits or cancels a sync task: its handle is dropped.
    (void)start_sync_task(*worker.runtime, delay, worker.sync_lock, worker.shared_state, worker.wake_ui,
                          worker.backend, worker.push_rounds);
}

void spawn_realtime(Worker& worker, const Uuid& user_id) {
    if (worker.hooks.on_spawn_realtime) worker.hooks.on_spawn_realtime(user_id);
    if (worker.runtime == nullptr || !worker.backend) return;
    replace_realtime_task(worker.realtime_handle, *worker.runtime,
                          realtime_config(worker.backend, worker.command_sender, user_id, worker.push_rounds));
}

}  // namespace brenlow
