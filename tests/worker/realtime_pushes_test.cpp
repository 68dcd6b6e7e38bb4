// Pushes announced on the realtime channel while a sync round is pending or running.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_test_support.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using test::LocalBackend;

std::size_t pulls_since(std::int64_t since) { return test::requests_to(since, "POST", "/rest/v1/rpc/pull_events").size(); }

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Another computer pushing many times while a round runs costs this computer one more round, not one each.
TEST(RealtimePushes, PushesDuringARoundCauseAtMostOneMoreRound) {
    auto& backend = LocalBackend::shared();
    backend.reset();
    auto account = backend.create_user("ana@example.com");
    auto computer = test::signed_in_with_vault("a", account);
    ASSERT_TRUE(eventually([&] {
        const auto sockets = backend.control("GET", "/ws");
        for (const auto& connection : sockets["connections"])
            if (connection["open"].get<bool>() && !connection["topics"].empty()) return true;
        return false;
    })) << "the channel joined";

    // A push starts a round whose pull the server holds for a while.
    backend.add_fault({{"path", "/rest/v1/rpc/pull_events"}, {"action", "delay"}, {"delay_ms", 1500}});
    backend.control("POST", "/ws/broadcast", {{"user_id", account.user_id}});
    ASSERT_TRUE(eventually([&] { return !backend.control("GET", "/faults")["fired"].empty(); })) << "no round pulled";
    const std::int64_t since = test::last_request_id();

    for (int i = 0; i < 100; ++i) backend.control("POST", "/ws/broadcast", {{"user_id", account.user_id}});
    ASSERT_TRUE(eventually([&] { return pulls_since(since) >= 1; })) << "the pushes asked for no round at all";
    // Whatever the pushes started has pulled by now; nothing more may follow.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(pulls_since(since), 2u) << "rounds that followed the running one";
    EXPECT_TRUE(computer->wait_until([](SharedState& s) { return s.sync_status == SyncStatus::Synced; }));
}

}  // namespace
}  // namespace brenlow
