#include "platform/linux/keyring.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/device_key.hpp"

// The Secret Service is spoken directly over a bus connection of the job's own (a shared session-bus
// connection would outlive the job and end the process when the bus goes away). Secrets travel in the
// service's "plain" session: the bus is the user's own and reaches no other machine.
namespace brenlow {
namespace {

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* item_interface = "org.freedesktop.Secret.Item";
constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";

struct VariantDeleter {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Time left until a deadline as a D-Bus call time-out (at least 1 ms); the bus's default without one.
gint timeout_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return G_MAXINT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<gint>(std::clamp<std::int64_t>(left.count(), 1, G_MAXINT));
}

class SecretServiceClient {
public:
    SecretServiceClient(GlibRuntime& runtime, GDBusConnection* connection) : runtime_(runtime), connection_(connection) {}

    VariantPtr call(const char* path, const char* interface, const char* member, GVariant* args, const char* reply_type,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, service_name, path, interface, member, args,
                                                      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      timeout_until(deadline), nullptr, &error);
        g_clear_error(&error);
        return VariantPtr(reply);
    }

    // Shows a prompt the service asked for and waits for its end; the object it yields, or none when it
    // was dismissed, failed or the deadline passed. Only the service's own connection can end it: any
    // other process on the bus could otherwise claim that an item was stored.
    std::optional<std::string> complete_prompt(const std::string& prompt,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
        struct Outcome {
            std::string service;
            bool done = false;
            std::optional<std::string> object;
        } outcome;
        std::optional<std::string> owner = service_owner(deadline);
        if (!owner) return std::nullopt;
        outcome.service = std::move(*owner);
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection_, outcome.service.c_str(), prompt_interface, "Completed", prompt.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                if (out->done || sender == nullptr || out->service != sender) return;
                out->done = true;
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
                gboolean dismissed = TRUE;
                GVariant* result = nullptr;
                g_variant_get(parameters, "(bv)", &dismissed, &result);
                VariantPtr held(result);
                if (dismissed) return;
                if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) {
                    out->object = g_variant_get_string(result, nullptr);
                } else if (g_variant_is_of_type(result, G_VARIANT_TYPE("ao"))) {
                    out->object = "";  // unlocked (the caller does not need the list)
                }
            },
            &outcome, nullptr);
        if (call(prompt.c_str(), prompt_interface, "Prompt", g_variant_new("(s)", ""), "()", deadline)) {
            runtime_.run_until([&] { return outcome.done; }, deadline);
        }
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        return outcome.done ? outcome.object : std::nullopt;
    }

    // The unique name of the connection that owns the service's name; none when nobody owns it.
    std::optional<std::string> service_owner(std::optional<std::chrono::steady_clock::time_point> deadline) {
        GError* error = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetNameOwner",
                                                     g_variant_new("(s)", service_name), G_VARIANT_TYPE("(s)"),
                                                     G_DBUS_CALL_FLAGS_NONE, timeout_until(deadline), nullptr, &error));
        g_clear_error(&error);
        if (!reply) return std::nullopt;
        const gchar* name = nullptr;
        g_variant_get(reply.get(), "(&s)", &name);
        return std::string(name);
    }

    // Asks the service to unlock one object; the outcome does not matter to the caller.
    void unlock(const std::string& path) {
        const gchar* paths[] = {path.c_str(), nullptr};
        VariantPtr reply = call(service_path, service_interface, "Unlock", g_variant_new("(^ao)", paths), "(aoo)");
        if (!reply) return;
        const gchar* prompt = nullptr;
        GVariant* unlocked = nullptr;
        g_variant_get(reply.get(), "(@ao&o)", &unlocked, &prompt);
        g_variant_unref(unlocked);
        if (std::string_view(prompt) != "/") (void)complete_prompt(prompt, std::nullopt);
    }

private:
    GlibRuntime& runtime_;
    GDBusConnection* connection_;
};

GVariant* device_key_attributes() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "application", device_key_application);
    g_variant_builder_add(&builder, "{ss}", "kind", device_key_kind);
    return g_variant_builder_end(&builder);
}

// Opens a plain session and finds (or creates) the default collection before the deadline.
struct OpenedKeyring {
    std::string session;
    std::string collection;
};

std::optional<OpenedKeyring> open_keyring(SecretServiceClient& client, std::chrono::steady_clock::time_point deadline) {
    VariantPtr session = client.call(service_path, service_interface, "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", deadline);
    if (!session) return std::nullopt;
    OpenedKeyring opened;
    const gchar* session_path = nullptr;
    GVariant* output = nullptr;
    g_variant_get(session.get(), "(v&o)", &output, &session_path);
    g_variant_unref(output);
    opened.session = session_path;

    VariantPtr alias = client.call(service_path, service_interface, "ReadAlias", g_variant_new("(s)", "default"), "(o)",
                                   deadline);
    if (!alias) return std::nullopt;
    const gchar* collection = nullptr;
    g_variant_get(alias.get(), "(&o)", &collection);
    if (std::string_view(collection) != "/") {
        opened.collection = collection;
        return opened;
    }

    // The alias is unset: the keyring gets its default collection now.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("Default"));
    VariantPtr created = client.call(service_path, service_interface, "CreateCollection",
                                     g_variant_new("(a{sv}s)", &properties, "default"), "(oo)", deadline);
    if (!created) return std::nullopt;
    const gchar* prompt = nullptr;
    g_variant_get(created.get(), "(&o&o)", &collection, &prompt);
    if (std::string_view(collection) != "/") {
        opened.collection = collection;
        return opened;
    }
    std::optional<std::string> made = client.complete_prompt(prompt, deadline);
    if (!made || made->empty() || *made == "/") return std::nullopt;
    opened.collection = *made;
    return opened;
}

