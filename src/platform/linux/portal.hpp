#pragma once
// A screenshot through the desktop portal: one Screenshot request answered by one Response signal that
// names the captured file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// The text with %XX escapes decoded to their bytes, whatever they are (a '%' without two hex digits stays).
[[nodiscard]] std::string percent_decode_bytes(std::string_view text);

// Owns one reference of a GVariant.
struct PortalVariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using PortalVariant = std::unique_ptr<GVariant, PortalVariantUnref>;

// The Response of one portal request: its code (0 success, 1 cancelled by the user, 2 other) and results.
struct PortalResponse {
    std::uint32_t code = 0;
    PortalVariant results;  // a{sv}
};

// Why a portal request brought no Response.
enum class PortalRequestError {
    NoBusName,    // the connection has no unique name
    Unavailable,  // no portal on the bus, or it refused the call
    Interrupted,  // the connection closed or the portal left the bus while waiting
    TimedOut,     // no Response before the deadline
    Malformed,    // a Response that is not (ua{sv})
};

// A method call to the desktop portal (org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop),
// as g_dbus_connection_call_sync. The portal identifies its callers through their /proc/PID/root, which a
// process that is not dumpable does not offer: where the portal relay runs (portal_relay.hpp) the call is
// made by the relay on the same bus, otherwise on `connection`.
[[nodiscard]] GVariant* call_portal_sync(GDBusConnection* connection, const char* interface, const char* method,
                                         GVariant* args, const GVariantType* reply_type, gint timeout_ms,
                                         GError** error);

// As call_portal_sync, always made on `connection` by this process (the relay's side of a call).
[[nodiscard]] GVariant* call_portal_here(GDBusConnection* connection, const char* interface, const char* method,
                                         GVariant* args, const GVariantType* reply_type, gint timeout_ms,
                                         GError** error);

// Sends one request to the portal on `connection` and waits on the runtime for its Response. `parameters`
// makes the method's arguments (a floating GVariant) for the handle token, which the caller puts in the
// options as "handle_token". Only the connection that owns org.freedesktop.portal.Desktop may answer: a
// Response sent by any other program on the bus is ignored. `response_limit` counts from the call's reply;
// without one it waits as long as the portal does. Where the portal relay runs, the relay makes the request
// on the same bus and this thread waits for its answer instead.
[[nodiscard]] Result<PortalResponse, PortalRequestError> portal_request(
    GlibRuntime& runtime, GDBusConnection* connection, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& token)>& parameters,
    std::optional<std::chrono::milliseconds> response_limit);

// As portal_request with the token and the arguments made, always on `connection` by this process (the
// relay's side of a request).
[[nodiscard]] Result<PortalResponse, PortalRequestError> portal_request_here(
    GlibRuntime& runtime, GDBusConnection* connection, const char* interface, const char* method,
    const std::string& token, GVariant* args, std::optional<std::chrono::milliseconds> response_limit);

// Asks the portal for a non-interactive screenshot on the given runtime and waits for its answer, which is
// taken only from the connection that owns org.freedesktop.portal.Desktop (a Response sent by any other
// program on the bus is ignored). The result is the captured file's path, or the user's text of the failure.
[[nodiscard]] Result<std::string, std::string> capture_screenshot(GlibRuntime& runtime, const PortalOptions& options = {});

}  // namespace brenlow
