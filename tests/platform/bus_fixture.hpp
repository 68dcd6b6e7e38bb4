#pragma once
// Private message buses and fake desktop services for the platform tests. Every process started here is
// stopped by its pid when its object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/temp_dir.hpp"
#include "support/test_time.hpp"

extern char** environ;

namespace brenlow::test {

// The environment of the process with some variables replaced (nullopt removes one).
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) out.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// A child process with its standard output on a pipe, stopped (SIGTERM, then waited for) by its pid.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::optional<std::string> stdin_text = std::nullopt) {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (stdin_text && ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (stdin_text) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        std::vector<std::string> args_copy = args;
        std::vector<char*> argv;
        for (auto& a : args_copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        std::vector<char*> envp;
        for (auto& e : env_copy) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_fd_ = out[0];
        if (stdin_text) {
            ::close(in[0]);
            (void)!::write(in[1], stdin_text->data(), stdin_text->size());
            ::close(in[1]);
        }
    }
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), output_fd_(std::exchange(other.output_fd_, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            output_fd_ = std::exchange(other.output_fd_, -1);
        }
        return *this;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // One line of the child's output (without the line feed); nullopt at its end or when no line came
    // within the time limit (scaled for slow machines).
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string line;
        char c;
        const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{output_fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t n = ::read(output_fd_, &c, 1);
            if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
            if (c == '\n') return line;
            line += c;
        }
    }

    // The rest of the output and the exit status (the child is waited for).
    std::pair<std::string, int> finish() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output_fd_, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        int status = -1;
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
        return {all, status};
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(std::exchange(pid_, -1), nullptr, 0);
        }
        if (output_fd_ >= 0) ::close(std::exchange(output_fd_, -1));
    }

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
};

// A dbus-daemon of its own, listening in a temporary directory. With `service_dirs` false it has no
// service directories at all, so a name that nobody owns cannot be started on demand either.
class PrivateBus {
public:
    explicit PrivateBus(bool service_dirs = false) {
        const std::filesystem::path config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>session</type>\n"
                                 "  <listen>unix:dir=" << dir_.path().string() << "</listen>\n"
                              << (service_dirs ? "  <standard_session_servicedirs/>\n" : "")
                              << "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                 "  </policy>\n</busconfig>\n";
        process_ = ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"},
                                environment_with({}));
        if (auto line = process_.read_line()) address_ = *line;
    }
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }
    // The environment of the process with this bus as the session bus.
    [[nodiscard]] std::vector<std::string> env(std::map<std::string, std::optional<std::string>> more = {}) const {
        more["DBUS_SESSION_BUS_ADDRESS"] = address_;
        return environment_with(more);
    }
    // Stops the daemon now (a bus that goes away under its clients).
    void stop() { process_.stop(); }

private:
    TempDir dir_;
    ChildProcess process_;
    std::string address_;
};

// A fake service written in Python (tests/platform/fakes), started on a bus; ready once it printed "ready".
class FakeService {
public:
    FakeService(const PrivateBus& bus, const std::string& script, std::vector<std::string> args = {},
                std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(BRENLOW_SOURCE_DIR) + "/tests/platform/fakes/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = ChildProcess(argv, bus.env(std::move(env)));
        ready_ = process_.read_line() == std::optional<std::string>("ready");
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return process_.read_line(limit);
    }

private:
    ChildProcess process_;
    bool ready_ = false;
};

// Calls a method on a bus (its own connection) and returns the reply, or nullptr.
inline GVariant* call_on_bus(const std::string& address, const char* destination, const char* path,
                             const char* interface, const char* method, GVariant* args = nullptr,
                             const GVariantType* reply_type = nullptr) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return reply;
}

// A real gnome-keyring-daemon (secrets only) on a private bus, with HOME and the XDG directories in a
// temporary directory and its login keyring unlocked with a test password. ready() once the daemon owns
// the Secret Service's name; stopped by its pid when the object goes.
class RealKeyring {
public:
    RealKeyring()
        : env_{{"HOME", home_.path().string()},
               {"XDG_DATA_HOME", (home_.path() / "data").string()},
               {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
               {"XDG_RUNTIME_DIR", home_.path().string()},
               {"DISPLAY", std::nullopt}} {
        daemon_ = ChildProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                               bus_.env(env_), std::string("pw"));
        for (int i = 0; i < 200 && !ready_; ++i) {
            GVariant* reply = call_on_bus(bus_.address(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner",
                                          g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"));
            if (reply != nullptr) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                ready_ = has;
            }
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const PrivateBus& bus() const { return bus_; }
    // The environment of a process that uses this keyring, with more variables replaced.
    [[nodiscard]] std::vector<std::string> env(std::map<std::string, std::optional<std::string>> more = {}) const {
        more.insert(env_.begin(), env_.end());
        return bus_.env(std::move(more));
    }

private:
    TempDir home_;
    PrivateBus bus_;
    std::map<std::string, std::optional<std::string>> env_;
    ChildProcess daemon_;
    bool ready_ = false;
};

// The path of a helper program built beside the test binary.
inline std::string helper_program() { return std::string(BRENLOW_BINARY_DIR) + "/tests/platform/brenlow_platform_helper"; }

}  // namespace brenlow::test
