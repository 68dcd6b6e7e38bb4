/*
 * Polls desktop services over D-Bus with blocking calls, each bounded by the caller's limit, and
 * writes the answers into the shared DesktopState atomics. One cycle asks for idle time, the
 * screensaver state (trying a second service name when the first does not answer), the portal's
 * colour-scheme setting and whether the tray watcher name has an owner. monitor_desktop_state
 * repeats cycles on one connection with a pause between them, and dbus_monitor_thread runs that on
 * a fresh GLib runtime for the process-wide state. A failed call becomes a fixed fallback value,
 * never an error.
 */
#include "platform/linux/dbus_monitor.hpp"

#include <memory>

#include "platform/linux/portal.hpp"

namespace brenlow {
namespace {

// Drops one reference for each variant it owns, so a VariantPtr must only hold references it owns,
// such as a call reply or a value taken out with g_variant_get.
struct VariantDeleter {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// A method call with the program's own limit; null on an error reply, a time-out or a reply of another type.
VariantPtr call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
                const char* member, GVariant* args, const char* reply_type, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    // Passing reply_type makes GDBus reject a reply of any other signature, which is how a
    // mistyped reply becomes null here.
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, member, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(limit.count()), nullptr, &error);
    // The error text is dropped: callers only tell a reply from null, so a time-out, an error
    // reply and a type mismatch all look the same.
    g_clear_error(&error);
    return VariantPtr(reply);
}

// The bus name doubles as the interface name; nullopt only when this service gives no usable
// reply, so the caller can try another one.
std::optional<bool> screensaver_active(GDBusConnection* connection, const char* name, const char* path,
                                       std::chrono::milliseconds limit) {
    VariantPtr reply = call(connection, name, path, name, "GetActive", nullptr, "(b)", limit);
    if (!reply) return std::nullopt;
    gboolean active = FALSE;
    g_variant_get(reply.get(), "(b)", &active);
    return active != FALSE;
}

// Any failure or unexpected shape gives 0, and only 1 and 2 pass through, so a reply of 7 is
// stored as 0.
std::uint8_t color_scheme(GDBusConnection* connection, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    VariantPtr reply(call_portal_sync(connection, "org.freedesktop.portal.Settings", "ReadOne",
                                      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                      G_VARIANT_TYPE("(v)"), static_cast<gint>(limit.count()), &error));
    g_clear_error(&error);
    if (!reply) return 0;
    GVariant* content = nullptr;
    // The "v" format hands back a reference that the caller owns, which VariantPtr then takes
    // over.
    g_variant_get(reply.get(), "(v)", &content);
    VariantPtr value(content);
    // Some portals wrap the number in one more variant.
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) value = VariantPtr(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return 0;
    const guint32 scheme = g_variant_get_uint32(value.get());
    return scheme == 1 || scheme == 2 ? static_cast<std::uint8_t>(scheme) : 0;
}

}  // namespace

// Each store follows its own call, so a reader may see this cycle's idle time next to the previous
// cycle's screensaver value.
void run_monitor_cycle(GDBusConnection* connection, DesktopState& state, std::chrono::milliseconds limit) {
    VariantPtr idle = call(connection, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)", limit);
    // Starts at idle_unknown so that a failed call publishes that value rather than leaving the
    // previous cycle's value in place.
    guint64 idle_ms = idle_unknown;
    if (idle) g_variant_get(idle.get(), "(t)", &idle_ms);
    state.idle_ms.store(idle_ms);

    std::optional<bool> active = screensaver_active(connection, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", limit);
    // Only a first service that gives no reply leads to the second; a first service that answers
    // false is final.
    if (!active) {
        active = screensaver_active(connection, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", limit);
    }
    // When neither service answers, the value is 0, the same as an inactive screensaver.
    state.screensaver_active.store(active.value_or(false) ? 1 : 0);

    state.color_scheme.store(color_scheme(connection, limit));

    VariantPtr watcher = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(b)", limit);
    gboolean present = FALSE;
    if (watcher) g_variant_get(watcher.get(), "(b)", &present);
    // A failed NameHasOwner call leaves present FALSE, so it is stored as 2 (absent); once probed,
    // the value never goes back to 0.
    state.tray_watcher.store(present ? 1 : 2);
}

void monitor_desktop_state(GlibRuntime& runtime, DesktopState& state, const MonitorOptions& options) {
    // One connection serves every cycle; when it cannot be opened, nothing is written.
    GObjectRef<GDBusConnection> connection = open_bus_connection(options.bus_address);
    if (!connection) return;
    while (true) {
        run_monitor_cycle(connection.get(), state, options.call_limit);
        // keep_going is asked only after a cycle, so once connected at least one cycle runs; an
        // empty function never ends the loop.
        if (options.keep_going && !options.keep_going()) return;
        runtime.sleep_for(options.pause);
    }
}

void dbus_monitor_thread() {
    (void)run_on_fresh_runtime<bool>([](GlibRuntime& runtime) {
        monitor_desktop_state(runtime, desktop_state());
        return true;
    });
}

}  // namespace brenlow
