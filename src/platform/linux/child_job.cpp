#include "platform/linux/child_job.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "platform/linux/child_process.hpp"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds stop_check{20};

// In the child: writes the whole answer; false when the reader has gone.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void child_main(const std::function<std::string()>& job, int answer_fd) {
  int status = 1;
  try {
    status = write_all(answer_fd, job()) ? 0 : 1;
  } catch (...) {
    status = 1;
  }
  ::_exit(status);
}

}  // namespace

Result<std::string, ChildJobError> run_child_job(const std::function<std::string()>& job,
                                                 std::chrono::milliseconds time_limit, std::size_t max_answer,
                                                 std::stop_token stop) {
  auto answer_pipe = make_pipe();
  if (!answer_pipe) return fail(ChildJobError::Failed);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(ChildJobError::Failed);
  if (pid == 0) {
    // The child does not outlive this process (the thread that forked it waits for it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    answer_pipe->read.reset();
    child_main(job, answer_pipe->write.get());
  }
  Child child(pid);
  answer_pipe->write.reset();
  // Every way out before the answer is complete kills the child first.
  const auto stopped = [&child](ChildJobError error) {
    child.kill_on_exit();
    return fail(error);
  };

  const auto deadline = Clock::now() + time_limit;
  std::string answer;
  char buffer[65536];
  for (;;) {
    if (stop.stop_requested()) return stopped(ChildJobError::Cancelled);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return stopped(ChildJobError::TimedOut);
    pollfd p{answer_pipe->read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, stop_check).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return stopped(ChildJobError::Failed);
    if (ready == 0) continue;
    const ssize_t n = ::read(answer_pipe->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stopped(ChildJobError::Failed);
    if (n == 0) break;
    if (answer.size() + static_cast<std::size_t>(n) > max_answer) return stopped(ChildJobError::Failed);
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // The answer is complete once the child closed its end; it exits right after.
  if (child.wait() != ChildExit::Success) return fail(ChildJobError::Failed);
  return answer;
}

}  // namespace brenlow
