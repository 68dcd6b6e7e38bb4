// The worker's task starters. Until the sync and realtime tasks are wired in, they only report the
// request to the observers in WorkerHooks.
#include "app/worker_handlers.hpp"

namespace brenlow {

void spawn_sync(Worker& worker, std::chrono::milliseconds delay) {
    if (worker.hooks.on_spawn_sync) worker.hooks.on_spawn_sync(delay);
}

void spawn_realtime(Worker& worker, const Uuid& user_id) {
    if (worker.hooks.on_spawn_realtime) worker.hooks.on_spawn_realtime(user_id);
}

}  // namespace brenlow
