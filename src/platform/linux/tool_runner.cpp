#include "platform/linux/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/files.hpp"
#include "core/secret.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/spawn.hpp"

namespace brenlow {

namespace {

// What a tool prints may be a secret (wl-paste's clipboard text or image): the room a growing output
// leaves behind is wiped, as is the output of a run that failed.
struct ToolOutput {
  std::string text;
  ToolOutput() = default;
  ToolOutput(const ToolOutput&) = delete;
  ToolOutput& operator=(const ToolOutput&) = delete;
  ~ToolOutput() { wipe_string(text); }

  void append(const char* data, std::size_t size) {
    if (text.size() + size > text.capacity()) {
      std::string grown;
      grown.reserve(std::max(2 * text.capacity(), text.size() + size));
      grown.append(text);
      wipe_string(text);
      text = std::move(grown);
    }
    text.append(data, size);
  }
};

// Writes all of `data`, stopping early when the reader has gone (a helper that reads nothing).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                    std::chrono::milliseconds time_limit, std::size_t max_output) {
  if (argv.empty()) return {};
  auto in = make_pipe();
  auto out = make_pipe();
  if (!in || !out) return {};

  // A helper that exits before reading its input must not end this process with SIGPIPE: while this
  // thread writes, the signal is blocked (the write then fails with EPIPE). The helper itself starts
  // with no signal blocked.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  auto started = spawn_process({.argv = argv,
                                .search_path = true,
                                .in = ChildStream::descriptor(in->read.get()),
                                .out = ChildStream::descriptor(out->write.get())});
  in->read.reset();
  out->write.reset();
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return {};
  }
  Child child(*started);
  if (input) write_all(in->write.get(), *input);
  in->write.reset();
  // A SIGPIPE raised by the writes above is still pending for this thread: take it before unblocking.
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit;
  ToolResult result;
  ToolOutput output;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      child.kill_on_exit();
      result.status = ToolStatus::TimedOut;
      return result;
    }
    pollfd p{out->read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      child.kill_on_exit();
      return result;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    const ssize_t n = ::read(out->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      child.kill_on_exit();
      return result;
    }
    if (n == 0) break;
    if (output.text.size() + static_cast<std::size_t>(n) > max_output) {
      child.kill_on_exit();
      result.status = ToolStatus::TooLarge;
      return result;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    secure_wipe(buffer, static_cast<std::size_t>(n));
  }
  // The output is closed; the helper gets the rest of the time to exit.
  std::optional<ChildExit> exit;
  while (!(exit = child.try_wait())) {
    if (Clock::now() >= deadline) {
      child.kill_on_exit();
      result.status = ToolStatus::TimedOut;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (*exit == ChildExit::Success) {
    result.status = ToolStatus::Ok;
    result.output = std::move(output.text);
  }
  return result;
}

}  // namespace brenlow
