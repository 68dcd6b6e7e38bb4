/*
 * Wipes through libsodium, resizes secrets without leaving stray copies, and compares them in
 * constant time.
 */
#include "core/secret.hpp"

#include <sodium.h>

namespace brenlow {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void SecretBytes::resize(std::size_t size) {
    if (size <= bytes_.capacity()) {
        if (size < bytes_.size()) secure_wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
        return;
    }
    // Growing past capacity moves the bytes to a new zero-filled buffer; wipe() then clears the
    // whole old buffer before it is freed.
    std::vector<std::uint8_t> grown(size, 0);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    wipe();
    bytes_ = std::move(grown);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    // sodium_memcmp runs in constant time. Two empty secrets compare equal without calling it.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe_string(std::string& text) noexcept {
    secure_wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace brenlow
