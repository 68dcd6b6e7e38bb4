/*
 * A command channel with many senders and one receiver over a shared locked queue. The senders
 * keep a count of live senders; the last one to go fires the notify callback, so the receiver can
 * see Closed. A dead receiver makes every later send drop its command. Payloads that are thrown
 * away are destroyed outside the lock.
 */
#include "app/command.hpp"

#include <algorithm>

namespace brenlow {
namespace detail {

struct CommandQueue {
    std::mutex mutex;
    std::deque<Command> commands;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> notify;
};

}  // namespace detail

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
}

// The copy is made before release, so a sender on the same queue never drops the count to zero on
// the way and fires a false close.
CommandSender& CommandSender::operator=(const CommandSender& other) {
    if (this != &other) {
        CommandSender copy(other);
        release();
        queue_ = std::move(copy.queue_);
    }
    return *this;
}

// The count stays the same: the moved-from sender is left null, so its release does nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() noexcept {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        // The receiver learns of the close through the same notification as of a new command.
        if (--queue_->senders == 0 && queue_->notify) queue_->notify();
    }
    queue_.reset();
}

void CommandSender::send(Command command) const {
    if (!queue_) return;
    // Declared before the lock, so an evicted link is destroyed after the mutex is released.
    std::optional<Command> displaced;  // dropped outside the lock, like a command nobody receives
    std::unique_lock lock(queue_->mutex);
    if (!queue_->receiver_alive) {
        // Drop the payload outside the lock: a password's wipe need not hold up other senders.
        lock.unlock();
        return;
    }
    std::deque<Command>& commands = queue_->commands;
    const auto is_link = [](const Command& c) { return std::holds_alternative<Command::AuthCallback>(c.value); };
    // Once max_queued_links links are queued, a new link evicts the oldest one; other commands
    // keep their places.
    if (is_link(command) && static_cast<std::size_t>(std::ranges::count_if(commands, is_link)) >= max_queued_links) {
        const auto oldest = std::ranges::find_if(commands, is_link);
        displaced.emplace(std::move(*oldest));
        commands.erase(oldest);
    }
    commands.push_back(std::move(command));
    if (queue_->notify) queue_->notify();
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}

// Pending commands are swapped out and destroyed after the lock is released; clearing notify stops
// the senders calling into a receiver that is gone.
CommandReceiver::~CommandReceiver() {
    if (!queue_) return;
    std::deque<Command> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_alive = false;
        queue_->notify = nullptr;
        dropped.swap(queue_->commands);
    }
}

ChannelState CommandReceiver::state() const {
    std::lock_guard lock(queue_->mutex);
    // Queued commands read as Ready even with no senders left, so the receiver drains them before
    // it sees Closed.
    if (!queue_->commands.empty()) return ChannelState::Ready;
    return queue_->senders == 0 ? ChannelState::Closed : ChannelState::Empty;
}

std::optional<Command> CommandReceiver::try_receive() {
    std::lock_guard lock(queue_->mutex);
    if (queue_->commands.empty()) return std::nullopt;
    std::optional<Command> command(std::move(queue_->commands.front()));
    queue_->commands.pop_front();
    return command;
}

void CommandReceiver::set_notify(std::function<void()> notify) {
    std::lock_guard lock(queue_->mutex);
    queue_->notify = std::move(notify);
}

// Both ends share one queue, and the sender count starts at 1.
std::pair<CommandSender, CommandReceiver> make_command_channel() {
    auto queue = std::make_shared<detail::CommandQueue>();
    return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace brenlow
