/*
 * Sends method calls and requests to the desktop portal, either on the caller's own connection or,
 * once the portal relay runs, through the relay on the same bus. portal_request_here keeps one
 * Waiting on its stack. Three subscriptions feed it: the Response on the request path, taken only
 * from the portal's unique name; the portal name changing owner; and the connection closing. It
 * then waits on the runtime until one of them settles it or the deadline passes, and removes every
 * subscription before returning. capture_screenshot builds the Screenshot options and turns the
 * Response's "uri" into a local path.
 */
#include "platform/linux/portal.hpp"

#include <memory>
#include <random>
#include <vector>

#include "core/import/unicode.hpp"
#include "platform/linux/portal_relay.hpp"


namespace brenlow {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";

// A call to the bus daemon itself. The error is dropped, so a failed call or a reply of another
// type comes back as an empty PortalVariant, which callers test as false.
PortalVariant bus_call(GDBusConnection* connection, const char* member, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", member, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    return PortalVariant(reply);
}

// The unique name of the portal's connection, starting the portal when the bus can; none without a portal.
std::optional<std::string> portal_owner(GDBusConnection* connection) {
    // At most two lookups. When the first GetNameOwner fails, StartServiceByName is asked once and
    // the lookup is repeated; if that start call itself fails, there is no second lookup. The
    // start call's numeric reply is not inspected.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (PortalVariant owner = bus_call(connection, "GetNameOwner", g_variant_new("(s)", portal_name), "(s)")) {
            const gchar* name = nullptr;
            // "&s" borrows the string from the reply, so it is copied before `owner` frees it.
            g_variant_get(owner.get(), "(&s)", &name);
            return std::string(name);
        }
        if (attempt == 0 && !bus_call(connection, "StartServiceByName", g_variant_new("(su)", portal_name, 0u), "(u)")) {
            break;
        }
    }
    return std::nullopt;
}

// The bus a connection reaches, for the relay to reach the same one: the address it was opened with, else the
// session bus's.
std::string address_of(GDBusConnection* connection) {
    if (std::optional<std::string> address = bus_connection_address(connection)) return *address;
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // An empty address when even the session bus's cannot be found.
    std::string address = session != nullptr ? session : "";
    g_free(session);
    return address;
}

// -1 marks a character that is not a hex digit, which percent_decode_bytes tests for before using
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the subscriptions have seen so far.
struct Waiting {
    // The portal's unique name at the time of the request; Response signals from any other sender
    // are dropped.
    std::string portal;
    bool answered = false;
    // Set when the connection closes or when the portal's name leaves its recorded owner; either
    // one ends the wait.
    bool closed = false;
    PortalVariant parameters;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* state = static_cast<Waiting*>(data);
    // Only the first matching Response counts. That matters when a second subscription on the
    // portal's own handle also fires.
    if (state->answered || sender == nullptr || state->portal != sender) return;
    state->answered = true;
    // The callback's parameters are only borrowed, so a reference is taken to keep the Response
    // after the callback returns.
    state->parameters = PortalVariant(g_variant_ref(parameters));
}

// Malformed has no text of its own and falls through to the general failure text.
std::string result_text(PortalRequestError error) {
    switch (error) {
        case PortalRequestError::NoBusName:
            return std::string(capture_no_bus_name_message);
        case PortalRequestError::Unavailable:
            return std::string(capture_unavailable_message);
        case PortalRequestError::Interrupted:
            return std::string(capture_interrupted_message);
        case PortalRequestError::TimedOut:
            return std::string(capture_timed_out_message);
        case PortalRequestError::Malformed:
            break;
    }
    return std::string(capture_failed_message);
}

}  // namespace

std::string capture_cancelled_message() { return "A captura foi cancelada."; }

// The example ":1.42" with token "brenlow7" gives
// "/org/freedesktop/portal/desktop/request/1_42/brenlow7". Every leading ':' is stripped, not just
// one.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name);
    while (!sender.empty() && sender.front() == ':') sender.erase(sender.begin());
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

