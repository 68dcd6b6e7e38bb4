// Fuzzes vault.json: the store's loader with everything inside it (rows, their sealed blobs, the
// wrapped vault keys kept in meta), and the blob, key-parameter and wrapped-key readers on the whole
// input. Whatever reads is written back and must read back the same, and the written text must be a
// fixed point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/seal.hpp"
#include "core/vault_keys.hpp"
#include "core/vault_store.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace brenlow;

// The longest diagnostic or error text a reader may give for any input.
constexpr std::size_t kMaxErrorBytes = 256;

// A record reader's error is a short text of its own.
template <class T>
void check_error(const Result<T, JsonError>& read) {
    if (!read) FUZZ_CHECK(!read.error().message.empty() && read.error().message.size() <= kMaxErrorBytes);
}

const Key32& fixed_key() {
    static const Key32 key = [] {
        Key32 k;
        std::fill(k.data(), k.data() + k.size(), std::uint8_t{0x5a});
        return k;
    }();
    return key;
}

// A blob that reads: its compact text reads back equal and is a fixed point; opening it fails cleanly.
void check_blob(const SealedBlob& blob) {
    const auto text = sealed_blob_to_json(blob);
    if (!text) return;  // only an alg with ill-formed UTF-8, which the reader cannot produce
    const auto again = parse_sealed_blob_text(*text);
    FUZZ_CHECK(again && *again == blob);
    const auto text_again = sealed_blob_to_json(*again);
    FUZZ_CHECK(text_again && *text_again == *text);
    const auto opened = open_blob(blob, fixed_key(), "brenlow");
    if (!opened) {
        FUZZ_CHECK(opened.error() == CryptoError::Unsupported || opened.error() == CryptoError::Decrypt);
        const bool supported = blob.v == kSealVersion && blob.alg == kSealAlg && blob.nonce.size() == kSealNonceBytes;
        FUZZ_CHECK(supported == (opened.error() == CryptoError::Decrypt));
    }
}

void check_kdf(const KdfParams& params) {
    const auto text = kdf_params_to_json(params);
    if (!text) return;
    const auto again = parse_kdf_params_text(*text);
    FUZZ_CHECK(again && *again == params);
    FUZZ_CHECK(kdf_params_to_json(*again).value_or("") == *text);
    (void)check_kdf_params(params);
}

void check_wrapped(const WrappedVaultKeys& keys) {
    const auto text = wrapped_vault_keys_to_json(keys);
    if (!text) return;
    const auto again = parse_wrapped_vault_keys_text(*text);
    FUZZ_CHECK(again && *again == keys);
    FUZZ_CHECK(wrapped_vault_keys_to_json(*again).value_or("") == *text);
    check_blob(keys.wrapped_by_password);
    check_blob(keys.wrapped_by_recovery);
    check_kdf(keys.password_kdf);
}

void check_vault_file(std::string_view text) {
    std::string diagnostic;
    const auto data = parse_vault_file(text, &diagnostic);
    if (!data) {
        FUZZ_CHECK(data.error() == VaultFileError::Malformed);
        // Whether the text is not JSON or breaks the store's own rules, the diagnostic quotes little of it.
        FUZZ_CHECK(!diagnostic.empty() && diagnostic.size() <= kMaxErrorBytes);
        return;
    }
    // Written back, the store reads the same, and its text is a fixed point.
    const std::string written = serialize_vault_file(*data);
    std::string diagnostic_again;
    const auto again = parse_vault_file(written, &diagnostic_again);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *data);
    FUZZ_CHECK(serialize_vault_file(*again) == written);
    FUZZ_CHECK(written.find_first_of("\n\r\t") == std::string::npos);

    // The pending rows are those without seq, in ascending local order, equal orders kept in file order.
    const auto pending = pending_rows_in_order(data->events);
    const auto unpushed =
        std::count_if(data->events.begin(), data->events.end(), [](const Row& row) { return !row.seq; });
    FUZZ_CHECK(pending.size() == static_cast<std::size_t>(unpushed));

    // Every row's blob and the wrapped keys are read by the vault later: the same rules hold for them.
    for (const Row& row : data->events) {
        const auto blob = parse_sealed_blob(row.blob);
        check_error(blob);
        if (blob) check_blob(*blob);
    }
    VaultStore store(*data);
    const auto keys = load_wrapped_keys(store);
    const auto meta = data->meta.find(std::string(kWrappedVaultKeysMeta));
    FUZZ_CHECK(keys.has_value() == (meta != data->meta.end() && parse_wrapped_vault_keys_text(meta->second).has_value()));
    if (keys) check_wrapped(*keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_vault_file(text);
    // The same bytes as each record that the vault file and the backend carry.
    const auto blob = parse_sealed_blob_text(text);
    check_error(blob);
    if (blob) check_blob(*blob);
    const auto params = parse_kdf_params_text(text);
    check_error(params);
    if (params) check_kdf(*params);
    const auto keys = parse_wrapped_vault_keys_text(text);
    check_error(keys);
    if (keys) check_wrapped(*keys);
    return 0;
}
