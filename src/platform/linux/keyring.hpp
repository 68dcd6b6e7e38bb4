#pragma once
// This computer's device key in the desktop keyring (the Secret Service on the session bus): looked up
// by two fixed attributes and, when asked, created as a binary secret of 32 random bytes.
#include <chrono>
#include <optional>
#include <string>

#include "core/secret.hpp"
#include "platform/linux/runtime.hpp"

namespace brenlow {

// Where and how patiently the keyring is reached. The defaults are the program's.
struct KeyringOptions {
    std::optional<std::string> bus_address;                // empty: the session bus
    std::chrono::milliseconds open_deadline{10'000};       // for everything before the first keyring request
};

// The keyring item's attributes, label and secret type.
inline constexpr const char* device_key_application = "app.brenlow.Brenlow";
inline constexpr const char* device_key_kind = "device-key";
inline constexpr const char* device_key_label = "Brenlow: chave deste dispositivo";

// The keyring job, on the given runtime: opens the keyring (bus, Secret Service session, the "default"
// collection, created when the alias is unset) within the deadline, asks to unlock the collection, searches
// it for the item, and returns the first item's secret that reads back as exactly 32 bytes (each item is
// asked to unlock first). When none does and `create` is true, stores 32 fresh random bytes as a new item
// with replace set. Every failure gives none; a failed search creates nothing.
[[nodiscard]] std::optional<Key32> load_or_create_device_key(GlibRuntime& runtime, bool create,
                                                             const KeyringOptions& options = {});

// Runs load_or_create_device_key on a fresh runtime on the current thread; none when the runtime cannot be
// built.
[[nodiscard]] std::optional<Key32> keyring_device_key(bool create, const KeyringOptions& options = {});

// Makes the keyring the process's device-key provider (core's `device_key`). Start-up calls it once,
// before the worker starts.
void install_keyring_device_key_provider(KeyringOptions options = {});

}  // namespace brenlow
