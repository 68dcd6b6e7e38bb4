#pragma once
// Fresh single-threaded GLib runtimes for desktop jobs, and the session-bus connections they open.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace brenlow {

// Drops the messages that GLib and the libraries on top of it (GTK, the indicator library) would print:
// the program writes nothing to standard error but its own start-up notices. Call once, first thing in main.
void silence_library_logs() noexcept;

// Owns one reference of a GObject (a bus connection, a proxy) and drops it when destroyed.
template <class T>
class GObjectRef {
public:
    GObjectRef() = default;
    explicit GObjectRef(T* object) noexcept : object_(object) {}
    ~GObjectRef() { reset(); }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    void reset() noexcept {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }
    [[nodiscard]] T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Why a job could not run on a fresh runtime.
enum class RuntimeError { Unavailable };

// A GLib main context of its own, made the thread-default context of the current thread for as long as
// the object lives, so that signals and timers of the job are dispatched here and nowhere else.
class GlibRuntime {
public:
    GlibRuntime();
    ~GlibRuntime();
    GlibRuntime(const GlibRuntime&) = delete;
    GlibRuntime& operator=(const GlibRuntime&) = delete;

    [[nodiscard]] GMainContext* context() const noexcept { return context_; }

    // Dispatches this context's events until `done` returns true or the deadline passes (no deadline:
    // waits as long as it takes). Returns `done()` at the end.
    bool run_until(const std::function<bool()>& done,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Dispatches events for the given time (the runtime's timer).
    void sleep_for(std::chrono::milliseconds duration);

private:
    GMainContext* context_ = nullptr;
};

// Builds a fresh runtime on the current thread, runs the job on it to completion and returns its result.
// Unavailable when the runtime cannot be built (the job then does not run). Must not be called on a thread
// that is already driving another job's runtime.
template <class T>
[[nodiscard]] Result<T, RuntimeError> run_on_fresh_runtime(const std::function<T(GlibRuntime&)>& job) {
    std::optional<GlibRuntime> runtime;
    try {
        runtime.emplace();
    } catch (...) {
        return fail(RuntimeError::Unavailable);
    }
    if (runtime->context() == nullptr) return fail(RuntimeError::Unavailable);
    return job(*runtime);
}

// Opens a connection of its own to a message bus: the given address, or the session bus's standard address
// (DBUS_SESSION_BUS_ADDRESS, else the socket under XDG_RUNTIME_DIR). The connection does not end the
// process when the bus goes away. Must be called with the job's runtime as the thread-default context.
// Empty when no connection could be made.
[[nodiscard]] GObjectRef<GDBusConnection> open_bus_connection(const std::optional<std::string>& address,
                                                              GCancellable* cancellable = nullptr);

// As above, giving up at the deadline (a bus that accepts the connection but never answers).
[[nodiscard]] GObjectRef<GDBusConnection> open_bus_connection(GlibRuntime& runtime,
                                                              const std::optional<std::string>& address,
                                                              std::chrono::steady_clock::time_point deadline);

// The address a connection opened by open_bus_connection was opened with; nothing for another connection.
[[nodiscard]] std::optional<std::string> bus_connection_address(GDBusConnection* connection);

}  // namespace brenlow
