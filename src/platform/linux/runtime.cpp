/*
 * Gives each job its own GLib main context, made the thread-default context for as long as a
 * GlibRuntime lives. run_until drives that context, and a one-shot timer wakes each blocking wait
 * so that a deadline bounds it. Bus connections are opened either synchronously or asynchronously
 * on that context, the asynchronous attempt being cancelled at its deadline while its callback is
 * still awaited. Each opened connection carries the address it was opened with, which
 * bus_connection_address reads back.
 */
#include "platform/linux/runtime.hpp"

#include <algorithm>
#include <cstdint>

namespace brenlow {
namespace {

// open_bus_connection stores the address under this key and bus_connection_address reads it back,
// so both must use this constant.
constexpr const char* address_key = "brenlow-bus-address";

// Hands the connection the address it was opened with (taking the string).
void keep_address(GDBusConnection* connection, gchar* address) {
    // g_free runs when the connection is finalised, so from here on the connection owns the string
    // and the caller must not free it.
    g_object_set_data_full(G_OBJECT(connection), address_key, address, g_free);
}

}  // namespace

GlibRuntime::GlibRuntime() : context_(g_main_context_new()) {
    if (context_ != nullptr) g_main_context_push_thread_default(context_);
}

GlibRuntime::~GlibRuntime() {
    // A runtime whose context could not be made pushed nothing, so there is nothing to pop or
    // drop.
    if (context_ == nullptr) return;
    // Sources that finished objects left behind (idle unrefs of GDBus) still run before the context goes.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

bool GlibRuntime::run_until(const std::function<bool()>& done,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    // done is checked before any iteration, so a condition that already holds returns at once
    // without dispatching.
    while (!done()) {
        if (!deadline) {
            g_main_context_iteration(context_, TRUE);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A deadline that has already passed ends the loop without another iteration.
        if (now >= *deadline) break;
        // A timer wakes the blocking iteration at the deadline at the latest.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        // Rounding up keeps the timer from firing early: 2.4 ms left becomes 3 ms. The clamp keeps
        // a distant deadline within the millisecond count the timer accepts.
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), G_MAXINT)));
        // The callback only removes the source: its firing serves just to wake the blocking
        // iteration.
        g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
        g_main_context_iteration(context_, TRUE);
        // The timer goes after every pass, fired or not, so each pass arms one fresh timer for the
        // time left and none pile up.
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    // done() is asked again because the last dispatched event may have finished the job right at
    // the deadline.
    return done();
}

void GlibRuntime::sleep_for(std::chrono::milliseconds duration) {
    // The condition never holds, so run_until returns only at the deadline, dispatching events
    // until then.
    run_until([] { return false; }, std::chrono::steady_clock::now() + duration);
}

GObjectRef<GDBusConnection> open_bus_connection(const std::optional<std::string>& address,
                                                GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* found = nullptr;
    if (address) {
        found = g_strdup(address->c_str());
    } else {
        found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
        if (found == nullptr) {
            g_clear_error(&error);
            return {};
        }
    }
    // These flags make GIO authenticate and register with the bus before the connection is
    // returned.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        found,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (connection == nullptr) {
        g_free(found);
        g_clear_error(&error);
        return {};
    }
    keep_address(connection, found);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return GObjectRef<GDBusConnection>(connection);
}

GObjectRef<GDBusConnection> open_bus_connection(GlibRuntime& runtime, const std::optional<std::string>& address,
                                                std::chrono::steady_clock::time_point deadline) {
    GError* error = nullptr;
    // The session address lookup is not bounded by the deadline, only the connection attempt
    // below.
    gchar* found = address ? g_strdup(address->c_str()) : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) {
        g_clear_error(&error);
        return {};
    }
    // Pending lives on this stack frame, which the function leaves only after the callback has set
    // done.
    struct Pending {
        bool done = false;
        GDBusConnection* connection = nullptr;
    };
    // The callback always runs, a cancelled attempt included, and is waited for below.
    Pending pending_state;
    Pending* pending = &pending_state;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        found,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Pending*>(data);
            GError* failure = nullptr;
            // A failed or cancelled attempt leaves connection null; the error's detail is dropped.
            state->connection = g_dbus_connection_new_for_address_finish(result, &failure);
            g_clear_error(&failure);
            state->done = true;
        },
        pending);
    // Once the deadline has passed, the attempt is cancelled and the wait goes on without a limit,
    // because the callback still writes into pending.
    if (!runtime.run_until([&] { return pending->done; }, deadline)) {
        g_cancellable_cancel(cancellable);
        runtime.run_until([&] { return pending->done; });
    }
    g_object_unref(cancellable);
    GDBusConnection* connection = pending->connection;
    // A connection that completed just as the cancel arrived is still returned.
    if (connection == nullptr) {
        g_free(found);
        return {};
    }
    keep_address(connection, found);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return GObjectRef<GDBusConnection>(connection);
}

std::optional<std::string> bus_connection_address(GDBusConnection* connection) {
    const auto* address = static_cast<const gchar*>(g_object_get_data(G_OBJECT(connection), address_key));
    if (address == nullptr) return std::nullopt;
    return std::string(address);
}

namespace {

// Every message is reported as handled, so nothing reaches standard error.
GLogWriterOutput drop_log_message(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void silence_library_logs() noexcept {
    // GLib accepts a writer only once per process, so this has to run before anything else logs or
    // sets one.
    g_log_set_writer_func(drop_log_message, nullptr, nullptr);
}

}  // namespace brenlow
