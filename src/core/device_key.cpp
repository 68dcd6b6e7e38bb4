#include "core/device_key.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace brenlow {
namespace {

struct DeviceKeyState {
    std::mutex cache_mutex;
    std::optional<Key32> cached;
    std::mutex provider_mutex;
    DeviceKeyProvider provider;
};

DeviceKeyState& state() {
    // Never destroyed: threads may still ask for the key while the process exits.
    static DeviceKeyState* s = new DeviceKeyState();
    return *s;
}

}  // namespace

void set_device_key_provider(DeviceKeyProvider provider) {
    auto& s = state();
    std::lock_guard lock(s.provider_mutex);
    s.provider = std::move(provider);
}

std::optional<Key32> device_key(bool create) {
    auto& s = state();
    {
        std::lock_guard lock(s.cache_mutex);
        if (s.cached) return s.cached->clone();
    }
    DeviceKeyProvider provider;
    {
        std::lock_guard lock(s.provider_mutex);
        provider = s.provider;
    }
    if (!provider) return std::nullopt;

    // The job runs on a thread of its own, so a caller that drives an event loop of its own can wait for a
    // provider that drives another one. Neither the cache nor the provider lock is held across it.
    std::optional<Key32> found;
    try {
        std::thread job([&] {
            try {
                found = provider(create);
            } catch (...) {
                found.reset();
            }
        });
        job.join();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!found) return std::nullopt;

    std::lock_guard lock(s.cache_mutex);
    // Two jobs raced: the older key is zero-filled (by its destructor) before the new one is stored.
    s.cached.reset();
    s.cached.emplace(found->clone());
    return found;
}

void clear_device_key_cache() {
    auto& s = state();
    std::lock_guard lock(s.cache_mutex);
    s.cached.reset();
}

}  // namespace brenlow
