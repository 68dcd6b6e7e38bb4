#include "worker/worker.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "worker/handlers.hpp"

namespace asio = boost::asio;

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

// A periodic timer that fires at once and then every period. Ticks that fall due while the loop is busy
// are delivered one per round, without delay, until the schedule has caught up.
struct Ticker {
    Clock::time_point next;
    Clock::duration period;

    [[nodiscard]] bool due(Clock::time_point now) const { return now >= next; }
    void consume() { next += period; }
};

std::size_t random_start() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, 2)(generator);
}

void open_vault_without_session(Worker& worker) {
    auto state = worker.shared_state->lock();
    state->screen = Screen::SignIn;
}

void back_to_sign_in(Worker& worker) {
    auto state = worker.shared_state->lock();
    // Queued behind a code that signed the user in, it must not send them back to the sign-in screen.
    if (state->screen.kind != Screen::EmailCode) return;
    state->message.reset();
    state->offline = false;
    state->screen = Screen::SignIn;
    state->resign_in = false;
}

asio::awaitable<void> open_vault_command(Worker& worker) {
    std::optional<Session> session = worker.backend ? worker.backend->session() : std::nullopt;
    if (!session) {
        open_vault_without_session(worker);
        co_return;
    }
    std::string email = session->email;
    std::string user_id = session->user_id;
    session.reset();
    co_await open_vault(worker, std::move(email), std::move(user_id));
}

asio::awaitable<void> resend_code(Worker& worker) {
    std::string email;
    {
        auto state = worker.shared_state->lock();
        if (!state->account_email) co_return;
        email = *state->account_email;
    }
    {
        auto state = worker.shared_state->lock();
        state->resign_in = true;
    }
    co_await send_email_code(worker, std::move(email));
}

asio::awaitable<void> sign_out_command(Worker& worker) {
    begin_busy(worker);
    co_await sign_out_and_wipe(worker);
    end_busy(worker);
}

// The codes screen shows no message line: a failure of a command started there (the settings sheet,
// the status chip) is posted as a toast, and the message cleared so that it does not come back later on
// the unlock screen. After a deletion it stays as well: the open delete confirmation shows it under its
// field.
void surface_codes_screen_message(Worker& worker, bool keep_message) {
    auto state = worker.shared_state->lock();
    if (state->screen.kind != Screen::Codes || !state->message) return;
    post_toast(*state, *state->message);
    if (keep_message) return;
    state->message.reset();
    state->offline = false;
}

// A handler that throws must not end the loop, nor leave the screens waiting on a busy flag that
// nothing will clear.
asio::awaitable<void> run_command(Worker& worker, Command command) {
    bool failed = false;
    try {
        co_await handle_command(worker, std::move(command));
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) end_busy(worker);
}

}  // namespace

void begin_busy(Worker& worker) {
    {
        auto state = worker.shared_state->lock();
        state->busy = true;
        state->message.reset();
        state->offline = false;
    }
    worker.wake();
}

void end_busy(Worker& worker) {
    auto state = worker.shared_state->lock();
    state->busy = false;
}

void set_message(Worker& worker, std::string text, bool offline) {
    auto state = worker.shared_state->lock();
    state->message = std::move(text);
    state->offline = offline;
}

