/*
 * Builds the shared record and writes to it: the toast under the caller's lock, and request flags
 * under a lock taken here, followed by a wake.
 */
#include "app/shared_state.hpp"

namespace brenlow {

SharedStateHandle make_shared_state(Settings settings) {
    SharedState initial;
    initial.settings = std::move(settings);
    return std::make_shared<GuardedSharedState>(std::move(initial));
}

void post_toast(SharedState& state, std::string text) {
    state.toast = Toast{std::move(text), std::chrono::steady_clock::now()};
}

void raise_request(const SharedStateHandle& handle, bool SharedState::*flag, const WakeUi& wake_ui) {
    {
        auto state = handle->lock();
        (*state).*flag = true;
    }
    // Waking only after the lock is released means the woken frame does not block on this thread's
    // lock.
    if (wake_ui) wake_ui();
}

}  // namespace brenlow
