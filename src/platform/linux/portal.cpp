#include "platform/linux/portal.hpp"

#include <memory>
#include <random>

#include "core/import/unicode.hpp"


namespace brenlow {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";

struct VariantDeleter {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

VariantPtr bus_call(GDBusConnection* connection, const char* member, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", member, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    return VariantPtr(reply);
}

// The unique name of the portal's connection, starting the portal when the bus can; none without a portal.
std::optional<std::string> portal_owner(GDBusConnection* connection) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (VariantPtr owner = bus_call(connection, "GetNameOwner", g_variant_new("(s)", portal_name), "(s)")) {
            const gchar* name = nullptr;
            g_variant_get(owner.get(), "(&s)", &name);
            return std::string(name);
        }
        if (attempt == 0 && !bus_call(connection, "StartServiceByName", g_variant_new("(su)", portal_name, 0u), "(u)")) {
            break;
        }
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the subscription has seen so far.
struct Waiting {
    std::string portal;
    bool answered = false;
    bool closed = false;
    VariantPtr parameters;
};

}  // namespace

std::string capture_cancelled_message() { return "A captura foi cancelada."; }

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name);
    while (!sender.empty() && sender.front() == ':') sender.erase(sender.begin());
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

std::string decode_file_uri_path(std::string_view rest) {
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            bytes += rest[i];
        }
    }
    return utf8_lossy(bytes);
}

Result<std::string, std::string> capture_screenshot(GlibRuntime& runtime, const PortalOptions& options) {
    GObjectRef<GDBusConnection> connection = open_bus_connection(options.bus_address);
    if (!connection) return fail(std::string(capture_failed_message));

    std::random_device random;
    const std::string token = "brenlow" + std::to_string(static_cast<std::uint32_t>(random()));
    const gchar* unique = g_dbus_connection_get_unique_name(connection.get());
    if (unique == nullptr) return fail(std::string(capture_no_bus_name_message));
    const std::string request_path = portal_request_path(unique, token);

    // Only the portal's own connection may answer: anything else on the bus could name any file of the user.
    Waiting waiting;
    std::optional<std::string> owner = portal_owner(connection.get());
    if (!owner) return fail(std::string(capture_unavailable_message));
    waiting.portal = *owner;

    const guint subscription = g_dbus_connection_signal_subscribe(
        connection.get(), waiting.portal.c_str(), "org.freedesktop.portal.Request", "Response", request_path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto* state = static_cast<Waiting*>(data);
            if (state->answered || sender == nullptr || state->portal != sender) return;
            state->answered = true;
            state->parameters = VariantPtr(g_variant_ref(parameters));
        },
        &waiting, nullptr);
    const gulong closed_handler = g_signal_connect(connection.get(), "closed",
                                                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                                       static_cast<Waiting*>(data)->closed = true;
                                                   }),
                                                   &waiting);
    auto finish = [&](Result<std::string, std::string> result) {
        g_signal_handler_disconnect(connection.get(), closed_handler);
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        return result;
    };

    GVariantBuilder request_options;
    g_variant_builder_init(&request_options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&request_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&request_options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection.get(), portal_name, "/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.portal.Screenshot", "Screenshot",
                                                  g_variant_new("(sa{sv})", "", &request_options), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return finish(fail(std::string(capture_unavailable_message)));
    }
    g_variant_unref(reply);

    const auto deadline = std::chrono::steady_clock::now() + options.response_limit;
    runtime.run_until([&] { return waiting.answered || waiting.closed; }, deadline);
    if (!waiting.answered) {
        return finish(fail(std::string(waiting.closed ? capture_interrupted_message : capture_timed_out_message)));
    }
    GVariant* parameters = waiting.parameters.get();
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return finish(fail(std::string(capture_failed_message)));
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    VariantPtr held(results);
    if (code != 0) return finish(fail(capture_cancelled_message()));
    VariantPtr uri(g_variant_lookup_value(results, "uri", G_VARIANT_TYPE_STRING));
    if (!uri) return finish(fail(std::string(capture_no_file_message)));
    const std::string_view text = g_variant_get_string(uri.get(), nullptr);
    if (!text.starts_with("file://")) return finish(fail(std::string(capture_not_local_message)));
    return finish(decode_file_uri_path(text.substr(7)));
}

}  // namespace brenlow
