#pragma once
// The program itself as a test starts it: one process with an environment of its own, stopped by its
// pid, and what its window shows on the screen.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/test_time.hpp"
#include "ui/xvfb.hpp"

extern char** environ;

namespace brenlow::test {

inline const std::string program = std::string(BRENLOW_BINARY_DIR) + "/brenlow";

// One run of the program with its own environment; stopped by its pid.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::filesystem::path& stderr_file) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No session bus unless the test gives one: otherwise GLib would autolaunch one (and an
    // accessibility bus) that outlives no pid we own.
    std::vector<std::string> env_s = env;
    const bool own_bus = std::any_of(env.begin(), env.end(),
                                     [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    if (!own_bus) env_s.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/brenlow-test-bus");
    env_s.push_back("NO_AT_BRIDGE=1");
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "BRENLOW_DATA_DIR" || key == "VK_ICD_FILENAMES" ||
          key == "DBUS_SESSION_BUS_ADDRESS" || key == "NO_AT_BRIDGE")
        continue;
      env_s.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A test runner started in the background ignores SIGINT, and that would pass on to the program:
    // it gets the signals' default handling, as from a terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() { kill(SIGKILL); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The exit status, once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (status_) return status_;
    const auto end = Clock::now() + scaled(limit);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  [[nodiscard]] bool running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }
  // The process id while the process runs or is not yet reaped; -1 afterwards.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Sends `signal` to the process while it is this run's own (never to -1, which names every process).
  void signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  void kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = 128 + signal;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Pixels of the screen near a colour, read from a screenshot of the root window.
inline int count_pixels(const std::string& display, int r, int g, int b, int tolerance = 6) {
  const std::string ppm = test::run_output("DISPLAY=" + display + " import -depth 8 -window root ppm:- 2>/dev/null");
  std::istringstream in(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0) return -1;
  const std::size_t offset = static_cast<std::size_t>(in.tellg());
  int count = 0;
  for (std::size_t i = offset; i + 2 < ppm.size(); i += 3) {
    const auto p = reinterpret_cast<const unsigned char*>(ppm.data() + i);
    if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) ++count;
  }
  return count;
}

inline int accent_pixels(const std::string& display) { return count_pixels(display, 245, 165, 36, 40); }

inline bool wait_for_badge(const std::string& display, std::chrono::milliseconds limit) {
  return eventually([&] { return accent_pixels(display) > 20; }, limit, std::chrono::milliseconds(100));
}

inline std::string read_text(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

}  // namespace brenlow::test
