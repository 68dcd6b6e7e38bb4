// Opening the signed-in account's vault, creating it, and renewing its recovery kit.
#include <optional>
#include <utility>

#include "worker/sync_task.hpp"
#include "worker/account.hpp"
#include "worker/handlers.hpp"
#include "core/import/unicode.hpp"
#include "core/json.hpp"
#include "core/kit_mark.hpp"
#include "core/seal.hpp"
#include "core/vault.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

// Set with end_at_sign_in, so the offline flag is cleared: open_vault uses it when the user id
// does not parse, when the vault file cannot be opened, and when recording the owner fails.
constexpr std::string_view kCannotOpen = "Não foi possível abrir o cofre neste computador.";
// Used by create_vault when key derivation fails or throws, and when publishing fails for any
// reason other than a missing connection. It is always set with the offline flag off.
constexpr std::string_view kCannotCreate = "Não foi possível criar o cofre. Tente novamente.";
// Used when the command does not start on the Codes screen with a key in memory, when no keys row
// is found on the server or on disk, and when the update is rejected.
constexpr std::string_view kCannotRenew = "Não foi possível gerar um novo kit agora.";
// Shown when the first fetch is offline, before anything is sent. It is also shown when the update
// went out offline but the row, read again, did not hold the new keys, so the kit really is
// unchanged.
constexpr std::string_view kRenewOffline = "Sem conexão. O kit não foi alterado.";
// The update may have reached the server although its answer did not come back, and reading the row again
// failed too: the kit saved before may no longer open the vault, and the new one was never shown.
constexpr std::string_view kRenewUnconfirmed = "Não foi possível confirmar se o kit foi alterado. Gere um novo kit.";
// Chosen over kRenewUnconfirmed when the second read failed for lack of a connection; the offline
// flag is set with it.
constexpr std::string_view kRenewUnconfirmedOffline =
    "Sem conexão. Não foi possível confirmar se o kit foi alterado. Gere um novo kit.";

// Any 2xx status counts: 200, 201 and 204 pass, while 199 and 300 do not.
bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

// Screen, message and offline flag change in one locked section, so the screens never see the
// sign-in screen with a stale message.
void end_at_sign_in(Worker& worker, std::string_view message) {
    auto state = worker.shared_state->lock();
    state->screen = Screen::SignIn;
    state->message = std::string(message);
    state->offline = false;
}

// Hands a new recovery key to the kit screen, replacing one still waiting. The kit's mark goes to the data
// directory first: the key lives only in memory, and a quit before its kit is saved must not go unsaid.
void offer_recovery_key(Worker& worker, const Uuid& user_id, Key32 key) {
    (void)write_kit_mark(worker.data_dir, user_id);  // without it a reminder can only come in this run
    // The lock is taken only after the mark file is written, and the mark's result is ignored. A
    // failed write therefore still shows the key.
    auto state = worker.shared_state->lock();
    state->fresh_recovery_key = std::move(key);
}

// The vault_keys row body: the row's JSON with its members in ascending order.
void set_row_body(Worker& worker, HttpRequest& request, const Uuid& user_id, const WrappedVaultKeys& keys) {
    // The row carries the backend's current time, so two bodies built from the same keys can
    // differ. Publishing and updating both build their body here.
    request.set_json_body(canonical_json(vault_keys_row_json(user_id, keys, worker.backend->now())));
}

// Publishes a new vault's keys: the row the server holds afterwards (these keys when the insert went
// through, the existing row when one was there already), or the failure.
boost::asio::awaitable<Result<WrappedVaultKeys, ApiError>> publish_vault_keys(Worker& worker, const Uuid& user_id,
                                                                              const WrappedVaultKeys& keys) {
    // An authorization failure is returned as it is, and nothing is sent.
    auto request = co_await worker.backend->authorized_request("POST", "/rest/v1/vault_keys");
    if (!request) co_return fail(std::move(request.error()));
    // The reply body is never read, so a 2xx alone proves the server holds exactly these keys.
    request->set_header("Prefer", "return=minimal");
    set_row_body(worker, *request, user_id, keys);
    auto reply = co_await worker.backend->send(std::move(*request));
    if (!reply) co_return fail(std::move(reply.error()));
    // The caller's own keys are returned. create_vault compares them with what it sent to tell
    // whether this attempt made the vault.
    if (is_success(reply->status)) co_return keys;
    ApiError error = classify_error_response(*reply);
    // Only a server error with code 23505 is read as "a row already exists". Example: a retry
    // after the answer to an earlier POST was lost gets 23505, and then reads back that attempt's
    // keys.
    if (error.kind != ApiError::Server || error.code != "23505") co_return fail(std::move(error));
    // On the conflict the existing row is downloaded and returned, so the caller can compare it
    // with its own keys.
    auto row = co_await worker.backend->fetch_vault_keys();
    if (!row) co_return fail(std::move(row.error()));
    // The read worked but found no row. This is reported as a server error, not as offline, so
    // create_vault shows kCannotCreate.
    if (!*row) co_return fail(ApiError::server("23505", "linha sumiu depois do conflito"));
    co_return std::move(**row);
}

