#include "platform/linux/portal_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/spawn.hpp"

namespace brenlow {
namespace {

// The relay's descriptor in the relay process.
constexpr int relay_fd = 3;

// Room for one call and for one answer; a portal's answers (a path, a few URIs, a setting) are far smaller.
constexpr std::size_t max_request = 64 * 1024;
constexpr std::size_t max_answer = 128 * 1024;

// The relay's wire: one GVariant per message.
// A call to the relay: kind, bus address, interface, method, arguments, then for a plain call the reply type
// and time limit, for a request the handle token and the Response's time limit in ms (-1: none).
constexpr const char* request_type = "(usssvsisx)";
// The answer to a plain call: whether it succeeded, the reply, the remote error's D-Bus name and its text.
constexpr const char* call_answer_type = "(bvss)";
// The answer to a request: 0 and the Response's code and results, or 1 + the PortalRequestError.
constexpr const char* request_answer_type = "(uua{sv})";

enum class RelayKind : guint32 { Call = 0, Request = 1 };

// Grace given to a relay beyond a call's own time limit before the call counts as failed.
constexpr gint relay_grace_ms = 5000;

PortalVariant take_floating(GVariant* value) { return PortalVariant(g_variant_ref_sink(value)); }

// The program's end of the relay's socket; -1 until the relay runs.
std::atomic<int>& relay_socket() {
    static std::atomic<int> socket{-1};
    return socket;
}

// Room for the one descriptor a message carries.
struct OneFdControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
};

// A message of `data` with room for one descriptor.
msghdr one_fd_message(iovec& data, OneFdControl& control) {
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    return header;
}

// --- The program's side -------------------------------------------------------------------------------

enum class ExchangeError { Unreachable, Gone };

// Sends one message with a fresh answer socket and waits for the answer on it, for `wait` or, without it,
// as long as the relay takes. The relay's end closing without an answer, or the wait running out, is Gone.
Result<std::vector<char>, ExchangeError> exchange(GVariant* message, std::optional<std::chrono::milliseconds> wait) {
    const int control = relay_socket().load();
    if (control < 0) return fail(ExchangeError::Unreachable);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(ExchangeError::Unreachable);
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    const gsize size = g_variant_get_size(message);
    std::vector<char> bytes(size);
    g_variant_store(message, bytes.data());
    iovec data{bytes.data(), bytes.size()};
    OneFdControl control_bytes;
    msghdr header = one_fd_message(data, control_bytes);
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int handed = theirs.get();
    std::memcpy(CMSG_DATA(rights), &handed, sizeof handed);
    ssize_t sent;
    while ((sent = ::sendmsg(control, &header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(bytes.size())) return fail(ExchangeError::Unreachable);
    theirs.reset();

    const auto deadline = wait ? std::optional(std::chrono::steady_clock::now() + *wait) : std::nullopt;
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(ExchangeError::Gone);
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), G_MAXINT));
        }
        pollfd ready{ours.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeout);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return fail(ExchangeError::Gone);
        if (polled == 0) continue;  // the deadline check above ends the wait
        break;
    }
    std::vector<char> answer(max_answer);
    ssize_t n;
    while ((n = ::recv(ours.get(), answer.data(), answer.size(), 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return fail(ExchangeError::Gone);
    answer.resize(static_cast<std::size_t>(n));
    return answer;
}

// A message's bytes as a value of `type`, in normal form: they come from another process.
PortalVariant read_message(const std::vector<char>& bytes, const char* type) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    PortalVariant raw(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), data, FALSE)));
    g_bytes_unref(data);
    return PortalVariant(g_variant_get_normal_form(raw.get()));
}

GVariant* make_request(RelayKind kind, const std::string& address, const char* interface, const char* method,
                       GVariant* args, const char* reply_type, gint timeout_ms, const std::string& token,
                       std::optional<std::chrono::milliseconds> response_limit) {
    return g_variant_new(request_type, static_cast<guint32>(kind), address.c_str(), interface, method, args,
                         reply_type, timeout_ms, token.c_str(),
                         static_cast<gint64>(response_limit ? response_limit->count() : -1));
}

// --- The relay's side ---------------------------------------------------------------------------------

// One connection per bus for the plain calls (the monitor reads a setting every few seconds); a connection
// that closed is opened again.
GDBusConnection* call_connection(const std::string& address) {
    static std::mutex mutex;
    static std::map<std::string, GObjectRef<GDBusConnection>> connections;
    std::lock_guard lock(mutex);
    GObjectRef<GDBusConnection>& connection = connections[address];
    if (!connection || g_dbus_connection_is_closed(connection.get())) connection = open_bus_connection(address);
    return connection ? G_DBUS_CONNECTION(g_object_ref(connection.get())) : nullptr;
}

