// The worker's realtime task: one live channel per slot, fed by the backend client's token, sending SyncNow
// through the command channel.
#include <gtest/gtest.h>

#include <thread>

#include "worker/sync_task.hpp"
#include "worker/sync_test_support.hpp"
#include "worker/runtime.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::wait_until;

// Drains every command queued on the receiver without blocking and counts only the SyncNow ones.
// Other commands are discarded, so a second call sees only what arrived after the first.
int sync_now_count(CommandReceiver& receiver) {
    int count = 0;
    while (auto command = receiver.try_receive()) {
        if (std::holds_alternative<Command::SyncNow>(command->value)) ++count;
    }
    return count;
}

TEST(RealtimeSlot, ReplacingTheTaskLeavesExactlyOneLiveChannel) {
    auto& backend = test::LocalBackend::shared();
    backend.reset();
    const auto account = backend.create_user("slot@example.com");
    auto client = test::client_for(backend, account);
    auto [sender, receiver] = make_command_channel();
    WorkerRuntime runtime;
    TaskHandle slot;
    const Uuid user = *parse_uuid(account.user_id);
    // Counts the sockets the local backend still reports as open. Closed sockets stay in the list,
    // which is why a later check on the list size gives a different number than this count.
    auto open_connections = [&] {
        int open = 0;
        const json conns = backend.control("GET", "/ws")["connections"];
        for (const auto& c : conns) open += c["open"].get<bool>() ? 1 : 0;
        return open;
    };

    replace_realtime_task(slot, runtime, realtime_config(client, sender, user));
    const TaskHandle first = slot;
    ASSERT_TRUE(wait_until([&] { return open_connections() == 1; }));
    // The second replace must stop the task started first. The handle copied into first lets the
    // test watch that task finish.
    replace_realtime_task(slot, runtime, realtime_config(client, sender, user));

    ASSERT_TRUE(wait_until([&] { return !first.running(); }));
    EXPECT_TRUE(slot.running());
    ASSERT_TRUE(wait_until([&] {
        const auto conns = backend.control("GET", "/ws")["connections"];
        return conns.size() == 2 && !conns[0]["open"].get<bool>() && conns[1]["open"].get<bool>() &&
               !conns[1]["topics"].empty();
    }));
    // Waits a while so that a late reconnect from the replaced task would show up as a second open
    // socket or a third listed connection.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(open_connections(), 1);
    EXPECT_EQ(backend.control("GET", "/ws")["connections"].size(), 2u);
    // The joined channel asked for a sync round through the command channel.
    EXPECT_GE(sync_now_count(receiver), 1);

    // Aborting the slot's task must close its socket, which brings the open count down to zero.
    slot.abort();
    ASSERT_TRUE(wait_until([&] { return open_connections() == 0; }));
    EXPECT_FALSE(slot.running());
}

}  // namespace
}  // namespace brenlow