// Replaces the row's keys: success when the server answered with a non-empty array of updated rows.
boost::asio::awaitable<Result<void, ApiError>> update_vault_keys(Worker& worker, const Uuid& user_id,
                                                                 const WrappedVaultKeys& keys) {
    // The user_id filter below limits the PATCH to this account's row.
    auto request = co_await worker.backend->authorized_request("PATCH", "/rest/v1/vault_keys");
    if (!request) co_return fail(std::move(request.error()));
    request->add_query("user_id", "eq." + format_uuid(user_id));
    // The server is asked to echo the updated rows. That echo is the only sign that the filter
    // matched a row.
    request->set_header("Prefer", "return=representation");
    set_row_body(worker, *request, user_id, keys);
    auto reply = co_await worker.backend->send(std::move(*request));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!is_success(reply->status)) co_return fail(classify_error_response(*reply));
    // Only the shape of the answer is checked (an array, empty or not); the returned row's
    // contents are not compared.
    auto value = parse_json(reply->body, DuplicateMembers::Keep);
    // An unreadable answer becomes invalid_reply. new_recovery_kit treats that like offline,
    // because the update may still have been applied.
    if (!value || !value->is_array()) co_return fail(ApiError::invalid_reply());
    // An empty array means no row matched. This is reported as an error with no code, so the
    // caller does not read the row again.
    if (value->empty()) co_return fail(ApiError::server(std::nullopt, "notFound"));
    co_return Result<void, ApiError>{};
}

}  // namespace

// open_vault opens this file only when no store for the same user is already cached.
std::filesystem::path vault_file_path(const Worker& worker) { return worker.data_dir / "vault.json"; }

// When enter_vault yields no user id, no realtime task and no sync round are started.
void on_vault_key(Worker& worker, Key32 vault_key) {
    std::optional<Uuid> user_id = enter_vault(worker.shared_state, std::move(vault_key));
    if (!user_id) return;
    spawn_realtime(worker, *user_id);
    spawn_sync(worker, std::chrono::milliseconds(0));
}

// The account's vault is opened in five steps. The user id is parsed. Another account's cached
// vault and store are dropped. The store is reused or opened, and its owner is checked or
// recorded. Last, a screen is chosen: Codes when the key is already in memory, Unlock when keys
// are stored on disk, and otherwise the keys row is downloaded.
boost::asio::awaitable<void> open_vault(Worker& worker, std::string email, std::string user_id_text) {
    const std::optional<Uuid> user_id = parse_uuid(user_id_text);
    if (!user_id) {
        end_at_sign_in(worker, kCannotOpen);
        co_return;
    }

    std::shared_ptr<VaultStore> store;
    {
        auto state = worker.shared_state->lock();
        // Another account's vault is locked and forgotten before anything else.
        if (state->store_user_id && *state->store_user_id != *user_id) {
            if (state->vault) {
                reset_vault(*state->vault);
                state->vault.reset();
            }
            // The store and its user id are cleared together, so a store is never cached without
            // the id it belongs to.
            state->store.reset();
            state->store_user_id.reset();
        }
        // Comparing the optional id with the parsed Uuid is false when the optional is empty, so
        // an unowned cache is never reused.
        if (state->store && state->store_user_id == user_id) store = state->store;
    }

    // A freshly opened store is not put in the shared state until its owner has been checked.
    if (!store) {
        auto opened = VaultStore::open(vault_file_path(worker));
        if (!opened) {
            end_at_sign_in(worker, kCannotOpen);
            co_return;
        }
        store = std::move(*opened);
    }

    enum class Owner { Same, Other, Unclaimed } owner = store->read([&](const Data& data) {
        if (!data.owner_user_id) return Owner::Unclaimed;
        return *data.owner_user_id == *user_id ? Owner::Same : Owner::Other;
    });
    // The file belongs to another account: the store is dropped unpublished and the user stays at
    // sign-in.
    if (owner == Owner::Other) {
        end_at_sign_in(worker, "Este computador já tem um cofre de outra conta. Saia dela primeiro.");
        co_return;
    }
    // First use of the file: this user is written as its owner before any keys are stored.
    if (owner == Owner::Unclaimed) {
        auto claimed = update_store(*store, [&](Data& data) { data.owner_user_id = *user_id; });
        if (!claimed) {
            end_at_sign_in(worker, kCannotOpen);
            co_return;
        }
    }

    // The store is read before the shared state is locked, so file access never happens under that
    // lock.
    const bool keys_stored = load_wrapped_keys(*store).has_value();
    enum class Next { Codes, Unlock, Download } next = Next::Download;
    {
        auto state = worker.shared_state->lock();
        state->store = store;
        state->store_user_id = *user_id;
        state->account_email = email;
        // resign_in, which resend_code sets, is cleared once the vault opens.
        state->resign_in = false;
        // The key is already in memory for this user, so the codes appear without a password.
        // Realtime and sync are started after the lock is released.
        if (state->vault && state->vault->vault_key && state->vault->user_id == *user_id) {
            state->screen = Screen::Codes;
            next = Next::Codes;
        } else if (keys_stored) {
            state->screen = Screen::Unlock;
            next = Next::Unlock;
        }
    }
    if (next == Next::Codes) {
        spawn_realtime(worker, *user_id);
        spawn_sync(worker, std::chrono::milliseconds(0));
    }
    // Only the Download case goes to the network.
    if (next != Next::Download) co_return;

    auto row = co_await worker.backend->fetch_vault_keys();
    if (row && *row) store_wrapped_keys(*store, **row);
    auto state = worker.shared_state->lock();
    if (row) {
        // A present row is saved locally and leads to Unlock; no row on the server means a new
        // vault, so the CreatePassword screen follows.
        state->screen = *row ? Screen::Unlock : Screen::CreatePassword;
    } else if (row.error().kind == ApiError::Offline) {
        state->screen = Screen::Unlock;
        state->message = "Sem conexão. Conecte-se para baixar seu cofre.";
        state->offline = true;
    } else {
        state->screen = Screen::Unlock;
        state->message = "Não foi possível baixar seu cofre. Tente novamente.";
        state->offline = false;
    }
}

