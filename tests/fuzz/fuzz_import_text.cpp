// Fuzzes the reading of one imported text: otpauth links and export links, as any text may arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/import/otpauth_link.hpp"
#include "core/import/sites.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const brenlow::TextOutcome outcome = brenlow::read_import_text(text);
    if (const auto* account = std::get_if<brenlow::NewAccount>(&outcome)) {
        // An accepted link always gives a usable code.
        if (account->secret.empty() || (account->digits != 6 && account->digits != 8) ||
            (account->period != 30 && account->period != 60)) {
            __builtin_trap();
        }
    }
    // The same text through the free-text site field.
    (void)brenlow::validate_sites(text);
    return 0;
}