asio::awaitable<void> handle_command(Worker& worker, Command command) {
    auto& value = command.value;
    if (std::holds_alternative<Command::OpenVault>(value)) {
        co_await open_vault_command(worker);
    } else if (auto* send = std::get_if<Command::SendCode>(&value)) {
        co_await send_email_code(worker, std::move(send->email));
    } else if (auto* verify = std::get_if<Command::VerifyCode>(&value)) {
        co_await verify_code(worker, std::move(verify->code));
    } else if (std::holds_alternative<Command::BackToSignIn>(value)) {
        back_to_sign_in(worker);
    } else if (std::holds_alternative<Command::ResendCode>(value)) {
        co_await resend_code(worker);
        surface_codes_screen_message(worker, false);
    } else if (auto* create = std::get_if<Command::CreateVault>(&value)) {
        co_await create_vault(worker, std::move(create->password));
    } else if (auto* password = std::get_if<Command::UnlockWithPassword>(&value)) {
        co_await unlock_vault(worker, std::move(password->password), UnlockMode::Password);
    } else if (auto* recovery = std::get_if<Command::UnlockWithRecoveryKey>(&value)) {
        co_await unlock_vault(worker, std::move(recovery->recovery_key), UnlockMode::RecoveryKey);
    } else if (std::holds_alternative<Command::SyncNow>(value)) {
        spawn_sync(worker, std::chrono::milliseconds(0));
    } else if (std::holds_alternative<Command::SyncSoon>(value)) {
        spawn_sync(worker, worker.timing.sync_soon_delay);
    } else if (std::holds_alternative<Command::NewRecoveryKit>(value)) {
        co_await new_recovery_kit(worker);
        surface_codes_screen_message(worker, false);
    } else if (std::holds_alternative<Command::SignOut>(value)) {
        co_await sign_out_command(worker);
        surface_codes_screen_message(worker, false);
    } else if (std::holds_alternative<Command::DeleteAccount>(value)) {
        co_await delete_account(worker);
        surface_codes_screen_message(worker, true);
    } else if (auto* callback = std::get_if<Command::AuthCallback>(&value)) {
        co_await auth_callback(worker, std::move(callback->link));
    } else if (auto* check = std::get_if<Command::CheckUpdate>(&value)) {
        if (worker.hooks.check_for_update) co_await worker.hooks.check_for_update(worker, check->manual);
    } else if (std::holds_alternative<Command::InstallUpdate>(value)) {
        co_await install_update(worker);
    }
}

asio::awaitable<void> worker_loop(Worker& worker, CommandReceiver& receiver) {
    auto executor = co_await asio::this_coro::executor;
    // Waiting for "any source ready" is a timer until the next tick that a new command cuts short. The
    // channel's notification runs on the sender's thread; the timer is touched only on this loop's thread.
    auto wait = std::make_shared<asio::steady_timer>(executor);
    receiver.set_notify([executor, weak = std::weak_ptr<asio::steady_timer>(wait)] {
        asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
        });
    });
    struct ClearNotify {
        CommandReceiver& receiver;
        ~ClearNotify() { receiver.set_notify({}); }
    } clear_notify{receiver};

    const auto start = Clock::now();
    Ticker sync_timer{start, worker.timing.sync_period};
    Ticker update_timer{start, worker.timing.update_period};

    for (;;) {
        const auto now = Clock::now();
        const bool ready[3] = {receiver.state() != ChannelState::Empty, sync_timer.due(now), update_timer.due(now)};
        if (!ready[0] && !ready[1] && !ready[2]) {
            wait->expires_at(std::min(sync_timer.next, update_timer.next));
            co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        const std::size_t first = (worker.hooks.pick_start ? worker.hooks.pick_start() : random_start()) % 3;
        std::size_t source = first;
        for (std::size_t i = 0; i < 3; ++i) {
            source = (first + i) % 3;
            if (ready[source]) break;
        }

        if (source == 0) {
            std::optional<Command> command = receiver.try_receive();
            if (!command) co_return;  // every sender is gone and nothing is queued
            co_await run_command(worker, std::move(*command));
            worker.wake();
        } else if (source == 1) {
            sync_timer.consume();
            bool codes = false;
            {
                auto state = worker.shared_state->lock();
                codes = state->screen == Screen::Codes;
            }
            if (codes) spawn_sync(worker, std::chrono::milliseconds(0));
        } else {
            update_timer.consume();
            bool auto_update = false;
            {
                auto state = worker.shared_state->lock();
                auto_update = state->settings.auto_update;
            }
            if (auto_update && worker.hooks.check_for_update) {
                try {
                    co_await worker.hooks.check_for_update(worker, false);
                } catch (const std::exception&) {
                    // An update check reports through UpdateStatus; a throw must not end the loop.
                }
                worker.wake();
            }
        }
    }
}

}  // namespace brenlow
