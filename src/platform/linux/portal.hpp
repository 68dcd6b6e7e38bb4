#pragma once
// A screenshot through the desktop portal: one Screenshot request answered by one Response signal that
// names the captured file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/linux/runtime.hpp"

namespace brenlow {

inline constexpr std::string_view capture_failed_message = "Não foi possível capturar a tela.";
inline constexpr std::string_view capture_no_bus_name_message = "sem nome no D-Bus";
inline constexpr std::string_view capture_unavailable_message = "A captura de tela não está disponível neste sistema.";
inline constexpr std::string_view capture_timed_out_message = "A captura demorou demais.";
inline constexpr std::string_view capture_interrupted_message = "A captura foi interrompida.";
inline constexpr std::string_view capture_no_file_message = "A captura não devolveu um arquivo.";
inline constexpr std::string_view capture_not_local_message = "A captura não devolveu um arquivo local.";

// The text for a capture that the user or the portal cancelled.
[[nodiscard]] std::string capture_cancelled_message();

// How the capture reaches the portal. The defaults are the program's.
struct PortalOptions {
    std::optional<std::string> bus_address;        // empty: the session bus
    std::chrono::milliseconds response_limit{120'000};  // from the Screenshot reply to the Response
};

// The object path on which the portal answers a request with this handle token: the connection's unique
// name without its leading ':' and with '.' turned into '_', then the token.
[[nodiscard]] std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The text after "file://" with %XX escapes decoded (a '%' without two hex digits stays) and invalid UTF-8
// replaced by U+FFFD.
[[nodiscard]] std::string decode_file_uri_path(std::string_view rest);

// Asks the portal for a non-interactive screenshot on the given runtime and waits for its answer, which is
// taken only from the connection that owns org.freedesktop.portal.Desktop (a Response sent by any other
// program on the bus is ignored). The result is the captured file's path, or the user's text of the failure.
[[nodiscard]] Result<std::string, std::string> capture_screenshot(GlibRuntime& runtime, const PortalOptions& options = {});

}  // namespace brenlow