// The CreatePassword screen's password becomes a new vault whose keys are published. When
// publishing fails, a retry with the same password reuses the keys already made. When the server
// already holds a different row, the screen moves to Unlock.
boost::asio::awaitable<void> create_vault(Worker& worker, SecretString password) {
    Uuid user_id;
    std::shared_ptr<VaultStore> store;
    {
        auto state = worker.shared_state->lock();
        if (!state->store_user_id) co_return;
        user_id = *state->store_user_id;
    }
    {
        auto state = worker.shared_state->lock();
        // A command that arrives after the screen has changed does nothing.
        if (state->screen.kind != Screen::CreatePassword) co_return;
    }
    // A password that is too short gets a message without the busy flag being set.
    if (count_characters(password.view()) < 10) {
        set_message(worker, "A senha mestra precisa ter pelo menos 10 caracteres.", false);
        co_return;
    }
    begin_busy(worker);

    std::shared_ptr<PendingCreation>& pending = worker.pending_creation;
    bool earlier_attempt = false;
    // Keys are derived again only when there is no pending creation, or it belongs to another
    // user, or it used another password.
    if (!pending || pending->user_id != user_id || pending->password != password) {
        // This is set when the same user tried before with another password. If the server then
        // holds a different row, the message asks for the first attempt's password.
        earlier_attempt = pending && pending->user_id == user_id;
        pending.reset();  // its secrets wipe themselves
        std::optional<Result<NewVaultKeys, CryptoError>> made;
        // Derivation runs through run_blocking. A throw there counts as a failed result.
        try {
            co_await worker.runtime->run_blocking(
                [&] { made.emplace(create_vault_keys(password.view(), user_id, worker.vault_kdf)); });
        } catch (const std::exception&) {
            made.reset();
        }
        if (!made || !*made) {
            set_message(worker, std::string(kCannotCreate), false);
            end_busy(worker);
            co_return;
        }
        pending = std::make_shared<PendingCreation>(PendingCreation{
            std::move(password), user_id, std::move((*made)->vault_key), std::move((*made)->recovery_key),
            std::move((*made)->wrapped)});
    }
    // The handler's own copies: the pending creation may be dropped before they are used.
    Key32 vault_key = pending->vault_key.clone();
    Key32 recovery_secret = pending->recovery_secret.clone();
    const WrappedVaultKeys keys = pending->keys;

    // Example: password A was published but its answer was lost, and a retry uses B. B's keys are
    // derived, the POST gets 23505, and the row holds A's keys, so the first-attempt message
    // follows.
    auto server_row = co_await publish_vault_keys(worker, user_id, keys);
    if (!server_row) {
        // The pending creation stays: a retry with the same password sends the same keys.
        if (server_row.error().kind == ApiError::Offline) set_message(worker, "Sem conexão. Verifique sua internet.", true);
        else set_message(worker, std::string(kCannotCreate), false);
        end_busy(worker);
        co_return;
    }

    // The server row is known here, so the next create starts from new keys.
    pending.reset();
    {
        auto state = worker.shared_state->lock();
        // The store is read again because it may have changed during the awaits. Without a store
        // the keys are not saved locally.
        store = state->store;
    }
    if (store) store_wrapped_keys(*store, *server_row);

    // The server holds this attempt's keys, so this device made the vault: it is entered, and its
    // recovery key is offered.
    if (*server_row == keys) {
        on_vault_key(worker, std::move(vault_key));
        offer_recovery_key(worker, user_id, std::move(recovery_secret));
    } else {
        auto state = worker.shared_state->lock();
        state->screen = Screen::Unlock;
        state->message = earlier_attempt
                             ? "Este cofre já foi criado. Digite a senha mestra usada na primeira tentativa."
                             : "Este cofre já foi criado em outro dispositivo. Digite a senha mestra dele.";
        state->offline = false;
    }
    end_busy(worker);
}

