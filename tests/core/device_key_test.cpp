/*
 * Checks device_key's cache around a provider installed with set_device_key_provider. Without a
 * provider there is no key, and the first key a provider gives is kept so later calls do not reach
 * it. A missing key or a throwing provider leaves nothing kept, and the provider runs on a thread
 * other than the caller's. The fixture clears the cache before each test, and after it removes the
 * provider and clears again, so no key or provider carries over between tests.
 */
#include "core/device_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace brenlow {
namespace {

Key32 key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

class DeviceKeyTest : public ::testing::Test {
protected:
    void SetUp() override { clear_device_key_cache(); }
    void TearDown() override {
        set_device_key_provider({});
        clear_device_key_cache();
    }
};

TEST_F(DeviceKeyTest, NoProviderGivesNone) {
    set_device_key_provider({});
    EXPECT_FALSE(device_key(true).has_value());
}

TEST_F(DeviceKeyTest, FirstKeyIsCachedAndReturnedWithoutAskingAgain) {
    std::atomic<int> calls{0};
    std::atomic<bool> last_create{false};
    set_device_key_provider([&](bool create) -> std::optional<Key32> {
        ++calls;
        last_create = create;
        return key_of(7);
    });
    auto first = device_key(true);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(last_create.load());
    EXPECT_EQ(*first, key_of(7));
    auto second = device_key(false);  // cached: returned whatever `create` says
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, key_of(7));
    EXPECT_EQ(calls.load(), 1);
}

// The provider gives nothing, then throws, then refuses because create is false, then gives a key.
// The three empty results and the count of 4 show that neither failure was cached and that the
// throw did not reach the caller.
TEST_F(DeviceKeyTest, NoKeyOrFailingJobCachesNothingAndIsAskedAgain) {
    std::atomic<int> calls{0};
    set_device_key_provider([&](bool create) -> std::optional<Key32> {
        ++calls;
        if (calls == 1) return std::nullopt;
        if (calls == 2) throw std::runtime_error("keyring gone");
        if (!create) return std::nullopt;
        return key_of(9);
    });
    EXPECT_FALSE(device_key(true).has_value());
    EXPECT_FALSE(device_key(true).has_value());
    EXPECT_FALSE(device_key(false).has_value());
    auto key = device_key(true);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, key_of(9));
    EXPECT_EQ(calls.load(), 4);
}

TEST_F(DeviceKeyTest, JobRunsOnAnotherThread) {
    const auto caller = std::this_thread::get_id();
    std::thread::id seen;
    set_device_key_provider([&](bool) -> std::optional<Key32> {
        seen = std::this_thread::get_id();
        return key_of(1);
    });
    ASSERT_TRUE(device_key(false).has_value());
    EXPECT_NE(seen, caller);
}

}  // namespace
}  // namespace brenlow
