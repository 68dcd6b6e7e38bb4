#pragma once
// Move-only holders of secret bytes that zero-fill themselves when destroyed or moved from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// Zero-fills memory in a way the compiler cannot remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// A variable-length secret (a recovery key, a password after normalisation, a decrypted plaintext).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::string_view text)
        : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
                 reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
    ~SecretBytes() { wipe(); }

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }

    // An explicit copy, so copies of secrets are visible in the code.
    [[nodiscard]] SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }

    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    // Grows or shrinks; bytes that a reallocation leaves behind are wiped first.
    void resize(std::size_t size);
    void wipe() noexcept {
        secure_wipe(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// A fixed-size secret key (the vault key, a password key, the device key).
template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    ~SecretArray() { wipe(); }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    [[nodiscard]] SecretArray clone() const noexcept { return SecretArray(std::span<const std::uint8_t, N>(bytes_)); }

    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
    [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
    void wipe() noexcept { secure_wipe(bytes_.data(), N); }
    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        unsigned diff = 0;
        for (std::size_t i = 0; i < N; ++i) diff |= a.bytes_[i] ^ b.bytes_[i];
        return diff == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

// A std::string whose buffer is wiped on destruction (passwords typed by the user, tokens).
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string text) : text_(std::move(text)) {}
    ~SecretString() { wipe(); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    [[nodiscard]] SecretString clone() const { return SecretString(text_); }
    [[nodiscard]] const std::string& str() const noexcept { return text_; }
    [[nodiscard]] std::string_view view() const noexcept { return text_; }
    [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
    void wipe() noexcept {
        secure_wipe(text_.data(), text_.capacity());
        text_.clear();
    }
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.text_ == b.text_; }

private:
    std::string text_;
};

// Wipes a plain string's whole buffer (for text buffers that held a password).
void wipe_string(std::string& text) noexcept;

}  // namespace brenlow