// A new recovery secret is made and the vault key is wrapped under it, replacing only
// wrapped_by_recovery in the account's row. The update is confirmed by its answer or, when that
// was lost, by reading the row again. Only then is the secret saved locally and offered.
boost::asio::awaitable<void> new_recovery_kit(Worker& worker) {
    std::optional<Key32> vault_key;
    std::optional<Uuid> user_id;
    std::shared_ptr<VaultStore> store;
    bool codes = false;
    {
        auto state = worker.shared_state->lock();
        // The key is cloned under the lock, because the vault may be locked while this command
        // awaits.
        if (state->vault && state->vault->vault_key) vault_key = state->vault->vault_key->clone();
        codes = state->screen.kind == Screen::Codes;
        user_id = state->store_user_id;
        store = state->store;
    }
    // This check fails before begin_busy, so the busy flag is never set for it.
    if (!codes || !vault_key || !user_id || !store) {
        set_message(worker, std::string(kCannotRenew), false);
        co_return;
    }
    begin_busy(worker);

    std::optional<WrappedVaultKeys> current;
    auto fetched = co_await worker.backend->fetch_vault_keys();
    if (fetched && *fetched) {
        store_wrapped_keys(*store, **fetched);
        current = std::move(**fetched);
    } else if (!fetched && fetched.error().kind == ApiError::Offline) {
        set_message(worker, std::string(kRenewOffline), true);
        end_busy(worker);
        co_return;
    } else {
        // On other errors, or when the server has no row, the copy on disk serves as the base.
        current = load_wrapped_keys(*store);
    }
    if (!current) {
        set_message(worker, std::string(kCannotRenew), false);
        end_busy(worker);
        co_return;
    }

    Key32 secret = random_key();
    // Copying the current row keeps the password wrapping; only the recovery wrapping changes.
    WrappedVaultKeys renewed = *current;
    renewed.wrapped_by_recovery = wrap_vault_key(*vault_key, secret, kRecoveryWrapLabel, *user_id);
    // The copy of the vault key is dropped as soon as it has been wrapped.
    vault_key.reset();

    auto updated = co_await update_vault_keys(worker, *user_id, renewed);
    // Without a readable answer the server may still have applied the update; the kit the user saved
    // would then be dead. The row itself tells: holding the new keys, the renewal succeeded.
    std::optional<ApiError> unconfirmed;  // set when the row could not be read again either
    // Only an offline failure or an unreadable answer leaves it open whether the update landed.
    // Any other error means the server refused it.
    if (!updated && (updated.error().kind == ApiError::Offline || updated.error() == ApiError::invalid_reply())) {
        auto reread = co_await worker.backend->fetch_vault_keys();
        // A row that was read but differs, or no row at all, leaves the failure in place. The kit
        // is then known to be unchanged.
        if (reread && *reread && **reread == renewed) updated = Result<void, ApiError>{};
        if (!reread) unconfirmed = reread.error();
    }

    if (unconfirmed) {
        const bool offline = unconfirmed->kind == ApiError::Offline;
        set_message(worker, std::string(offline ? kRenewUnconfirmedOffline : kRenewUnconfirmed), offline);
    } else if (updated) {
        // The local copy changes only after the server has confirmed it, so the disk never holds
        // keys the server lacks.
        store_wrapped_keys(*store, renewed);
        offer_recovery_key(worker, *user_id, std::move(secret));
    } else if (updated.error().kind == ApiError::Offline) {
        set_message(worker, std::string(kRenewOffline), true);
    } else {
        set_message(worker, std::string(kCannotRenew), false);
    }
    end_busy(worker);
}

}  // namespace brenlow
