// Fuzzes session.bin: the input once as the whole file and once as the JSON sealed inside it. A
// session that reads is written back and must read back equal, in its one compact form, and a sealed
// file is exactly 44 bytes longer than that JSON.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "core/seal.hpp"
#include "core/session_file.hpp"
#include "core/uuid.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace brenlow;

const Key32& device() {
    static const Key32 key = [] {
        Key32 k;
        std::fill(k.data(), k.data() + k.size(), std::uint8_t{0xa5});
        return k;
    }();
    return key;
}

// The file this program would write around `json`, with a fixed nonce.
std::vector<std::uint8_t> sealed_file(std::string_view json) {
    std::vector<std::uint8_t> file(kSessionOverhead + json.size());
    std::copy(kSessionMagic.begin(), kSessionMagic.end(), file.begin());
    std::uint8_t* nonce = file.data() + kSessionMagic.size();
    std::fill(nonce, nonce + 24, std::uint8_t{7});
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + 24, &sealed, reinterpret_cast<const std::uint8_t*>(json.data()),
                                               json.size(), nullptr, 0, nullptr, nonce, device().data());
    FUZZ_CHECK(sealed == json.size() + 16);
    return file;
}

// A session that was read: its fields keep their rules, and it survives writing and sealing.
void check_session(const Session& session) {
    const auto id = parse_uuid(session.user_id);
    FUZZ_CHECK(id && format_uuid(*id) == session.user_id);

    const auto json = session_to_json(session);
    FUZZ_CHECK(json);
    const std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
    const auto again = parse_session_json(text);
    FUZZ_CHECK(again && *again == session);
    const auto json_again = session_to_json(*again);
    FUZZ_CHECK(json_again && json_again->view() == json->view());

    const auto file = seal_session_file(session, device());
    FUZZ_CHECK(file && file->size() == json->size() + kSessionOverhead);
    const auto opened = open_session_file(*file, device());
    FUZZ_CHECK(opened && *opened == session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) return 0;
    const std::string_view text = fuzz::as_text(data, size);

    // The input as the JSON inside the file, read directly and through a file sealed around it.
    const auto session = parse_session_json(text);
    const auto through_file = open_session_file(sealed_file(text), device());
    FUZZ_CHECK(session.has_value() == through_file.has_value());
    if (session) {
        FUZZ_CHECK(*session == *through_file);
        check_session(*session);
    }

    // The input as a whole file: nothing that is not sealed under the device key reads.
    const auto file = open_session_file(std::span<const std::uint8_t>(data, size), device());
    if (size < kSessionOverhead || !text.starts_with(kSessionMagic)) FUZZ_CHECK(!file);
    if (file) check_session(*file);
    return 0;
}
