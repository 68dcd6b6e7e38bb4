// Sign-out: the realtime channel stopped, the vault locked and forgotten, the local data wiped, the
// session ended at the backend and here.
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "worker/account.hpp"
#include "worker/handlers.hpp"
#include "core/kit_mark.hpp"
#include "core/vault.hpp"
#include "core/vault_store.hpp"

namespace asio = boost::asio;

namespace brenlow {
namespace {

// Aborts the task and waits until it has ended, so that nothing it started can run after sign-out.
asio::awaitable<void> abort_and_wait(TaskHandle task) {
    if (!task) co_return;
    task.abort();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // An aborted task ends at its next suspension point; the bound only guards against a task that
    // never reaches one.
    for (int i = 0; i < 5000 && task.running(); ++i) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

boost::asio::awaitable<void> sign_out_and_wipe(Worker& worker) {
    co_await abort_and_wait(std::exchange(worker.realtime_handle, TaskHandle{}));
    AsyncMutex::Guard sync_guard = co_await worker.sync_lock->lock();

    std::shared_ptr<VaultStore> store;
    {
        auto state = worker.shared_state->lock();
        if (state->vault) reset_vault(*state->vault);
        if (state->screen.kind == Screen::Codes) state->screen = Screen::Unlock;
        state->fresh_recovery_key.reset();
        state->vault.reset();
        store = state->store;
    }
    worker.pending_creation.reset();  // its keys wipe themselves

    if (store) {
        // The store is closed by the wipe: an edit the window handed to its writer and not yet stored is
        // refused, so nothing writes vault.json again once it is gone.
        if (!wipe_store(*store)) {
            set_message(worker, "Não foi possível apagar os dados deste computador.", false);
            co_return;
        }
    } else {
        std::error_code ignored;
        std::filesystem::remove(vault_file_path(worker), ignored);
    }
    // The mark of an unsaved kit names the account: it goes with the account's data.
    remove_kit_mark(worker.data_dir);

    {
        // Under the refresh lock no refresh is in flight and none can start until the session is gone,
        // so no refreshed session is stored (or written to session.bin) after this point.
        AsyncMutex::Guard refresh_guard = co_await worker.backend->refresh_lock().lock();
        if (std::optional<Session> session = worker.backend->session()) {
            HttpRequest request = worker.backend->build_request("POST", "/auth/v1/logout");
            request.add_query("scope", "local");
            request.headers.push_back({"Authorization", "Bearer " + session->access_token.str()});
            session.reset();
            auto ignored = co_await worker.backend->send(std::move(request));
            (void)ignored;  // the backend's answer changes nothing here
        }
        worker.backend->set_session(std::nullopt);
    }

    auto state = worker.shared_state->lock();
    state->store.reset();
    state->store_user_id.reset();
    state->account_email.reset();
    state->fresh_recovery_key.reset();
    state->resign_in = false;
    state->sync_status = SyncStatus::Synced;
    state->pending_count = 0;
    state->screen = Screen::SignIn;
}

boost::asio::awaitable<void> delete_account(Worker& worker) {
    {
        auto state = worker.shared_state->lock();
        if (state->screen.kind != Screen::Codes) {
            state->message = "Desbloqueie o Brenlow para excluir a conta.";
            state->offline = false;
            co_return;
        }
    }
    begin_busy(worker);

    Result<void, ApiError> deleted = fail(ApiError::invalid_reply());
    auto request = co_await worker.backend->authorized_request("POST", "/functions/v1/delete-account");
    if (!request) {
        deleted = fail(std::move(request.error()));
    } else if (auto reply = co_await worker.backend->send(std::move(*request)); !reply) {
        deleted = fail(std::move(reply.error()));
    } else if (reply->status < 200 || reply->status > 299) {
        deleted = fail(classify_error_response(*reply));
    } else if (auto body = parse_json(reply->body, DuplicateMembers::Keep); !body) {
        deleted = fail(ApiError::invalid_reply());
    } else if (auto flag = body->is_object() ? body->find("deleted") : body->end();
               body->is_object() && flag != body->end() && flag->is_boolean() && flag->get<bool>()) {
        deleted = {};
    } else {
        deleted = fail(ApiError::server(std::nullopt, "exclusão não confirmada"));
    }

    if (deleted) {
        co_await sign_out_and_wipe(worker);
        auto state = worker.shared_state->lock();
        post_toast(*state, "Conta excluída.");
    } else if (deleted.error().kind == ApiError::Offline) {
        set_message(worker, "Sem conexão. Sua conta não foi excluída.", true);
    } else {
        set_message(worker, "Não foi possível excluir a conta. Tente novamente.", false);
    }
    end_busy(worker);
}

}  // namespace brenlow
