/*
 * Tests for the state the UI and worker share and for the command channel between them.
 * make_shared_state gives a handle whose lock() yields the state, and raise_request sets one of
 * its flags and calls the wake callback. make_command_channel returns a copyable sender and a
 * receiver that drains with try_receive. The receiver reports Empty, Ready or Closed, and a notify
 * callback installed on it runs on each send and once when the last sender goes.
 */
#include "app/command.hpp"
#include "app/shared_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brenlow {
namespace {

TEST(SharedState, StartsWithTheInitialValuesAndTheGivenSettings) {
    Settings loaded;
    loaded.auto_update = false;
    loaded.auto_lock_minutes = 5;
    auto handle = make_shared_state(loaded);
    auto state = handle->lock();
    EXPECT_EQ(state->screen, Screen::Busy);
    EXPECT_EQ(state->sync_status, SyncStatus::Synced);
    EXPECT_TRUE(state->update_status.is<UpdateStatus::Idle>());
    EXPECT_EQ(state->settings, loaded);
    // Every optional field starts empty and every flag false, so only settings differ from a
    // default start.
    EXPECT_FALSE(state->message || state->account_email || state->toast || state->fresh_recovery_key ||
                 state->store_user_id || state->vault || state->store);
    EXPECT_FALSE(state->offline || state->busy || state->resign_in || state->show_window_requested ||
                 state->lock_requested || state->quit_requested);
}

TEST(SharedState, EmailCodeScreensDifferByTheirAddress) {
    EXPECT_EQ(Screen::email_code("a@x.org"), Screen::email_code("a@x.org"));
    EXPECT_NE(Screen::email_code("a@x.org"), Screen::email_code("b@x.org"));
    // An email-code screen, even for an empty address, is a screen of its own, unequal to SignIn.
    EXPECT_NE(Screen::email_code(""), Screen(Screen::SignIn));
}

TEST(SharedState, RequestsRaisedTwiceBeforeAFrameMergeAndWakeEachTime) {
    auto handle = make_shared_state(Settings{});
    int wakes = 0;
    WakeUi wake = [&] { ++wakes; };
    // Raising the flag twice leaves one set flag but calls the wake callback each time: 2 wakes,
    // and no other request flag is touched.
    raise_request(handle, &SharedState::show_window_requested, wake);
    raise_request(handle, &SharedState::show_window_requested, wake);
    EXPECT_EQ(wakes, 2);
    auto state = handle->lock();
    EXPECT_TRUE(state->show_window_requested);
    EXPECT_FALSE(state->lock_requested);
}

TEST(CommandChannel, KeepsTheOrderOfOneSenderAndClosesWithTheLastSender) {
    auto [sender, receiver] = make_command_channel();
    EXPECT_EQ(receiver.state(), ChannelState::Empty);
    sender.send(Command::SendCode{"a@x.org"});
    sender.send(Command::CheckUpdate{true});
    // The copy keeps the channel open after the original is moved into a scope and destroyed, so
    // SyncSoon still arrives, after the two earlier commands.
    auto copy = sender;
    { auto moved = std::move(sender); }
    copy.send(Command::SyncSoon{});
    std::vector<std::size_t> order;
    while (auto command = receiver.try_receive()) order.push_back(command->index());
    // These are the alternatives' indices as index() reports them for SendCode, CheckUpdate and
    // SyncSoon; reordering the alternatives changes them.
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 14, 9}));
    EXPECT_EQ(receiver.state(), ChannelState::Empty);
    { auto last = std::move(copy); }
    EXPECT_EQ(receiver.state(), ChannelState::Closed);
}

TEST(CommandChannel, KeepsEveryCommandButOnlyTheNewestLinks) {
    auto [sender, receiver] = make_command_channel();
    const auto link = [](int i) { return "brenlow://auth-callback?code=" + std::to_string(i); };
    for (int i = 0; i < 1000; ++i) {
        sender.send(Command::AuthCallback{link(i)});
        if (i % 100 == 0) sender.send(Command::SyncSoon{});
    }
    sender.send(Command::SyncNow{});
    std::vector<std::string> links;
    std::size_t others = 0;
    while (auto command = receiver.try_receive()) {
        if (auto* callback = std::get_if<Command::AuthCallback>(&command->value)) {
            links.push_back(callback->link);
        } else {
            ++others;
        }
    }
    // SyncSoon goes out at i = 0, 100, …, 900, which is 10 times, plus the one SyncNow: 11.
    EXPECT_EQ(others, 11u) << "every other command waits";
    // Of 1000 links only the four newest are expected, in their sending order.
    EXPECT_EQ(links, (std::vector<std::string>{link(996), link(997), link(998), link(999)}));
}

TEST(CommandChannel, SendingAfterTheReceiverIsGoneDropsTheCommand) {
    auto [sender, receiver] = make_command_channel();
    int notified = 0;
    auto watched = std::make_shared<int>(0);  // held by the notification: gone once the channel forgets it
    std::weak_ptr<int> alive = watched;
    // The notification is the only owner of watched, so alive expires exactly when the channel
    // drops the callback.
    receiver.set_notify([&notified, watched = std::move(watched)] { ++notified; });
    sender.send(Command::SendCode{"queued@x.org"});
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(receiver.state(), ChannelState::Ready);
    { auto gone = std::move(receiver); }
    // The receiver took its queue and its notification with it: nothing it installed is called or kept.
    EXPECT_TRUE(alive.expired());
    sender.send(Command::CreateVault{SecretString(std::string("hunter2hunter2"))});
    sender.send(Command::OpenVault{});
    EXPECT_EQ(notified, 1);
}

TEST(CommandChannel, NotifiesOnEverySendAndOnClose) {
    auto [sender, receiver] = make_command_channel();
    std::atomic<int> notified{0};
    receiver.set_notify([&] { ++notified; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s = sender] {
            for (int i = 0; i < 100; ++i) s.send(Command::SyncNow{});
        });
    for (auto& t : threads) t.join();
    // 4 threads × 100 sends give 400 notifications. The threads' sender copies are gone once
    // joined, so dropping sender closes the channel and notifies once more: 401.
    EXPECT_EQ(notified.load(), 400);
    { auto last = std::move(sender); }
    EXPECT_EQ(notified.load(), 401);
    int received = 0;
    while (receiver.try_receive()) ++received;
    EXPECT_EQ(received, 400);
    EXPECT_EQ(receiver.state(), ChannelState::Closed);
}

}  // namespace
}  // namespace brenlow
