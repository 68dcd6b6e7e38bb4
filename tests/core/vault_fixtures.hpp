#pragma once
// Shared helpers of the vault-core tests: scratch directories, fixed keys, small vaults.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/otp.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow::testing {

// A fresh directory under /dev/shm (or the temporary directory), removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "brenlow-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline Key32 key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

inline Uuid uuid_text(std::string_view text) { return parse_uuid(text).value(); }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Makes the next atomic write of `target` fail, as root too: a directory stands where its temporary file goes.
inline void block_writes_of(const std::filesystem::path& target) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    std::filesystem::create_directories(tmp / "blocker");
}

inline void unblock_writes_of(const std::filesystem::path& target) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    std::filesystem::remove_all(tmp);
}

inline NewAccount new_account(std::string issuer, std::string label, std::string_view secret = "12345678901234567890") {
    NewAccount account;
    account.issuer = std::move(issuer);
    account.label = std::move(label);
    account.secret = SecretBytes(secret);
    return account;
}

// An unlocked vault over a store (in memory when `path` is empty).
inline Vault unlocked_vault(std::optional<std::filesystem::path> path = std::nullopt, std::uint8_t key_fill = 0x42,
                            Uuid user_id = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e")) {
    auto store = std::make_shared<VaultStore>(Data{}, std::move(path));
    return Vault(std::move(store), user_id, key_of(key_fill));
}

}  // namespace brenlow::testing
