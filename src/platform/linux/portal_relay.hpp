#pragma once
// The desktop portal identifies each caller through the caller's /proc/PID/root, which only a dumpable
// process offers to the portal. The program is never dumpable, so its portal calls are made by a small
// relay: the same executable started again at start-up, before any secret exists, holding nothing but a
// socket to the program. Each call goes over that socket with a socket of its own for the answer, so
// calls from several threads (a file dialog left open, the monitor's reads) run side by side.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"
#include "platform/linux/portal.hpp"

namespace brenlow {

// The one argument that starts the executable as the relay; it serves the socket at descriptor 3.
inline constexpr std::string_view portal_relay_argument = "--portal-relay";

// Whether this command line starts the relay (the relay's argument alone).
[[nodiscard]] bool is_portal_relay_start(int argc, char** argv) noexcept;

// The relay's body: serves the program's calls until the program closes its end, then returns 0; 2 when
// descriptor 3 is not a relay socket (the argument given by hand).
int run_portal_relay();

// A started relay: this process's end of its socket, and its pid to reap.
struct RelayProcess {
    UniqueFd socket;
    pid_t pid = -1;
};

// Starts `program` as the relay with the relay's argument, its end of a new socket pair at descriptor 3
// and /dev/null as its standard streams. Fails with the errno of the start.
[[nodiscard]] Result<RelayProcess, int> spawn_portal_relay(const std::string& program);

// Starts the relay from this process's own executable, once, and sends this process's portal calls
// through it from then on. Call at start-up, before any secret exists and before other threads start.
// False when it could not be started: the calls are then made from this process itself.
bool start_portal_relay();

// Whether this process's portal calls go through a relay.
[[nodiscard]] bool portal_relay_started() noexcept;

// call_portal_sync through the relay, on the bus at `address`: the reply, or null with `error` set (a
// remote error keeps its D-Bus name). A relay that does not answer within the call's time limit and a
// moment more, or that has gone, fails the call.
[[nodiscard]] GVariant* relay_portal_call(const std::string& address, const char* interface, const char* method,
                                          GVariant* args, const GVariantType* reply_type, gint timeout_ms,
                                          GError** error);

// portal_request through the relay, on the bus at `address`, with the handle token already in `args`.
// A relay that goes away before the Response ends the request as Interrupted, one that cannot be reached
// as Unavailable.
[[nodiscard]] Result<PortalResponse, PortalRequestError> relay_portal_request(
    const std::string& address, const char* interface, const char* method, const std::string& token,
    GVariant* args, std::optional<std::chrono::milliseconds> response_limit);

}  // namespace brenlow