std::string percent_decode_bytes(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // `i + 2 < size` ensures two characters follow the '%'. In "a%2Fb" the escape becomes '/';
        // "%4" at the end and "%zz" are copied as they are.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // The decoded byte may be anything, NUL or '/' included. Together with the loop's ++,
            // the `i += 2` skips the whole escape.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Bytes are decoded before UTF-8 is checked, so a multibyte escape such as %C3%A9 yields one
// character instead of two replacements.
std::string decode_file_uri_path(std::string_view rest) { return utf8_lossy(percent_decode_bytes(rest)); }

GVariant* call_portal_here(GDBusConnection* connection, const char* interface, const char* method, GVariant* args,
                           const GVariantType* reply_type, gint timeout_ms, GError** error) {
    return g_dbus_connection_call_sync(connection, portal_name, "/org/freedesktop/portal/desktop", interface, method,
                                       args, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

GVariant* call_portal_sync(GDBusConnection* connection, const char* interface, const char* method, GVariant* args,
                           const GVariantType* reply_type, gint timeout_ms, GError** error) {
    // Checked on every call; once the relay has started, this process no longer calls the portal
    // directly.
    if (!portal_relay_started()) {
        return call_portal_here(connection, interface, method, args, reply_type, timeout_ms, error);
    }
    return relay_portal_call(address_of(connection), interface, method, args, reply_type, timeout_ms, error);
}

Result<PortalResponse, PortalRequestError> portal_request(
    GlibRuntime& runtime, GDBusConnection* connection, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& token)>& parameters,
    std::optional<std::chrono::milliseconds> response_limit) {
    std::random_device random;
    // A random 32-bit number in decimal after "brenlow". The same token names the request path
    // here and reaches the portal through parameters(token).
    const std::string token = "brenlow" + std::to_string(static_cast<std::uint32_t>(random()));
    if (!portal_relay_started()) {
        return portal_request_here(runtime, connection, interface, method, token, parameters(token), response_limit);
    }
    return relay_portal_request(address_of(connection), interface, method, token, parameters(token), response_limit);
}

Result<PortalResponse, PortalRequestError> portal_request_here(
    GlibRuntime& runtime, GDBusConnection* connection, const char* interface, const char* method,
    const std::string& token, GVariant* args, std::optional<std::chrono::milliseconds> response_limit) {
    // The arguments are this function's on every path, as they would be the call's.
    g_variant_ref_sink(args);
    // After the sink, the call no longer consumes `args`; this holder releases it on every return,
    // early failures included.
    const PortalVariant owned_args(args);
    const gchar* unique = g_dbus_connection_get_unique_name(connection);
    if (unique == nullptr) return fail(PortalRequestError::NoBusName);
    const std::string request_path = portal_request_path(unique, token);

    // Only the portal's own connection may answer: anything else on the bus could name any file of the user.
    Waiting waiting;
    // The owner is looked up before subscribing, because the Response subscription filters on this
    // unique name rather than the well-known one.
    std::optional<std::string> owner = portal_owner(connection);
    if (!owner) return fail(PortalRequestError::Unavailable);
    waiting.portal = *owner;

    // Subscribed before the call, so that a Response sent before the call's reply is not missed.
    std::vector<guint> subscriptions;
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, waiting.portal.c_str(), "org.freedesktop.portal.Request", "Response", request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr));
    // arg0 is filtered to the portal's name, so only changes of that name's owner reach the
    // handler.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        portal_name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            auto* state = static_cast<Waiting*>(data);
            const gchar* name = nullptr;
            const gchar* old_owner = nullptr;
            const gchar* new_owner = nullptr;
            // g_variant_get needs exactly this type, so any other signal body is ignored.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
            g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
            if (state->portal == old_owner) state->closed = true;
        },
        &waiting, nullptr));
    const gulong closed_handler = g_signal_connect(connection, "closed",
                                                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                                       static_cast<Waiting*>(data)->closed = true;
                                                   }),
                                                   &waiting);
    // Every return after the subscriptions goes through finish. The callbacks hold a pointer to
    // `waiting` on this stack and must be removed before it goes away.
    auto finish = [&](Result<PortalResponse, PortalRequestError> result) {
        g_signal_handler_disconnect(connection, closed_handler);
        for (guint subscription : subscriptions) g_dbus_connection_signal_unsubscribe(connection, subscription);
        return result;
    };

    GError* error = nullptr;
    // The call's own reply is waited for without limit; `response_limit` only starts counting once
    // this reply has arrived.
    GVariant* reply =
        call_portal_here(connection, interface, method, args, G_VARIANT_TYPE("(o)"), G_MAXINT, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return finish(fail(PortalRequestError::Unavailable));
    }
    // An older portal answers on a path of its own choosing instead of the one made from the token.
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (request_path != handle) {
        // The extra subscription uses the same Waiting, so whichever path answers first wins.
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            connection, waiting.portal.c_str(), "org.freedesktop.portal.Request", "Response", handle, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr));
    }
    g_variant_unref(reply);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Without a limit there is no deadline, and only a Response or an interruption ends the wait.
    if (response_limit) deadline = std::chrono::steady_clock::now() + *response_limit;
    runtime.run_until([&] { return waiting.answered || waiting.closed; }, deadline);
    // A Response that arrives together with a closure still counts as answered.
    if (!waiting.answered) {
        return finish(fail(waiting.closed ? PortalRequestError::Interrupted : PortalRequestError::TimedOut));
    }
    GVariant* answer = waiting.parameters.get();
    if (!g_variant_is_of_type(answer, G_VARIANT_TYPE("(ua{sv})"))) return finish(fail(PortalRequestError::Malformed));
    PortalResponse response;
    GVariant* results = nullptr;
    // "@a{sv}" hands over a new reference, which response.results takes.
    g_variant_get(answer, "(u@a{sv})", &response.code, &results);
    response.results = PortalVariant(results);
    return finish(std::move(response));
}

Result<std::string, std::string> capture_screenshot(GlibRuntime& runtime, const PortalOptions& options) {
    GObjectRef<GDBusConnection> connection = open_bus_connection(options.bus_address);
    if (!connection) return fail(std::string(capture_failed_message));

    Result<PortalResponse, PortalRequestError> response = portal_request(
        runtime, connection.get(), "org.freedesktop.portal.Screenshot", "Screenshot",
        [](const std::string& token) {
            GVariantBuilder request_options;
            g_variant_builder_init(&request_options, G_VARIANT_TYPE("a{sv}"));
            // The token makes the portal answer on the path built by portal_request_path.
            // `interactive` set to false asks for no dialog.
            g_variant_builder_add(&request_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&request_options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
            // An empty first argument gives no parent window.
            return g_variant_new("(sa{sv})", "", &request_options);
        },
        options.response_limit);
    if (!response) return fail(result_text(response.error()));
    // Every non-zero code, whether cancelled by the user (1) or another failure (2), gets the
    // cancelled text.
    if (response->code != 0) return fail(capture_cancelled_message());
    PortalVariant uri(g_variant_lookup_value(response->results.get(), "uri", G_VARIANT_TYPE_STRING));
    if (!uri) return fail(std::string(capture_no_file_message));
    const std::string_view text = g_variant_get_string(uri.get(), nullptr);
    if (!text.starts_with("file://")) return fail(std::string(capture_not_local_message));
    return decode_file_uri_path(text.substr(7));
}

}  // namespace brenlow
