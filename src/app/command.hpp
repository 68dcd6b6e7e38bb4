#pragma once
// The worker's requests and the one channel that carries them to the worker thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/secret.hpp"

namespace brenlow {

// A request to the worker. The variant order is the order of the commands; a command owns its payload.
struct Command {
    struct OpenVault {};
    struct SendCode {
        std::string email;
    };
    struct VerifyCode {
        std::string code;
    };
    struct BackToSignIn {};
    struct ResendCode {};
    struct CreateVault {
        SecretString password;
    };
    struct UnlockWithPassword {
        SecretString password;
    };
    struct UnlockWithRecoveryKey {
        SecretString recovery_key;
    };
    struct SyncNow {};
    struct SyncSoon {};
    struct NewRecoveryKit {};
    struct SignOut {};
    struct DeleteAccount {};
    struct AuthCallback {
        std::string link;
    };
    struct CheckUpdate {
        bool manual = false;
    };
    struct InstallUpdate {};

    using Value = std::variant<OpenVault, SendCode, VerifyCode, BackToSignIn, ResendCode, CreateVault,
                               UnlockWithPassword, UnlockWithRecoveryKey, SyncNow, SyncSoon, NewRecoveryKit,
                               SignOut, DeleteAccount, AuthCallback, CheckUpdate, InstallUpdate>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    Command(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    // The variant's position (0 for `OpenVault` to 15 for `InstallUpdate`).
    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
};

namespace detail {
struct CommandQueue;
}

// Sign-in links (AuthCallback) waiting in the channel at once. Later starts of the program hand their
// links over as fast as they come while the worker may be waiting on the network: past this number a new
// link takes the place of the oldest one waiting, so only the newest links are kept.
inline constexpr std::size_t max_queued_links = 4;

// What a receiver finds when it looks at the channel.
enum class ChannelState { Empty, Ready, Closed };

// A sending end. Copies are further senders; the channel closes when the last sender is gone.
// Sending never blocks; after the receiver is gone a command is dropped silently with its payload.
// Every command waits in order; of the sign-in links only the newest max_queued_links wait.
class CommandSender {
public:
    // A sender of no channel: sending drops the command.
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue);
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    // Queues the command for the worker (or drops it when the worker is gone). Any thread.
    void send(Command command) const;

private:
    void release() noexcept;
    std::shared_ptr<detail::CommandQueue> queue_;
};

// The receiving end, owned by the worker loop. Dropping it makes later sends drop their commands.
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue);
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    ~CommandReceiver();

    // `Ready` when a command is queued, `Closed` when none is and every sender is gone, else `Empty`.
    [[nodiscard]] ChannelState state() const;
    // Takes the oldest queued command, if any.
    [[nodiscard]] std::optional<Command> try_receive();
    // Installs the function called (with the channel's own lock held: keep it short, never send from it)
    // after every send and when the last sender goes. Replaces an earlier one; empty removes it.
    void set_notify(std::function<void()> notify);

private:
    std::shared_ptr<detail::CommandQueue> queue_;
};

// A new channel: its first sender and its receiver.
[[nodiscard]] std::pair<CommandSender, CommandReceiver> make_command_channel();

}  // namespace brenlow
