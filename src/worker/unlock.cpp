// Unlocking the vault with the master password or the recovery key.
#include <exception>
#include <optional>

#include "worker/account.hpp"
#include "worker/handlers.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

// The password path derives a key with Argon2id: on the blocking pool, never on the worker itself.
boost::asio::awaitable<Result<Key32, UnwrapError>> unwrap_vault_key(Worker& worker, const WrappedVaultKeys& keys,
                                                                    UnlockMode mode, const SecretString& text,
                                                                    const Uuid& user_id) {
    // A recovery key is unwrapped directly on the worker; only the password path, which runs
    // Argon2id, goes through the blocking pool.
    if (mode == UnlockMode::RecoveryKey) co_return unlock_with_recovery_key(text.view(), keys, user_id);
    // The result lives in the coroutine frame and is filled by the pool through the reference
    // capture, which stays valid because the frame waits at the co_await.
    std::optional<Result<Key32, UnwrapError>> result;
    try {
        co_await worker.runtime->run_blocking([&] { result.emplace(unlock_with_password(text.view(), keys, user_id)); });
    } catch (const std::exception&) {
        // An exception from the blocking pool leaves no result, which is reported as Unsupported
        // and so is neither retried nor shown as a wrong password.
        result.reset();
    }
    if (!result) co_return fail(UnwrapError::Unsupported);
    co_return std::move(*result);
}

// Unsupported has no text of its own and falls through to a message chosen by the mode.
std::string_view unwrap_message(UnwrapError error, UnlockMode mode) {
    switch (error) {
    case UnwrapError::WrongPassword:
        return "Senha mestra incorreta.";
    case UnwrapError::WrongRecoveryKey:
        return "Chave de recuperação incorreta.";
    case UnwrapError::Unsupported:
        break;
    }
    return mode == UnlockMode::RecoveryKey
               ? "Essa não é uma chave de recuperação válida."
               : "Este cofre usa um formato que esta versão do app não reconhece. Atualize o Brenlow.";
}

// Callers hold the shared state's lock; `offline` tells the window whether the failure came from
// having no connection.
void set_download_error(SharedState& state, std::string_view message, bool offline) {
    state.message = std::string(message);
    state.offline = offline;
}

}  // namespace

boost::asio::awaitable<void> unlock_vault(Worker& worker, SecretString text, UnlockMode mode) {
    std::shared_ptr<VaultStore> store;
    Uuid user_id;
    {
        auto state = worker.shared_state->lock();
        // A command that arrives after the screen has left Unlock is dropped without touching the
        // busy state.
        if (state->screen.kind != Screen::Unlock) co_return;
        if (!state->store || !state->store_user_id) co_return;
        store = state->store;
        user_id = *state->store_user_id;
    }
    // Every return after this point calls end_busy, so the busy state never stays set.
    begin_busy(worker);

    // The server is asked only when the local store holds no wrapped keys.
    std::optional<WrappedVaultKeys> keys = load_wrapped_keys(*store);
    if (!keys) {
        auto row = co_await worker.backend->fetch_vault_keys();
        if (!row) {
            auto state = worker.shared_state->lock();
            if (row.error().kind == ApiError::Offline)
                set_download_error(*state, "Sem conexão. Conecte-se para baixar seu cofre.", true);
            else
                set_download_error(*state, "Não foi possível baixar seu cofre. Tente novamente.", false);
        } else if (!*row) {
            auto state = worker.shared_state->lock();
            state->screen = Screen::CreatePassword;
        } else {
            store_wrapped_keys(*store, **row);
            keys = std::move(**row);
        }
        if (!keys) {
            end_busy(worker);
            co_return;
        }
    }

    auto unwrapped = co_await unwrap_vault_key(worker, *keys, mode, text, user_id);
    if (!unwrapped && unwrapped.error() != UnwrapError::Unsupported) {
        // The password may have been changed on another computer: one fresh look at the server's copy.
        auto row = co_await worker.backend->fetch_vault_keys();
        // The retry happens only when the server's copy differs from the one just tried; it is
        // stored before the second unwrap, so the local copy follows the server even when that
        // unwrap fails too.
        if (row && *row && **row != *keys) {
            store_wrapped_keys(*store, **row);
            unwrapped = co_await unwrap_vault_key(worker, **row, mode, text, user_id);
        }
    }
    text = SecretString();  // the typed text is no longer needed

    if (unwrapped) {
        on_vault_key(worker, std::move(*unwrapped));
    } else {
        auto state = worker.shared_state->lock();
        state->message = std::string(unwrap_message(unwrapped.error(), mode));
        // Clears an offline flag left by an earlier failed download.
        state->offline = false;
    }
    end_busy(worker);
}

}  // namespace brenlow
