// Fuzzes the export-link reader twice over: the input as the text after "otpauth-migration:", and
// the input as the raw protobuf payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/import/export_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto batch = brenlow::read_export_link(text)) {
        if (batch->batch_size > 100 || batch->batch_index >= (batch->batch_size == 0 ? 1 : batch->batch_size)) {
            __builtin_trap();
        }
    }
    if (const auto batch = brenlow::read_export_payload(std::span<const std::uint8_t>(data, size))) {
        for (const brenlow::NewAccount& account : batch->accounts) {
            if (account.secret.empty() || account.period != 30) __builtin_trap();
        }
    }
    return 0;
}
