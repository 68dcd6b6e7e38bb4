#pragma once
// The process-wide device key: the 32-byte key of this computer that seals session.bin.
// The keyring lookup is an injected provider; the accessor caches the first key it gets.
#include <functional>
#include <optional>

#include "core/secret.hpp"

namespace brenlow {

// The keyring job: looks up this computer's key and, when `create` is true, creates one when none is usable.
// Returns none on any failure. Runs on a thread of its own, started by `device_key`.
using DeviceKeyProvider = std::function<std::optional<Key32>(bool create)>;

// Installs the provider (replacing any earlier one); an empty function removes it. Without a provider
// `device_key` yields none. Does not touch the cache.
void set_device_key_provider(DeviceKeyProvider provider);

// Returns a copy of the cached key at once when there is one, whatever `create` says. Otherwise runs the
// provider on a thread of its own, waits for it and caches a key it returns (an older cached key is
// zero-filled first). A missing provider, no key, a provider that throws, or a thread that cannot start
// give none and cache nothing, so the next call asks again. Callable from any thread.
[[nodiscard]] std::optional<Key32> device_key(bool create);

// Zero-fills and drops the cached key (for tests; the program keeps its key until it ends).
void clear_device_key_cache();

}  // namespace brenlow