// Reads one item's secret; none when the read fails or the secret is not exactly 32 bytes. The buffer read
// from the keyring is zero-filled before it is released.
std::optional<Key32> read_item_key(SecretServiceClient& client, const char* item, const std::string& session) {
    VariantPtr reply = client.call(item, item_interface, "GetSecret", g_variant_new("(o)", session.c_str()), "((oayays))");
    if (!reply) return std::nullopt;
    GVariant* secret = g_variant_get_child_value(reply.get(), 0);
    VariantPtr value(g_variant_get_child_value(secret, 2));
    g_variant_unref(secret);
    gsize length = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value.get(), &length, 1));
    std::optional<Key32> key;
    if (bytes != nullptr && length == Key32::size()) key.emplace(std::span<const std::uint8_t, 32>(bytes, 32));
    if (bytes != nullptr) secure_wipe(const_cast<std::uint8_t*>(bytes), length);
    return key;
}

std::optional<Key32> create_item(SecretServiceClient& client, const OpenedKeyring& keyring) {
    std::array<std::uint8_t, 32> fresh{};
    std::size_t filled = 0;
    while (filled < fresh.size()) {
        const ssize_t got = ::getrandom(fresh.data() + filled, fresh.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            secure_wipe(fresh.data(), fresh.size());
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    Key32 key{std::span<const std::uint8_t, 32>(fresh)};
    secure_wipe(fresh.data(), fresh.size());

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(device_key_label));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", device_key_attributes());
    // The message copies the bytes; the copy is wiped when the message is released below.
    GVariant* secret = g_variant_new("(o@ay@ays)", keyring.session.c_str(),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key.data(), key.size(), 1),
                                     "application/octet-stream");
    GVariant* args = g_variant_ref_sink(g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE));
    VariantPtr created = client.call(keyring.collection.c_str(), collection_interface, "CreateItem", args, "(oo)");
    {
        GVariant* sent = g_variant_get_child_value(args, 1);
        GVariant* sent_value = g_variant_get_child_value(sent, 2);
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(sent_value, &length, 1);
        if (bytes != nullptr) secure_wipe(const_cast<void*>(bytes), length);
        g_variant_unref(sent_value);
        g_variant_unref(sent);
    }
    g_variant_unref(args);
    if (!created) return std::nullopt;  // `key` zero-fills itself
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(created.get(), "(&o&o)", &item, &prompt);
    if (std::string_view(item) == "/") {
        std::optional<std::string> made = client.complete_prompt(prompt, std::nullopt);
        if (!made || made->empty() || *made == "/") return std::nullopt;
    }
    return key;
}

}  // namespace

std::optional<Key32> load_or_create_device_key(GlibRuntime& runtime, bool create, const KeyringOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.open_deadline;
    GObjectRef<GDBusConnection> connection = open_bus_connection(runtime, options.bus_address, deadline);
    if (!connection) return std::nullopt;
    SecretServiceClient client(runtime, connection.get());
    std::optional<OpenedKeyring> keyring = open_keyring(client, deadline);
    if (!keyring || std::chrono::steady_clock::now() > deadline) return std::nullopt;

    // A refused or dismissed unlock does not stop the job: a locked item then fails to read.
    client.unlock(keyring->collection);

    VariantPtr found = client.call(keyring->collection.c_str(), collection_interface, "SearchItems",
                                   g_variant_new("(@a{ss})", device_key_attributes()), "(ao)");
    if (!found) return std::nullopt;  // nothing is created after a failed search
    GVariantIter* items = nullptr;
    g_variant_get(found.get(), "(ao)", &items);
    const gchar* item = nullptr;
    std::optional<Key32> key;
    while (!key && g_variant_iter_next(items, "&o", &item)) {
        client.unlock(item);
        key = read_item_key(client, item, keyring->session);
    }
    g_variant_iter_free(items);
    if (key || !create) return key;
    return create_item(client, *keyring);
}

std::optional<Key32> keyring_device_key(bool create, const KeyringOptions& options) {
    auto result = run_on_fresh_runtime<std::optional<Key32>>(
        [&](GlibRuntime& runtime) { return load_or_create_device_key(runtime, create, options); });
    if (!result) return std::nullopt;
    return std::move(*result);
}

void install_keyring_device_key_provider(KeyringOptions options) {
    set_device_key_provider([options = std::move(options)](bool create) { return keyring_device_key(create, options); });
}

}  // namespace brenlow
