// Stand-ins for the account and update handlers until they are built: each does nothing, so its
// command changes no state (OpenVault with a restored session leaves the screen on Busy). A handler
// that lands removes its stand-in from this file.
#include "app/worker_handlers.hpp"

namespace brenlow {

boost::asio::awaitable<void> send_email_code(Worker&, std::string) { co_return; }
boost::asio::awaitable<void> verify_code(Worker&, std::string) { co_return; }
boost::asio::awaitable<void> auth_callback(Worker&, std::string) { co_return; }
boost::asio::awaitable<void> open_vault(Worker&, std::string, std::string) { co_return; }
boost::asio::awaitable<void> create_vault(Worker&, SecretString) { co_return; }
boost::asio::awaitable<void> unlock_vault(Worker&, SecretString, UnlockMode) { co_return; }
boost::asio::awaitable<void> new_recovery_kit(Worker&) { co_return; }
boost::asio::awaitable<void> sign_out_and_wipe(Worker&) { co_return; }
boost::asio::awaitable<void> delete_account(Worker&) { co_return; }
boost::asio::awaitable<void> install_update(Worker&) { co_return; }

}  // namespace brenlow
