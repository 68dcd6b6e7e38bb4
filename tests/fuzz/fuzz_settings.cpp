// Fuzzes settings.json. Settings that read are written back in the file's one pretty form, which
// reads back equal and is a fixed point; text that does not read changes nothing (the defaults).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenlow;
    const std::string_view text = fuzz::as_text(data, size);
    const auto settings = parse_settings(text);
    if (!settings) {
        FUZZ_CHECK(!settings.error().message.empty());
        return 0;
    }
    const std::string written = settings_to_json(*settings);
    FUZZ_CHECK(written.starts_with("{\n  \"theme\": \"") && written.ends_with("\n}"));
    const auto again = parse_settings(written);
    FUZZ_CHECK(again && *again == *settings);
    FUZZ_CHECK(settings_to_json(*again) == written);

    // The same settings as the array form, which the reader also accepts.
    const std::string as_array = "[\"" + std::string(theme_name(settings->theme)) + "\"," +
                                 std::to_string(settings->auto_lock_minutes) + "," +
                                 (settings->close_to_tray ? "true" : "false") + "," +
                                 (settings->auto_update ? "true" : "false") + "," +
                                 (settings->tray_hint_shown ? "true" : "false") + "]";
    const auto from_array = parse_settings(as_array);
    FUZZ_CHECK(from_array && *from_array == *settings);
    return 0;
}
