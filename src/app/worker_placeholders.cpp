// Stand-ins for the account and update handlers until they are built: each does nothing, so its
// command changes no state (OpenVault with a restored session leaves the screen on Busy).
#include "app/worker_handlers.hpp"

namespace brenlow {

boost::asio::awaitable<void> install_update(Worker&) { co_return; }

}  // namespace brenlow