void send_answer(int fd, GVariant* answer) {
    const PortalVariant owned = take_floating(answer);
    const gsize size = g_variant_get_size(owned.get());
    // An answer too large to send ends the call: the program reads the closed socket as a failure.
    if (size > max_answer) return;
    std::vector<char> bytes(size);
    g_variant_store(owned.get(), bytes.data());
    while (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

GVariant* call_answer(GVariant* reply, GError* error) {
    if (reply != nullptr) return g_variant_new(call_answer_type, TRUE, reply, "", "");
    gchar* remote = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
    if (error != nullptr) g_dbus_error_strip_remote_error(error);
    GVariant* answer = g_variant_new(call_answer_type, FALSE, g_variant_new_tuple(nullptr, 0),
                                     remote != nullptr ? remote : "", error != nullptr ? error->message : "");
    g_free(remote);
    return answer;
}

GVariant* request_answer(const Result<PortalResponse, PortalRequestError>& response) {
    if (!response) {
        return g_variant_new("(uu@a{sv})", 1u + static_cast<guint32>(response.error()), 0u,
                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    }
    return g_variant_new("(uu@a{sv})", 0u, response->code, response->results.get());
}

void serve(const std::vector<char>& bytes, UniqueFd answer) {
    const PortalVariant request = read_message(bytes, request_type);
    guint32 kind = 0;
    const gchar* address = nullptr;
    const gchar* interface = nullptr;
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    const gchar* reply_type = nullptr;
    gint timeout_ms = 0;
    const gchar* token = nullptr;
    gint64 limit_ms = -1;
    g_variant_get(request.get(), "(u&s&s&s@v&si&sx)", &kind, &address, &interface, &method, &args, &reply_type,
                  &timeout_ms, &token, &limit_ms);
    const PortalVariant boxed(args);
    const PortalVariant call_args(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(call_args.get(), G_VARIANT_TYPE_TUPLE)) return;

    (void)run_on_fresh_runtime<bool>([&](GlibRuntime& runtime) {
        if (kind == static_cast<guint32>(RelayKind::Call)) {
            if (!g_variant_type_string_is_valid(reply_type)) return false;
            GError* error = nullptr;
            GVariant* reply = nullptr;
            if (GObjectRef<GDBusConnection> connection(call_connection(address)); connection) {
                reply = call_portal_here(connection.get(), interface, method, call_args.get(),
                                         G_VARIANT_TYPE(reply_type), timeout_ms, &error);
            } else {
                g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "sem barramento");
            }
            send_answer(answer.get(), call_answer(reply, error));
            if (reply != nullptr) g_variant_unref(reply);
            g_clear_error(&error);
            return true;
        }
        if (kind != static_cast<guint32>(RelayKind::Request)) return false;
        Result<PortalResponse, PortalRequestError> response = fail(PortalRequestError::Unavailable);
        if (GObjectRef<GDBusConnection> connection = open_bus_connection(address); connection) {
            std::optional<std::chrono::milliseconds> limit;
            if (limit_ms >= 0) limit = std::chrono::milliseconds(limit_ms);
            response = portal_request_here(runtime, connection.get(), interface, method, token, call_args.get(), limit);
        }
        send_answer(answer.get(), request_answer(response));
        return true;
    });
}

}  // namespace

bool is_portal_relay_start(int argc, char** argv) noexcept {
    return argc == 2 && argv[1] != nullptr && portal_relay_argument == argv[1];
}

int run_portal_relay() {
    silence_library_logs();
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(relay_fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return 2;
    for (;;) {
        std::vector<char> bytes(max_request);
        iovec data{bytes.data(), bytes.size()};
        OneFdControl control_bytes;
        msghdr header = one_fd_message(data, control_bytes);
        const ssize_t n = ::recvmsg(relay_fd, &header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // The program has gone (or its socket broke): nothing is left to serve.
        if (n <= 0) return 0;
        UniqueFd answer;
        for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                if (!answer) answer.reset(fd); else ::close(fd);
            }
        }
        if (!answer || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
        bytes.resize(static_cast<std::size_t>(n));
        try {
            std::thread(serve, std::move(bytes), std::move(answer)).detach();
        } catch (const std::system_error&) {
            // Without a thread the call gets no answer: its socket closes here and the program reads a failure.
        }
    }
}

Result<RelayProcess, int> spawn_portal_relay(const std::string& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(errno);
    UniqueFd ours(ends[0]);
    const UniqueFd theirs(ends[1]);
    Result<pid_t, int> started = spawn_process({.argv = {program, std::string(portal_relay_argument)},
                                                .in = ChildStream::null(),
                                                .out = ChildStream::null(),
                                                .err = ChildStream::null(),
                                                .extra_fds = {theirs.get()}});
    if (!started) return fail(started.error());
    return RelayProcess{std::move(ours), *started};
}

bool start_portal_relay() {
    if (relay_socket().load() >= 0) return true;
    Result<RelayProcess, int> relay = spawn_portal_relay("/proc/self/exe");
    if (!relay) return false;
    try {
        // The relay ends with the program; should it end before, nobody else collects its exit.
        std::thread([pid = relay->pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
    relay_socket().store(relay->socket.release());
    return true;
}

bool portal_relay_started() noexcept { return relay_socket().load() >= 0; }

GVariant* relay_portal_call(const std::string& address, const char* interface, const char* method, GVariant* args,
                            const GVariantType* reply_type, gint timeout_ms, GError** error) {
    const PortalVariant owned_args = take_floating(args);
    // No reply type admits any reply, as it does for the bus's own call.
    if (reply_type == nullptr) reply_type = G_VARIANT_TYPE_TUPLE;
    gchar* type = g_variant_type_dup_string(reply_type);
    const PortalVariant request = take_floating(make_request(RelayKind::Call, address, interface, method,
                                                             owned_args.get(), type, timeout_ms, "", std::nullopt));
    g_free(type);
    std::optional<std::chrono::milliseconds> wait;
    if (timeout_ms >= 0 && timeout_ms < G_MAXINT - relay_grace_ms) wait = std::chrono::milliseconds(timeout_ms + relay_grace_ms);
    auto bytes = exchange(request.get(), wait);
    if (!bytes) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "sem resposta do intermediário do portal");
        return nullptr;
    }
    const PortalVariant answer = read_message(*bytes, call_answer_type);
    gboolean ok = FALSE;
    GVariant* reply = nullptr;
    const gchar* remote = nullptr;
    const gchar* message = nullptr;
    g_variant_get(answer.get(), "(b@v&s&s)", &ok, &reply, &remote, &message);
    const PortalVariant boxed(reply);
    if (!ok) {
        if (*remote != '\0') {
            if (error != nullptr) *error = g_dbus_error_new_for_dbus_error(remote, message);
        } else {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, message);
        }
        return nullptr;
    }
    GVariant* content = g_variant_get_variant(boxed.get());
    if (!g_variant_is_of_type(content, reply_type)) {
        g_variant_unref(content);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "resposta inválida");
        return nullptr;
    }
    return content;
}

Result<PortalResponse, PortalRequestError> relay_portal_request(const std::string& address, const char* interface,
                                                                const char* method, const std::string& token,
                                                                GVariant* args,
                                                                std::optional<std::chrono::milliseconds> response_limit) {
    const PortalVariant owned_args = take_floating(args);
    const PortalVariant request = take_floating(make_request(RelayKind::Request, address, interface, method,
                                                             owned_args.get(), "", 0, token, response_limit));
    auto bytes = exchange(request.get(), std::nullopt);
    if (!bytes) {
        return fail(bytes.error() == ExchangeError::Unreachable ? PortalRequestError::Unavailable
                                                                : PortalRequestError::Interrupted);
    }
    const PortalVariant answer = read_message(*bytes, request_answer_type);
    guint32 status = 0;
    PortalResponse response;
    GVariant* results = nullptr;
    g_variant_get(answer.get(), "(uu@a{sv})", &status, &response.code, &results);
    response.results = PortalVariant(results);
    if (status == 0) return response;
    switch (status - 1) {
        case static_cast<guint32>(PortalRequestError::NoBusName):
            return fail(PortalRequestError::NoBusName);
        case static_cast<guint32>(PortalRequestError::Unavailable):
            return fail(PortalRequestError::Unavailable);
        case static_cast<guint32>(PortalRequestError::Interrupted):
            return fail(PortalRequestError::Interrupted);
        case static_cast<guint32>(PortalRequestError::TimedOut):
            return fail(PortalRequestError::TimedOut);
        default:
            return fail(PortalRequestError::Malformed);
    }
}

}  // namespace brenlow
