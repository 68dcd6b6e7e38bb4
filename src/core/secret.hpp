#pragma once
// Move-only holders of secret bytes that zero-fill themselves when destroyed or moved from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// Zero-fills memory in a way the compiler cannot remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator whose every block is zero-filled before it goes back to the heap, for containers of texts
// that may hold a secret: the room a growing container leaves behind is wiped along with its last block.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, std::size_t n) noexcept {
        secure_wipe(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

using WipingText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A text that may hold a secret and is copied freely (an accessible name, a field's text handed to screen
// readers): every heap block it lets go of is wiped first, and so are the characters a short text keeps
// inside the object itself, when it is destroyed, moved from or assigned over.
class WipedString : public WipingText {
public:
    WipedString() noexcept = default;
    WipedString(const char* text) : WipingText(text) {}
    WipedString(const char* text, std::size_t size) : WipingText(text, size) {}
    WipedString(std::string_view text) : WipingText(text.data(), text.size()) {}
    WipedString(const std::string& text) : WipingText(text.data(), text.size()) {}
    WipedString(std::size_t count, char c) : WipingText(count, c) {}
    WipedString(WipingText&& text) noexcept : WipingText(std::move(text)) { wipe_text(text); }
    WipedString(const WipedString&) = default;
    WipedString(WipedString&& other) noexcept : WipingText(std::move(other)) { other.wipe(); }
    WipedString& operator=(const WipedString& other) {
        if (this != &other) {
            wipe();
            WipingText::operator=(other);
        }
        return *this;
    }
    WipedString& operator=(WipedString&& other) noexcept {
        if (this != &other) {
            wipe();
            WipingText::operator=(std::move(other));
            other.wipe();
        }
        return *this;
    }
    ~WipedString() { wipe(); }

    [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
    friend bool operator==(const WipedString& a, const WipedString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const WipedString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const WipedString& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const WipedString& a, const char* b) noexcept { return a.view() == b; }
    // Zero-fills the whole buffer and empties the text; the buffer is kept.
    void wipe() noexcept { wipe_text(*this); }

private:
    static void wipe_text(WipingText& text) noexcept {
        secure_wipe(text.data(), text.capacity());
        text.clear();
    }
};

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
