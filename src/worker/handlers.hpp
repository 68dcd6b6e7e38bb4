#pragma once
// The worker's command handlers and task starters that handle_command dispatches to. Each runs on the
// brenlow-worker thread and writes its outcome to SharedState following the busy protocol.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "worker/worker.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"

namespace brenlow {

enum class UnlockMode { Password, RecoveryKey };

// Sign-in: sends the sign-in e-mail with a fresh PKCE challenge (SendCode, and ResendCode after it set
// the re-sign-in flag).
[[nodiscard]] boost::asio::awaitable<void> send_email_code(Worker& worker, std::string email);
// Sign-in: checks the typed code and verifies it, then opens the vault (VerifyCode).
[[nodiscard]] boost::asio::awaitable<void> verify_code(Worker& worker, std::string code);
// Sign-in by link: exchanges the link's code with the pending verifier, then opens the vault.
[[nodiscard]] boost::asio::awaitable<void> auth_callback(Worker& worker, std::string link);
// Opens the vault of the signed-in account (OpenVault with a session, and after a sign-in).
[[nodiscard]] boost::asio::awaitable<void> open_vault(Worker& worker, std::string email, std::string user_id);
// Creates and publishes the vault keys (CreateVault).
[[nodiscard]] boost::asio::awaitable<void> create_vault(Worker& worker, SecretString password);
// Unlocks with the master password or the recovery key.
[[nodiscard]] boost::asio::awaitable<void> unlock_vault(Worker& worker, SecretString text, UnlockMode mode);
// Replaces the recovery key (NewRecoveryKit).
[[nodiscard]] boost::asio::awaitable<void> new_recovery_kit(Worker& worker);
// Stops realtime, takes the sync lock, signs out at the backend and wipes the local data.
[[nodiscard]] boost::asio::awaitable<void> sign_out_and_wipe(Worker& worker);
// Deletes the account at the backend, then signs out and wipes (DeleteAccount).
[[nodiscard]] boost::asio::awaitable<void> delete_account(Worker& worker);
// Downloads the update if needed, then installs it (InstallUpdate).
[[nodiscard]] boost::asio::awaitable<void> install_update(Worker& worker);

// Starts a sync task after `delay` on the runtime's task threads; returns at once.
void spawn_sync(Worker& worker, std::chrono::milliseconds delay);
// Aborts the running realtime task, if any, and starts one for the user; returns at once.
void spawn_realtime(Worker& worker, const Uuid& user_id);

}  // namespace brenlow
