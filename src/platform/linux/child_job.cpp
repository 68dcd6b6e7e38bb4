#include "platform/linux/child_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/files.hpp"
#include "platform/linux/child_process.hpp"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds stop_check{20};

std::shared_timed_mutex& fork_gate() {
  static std::shared_timed_mutex gate;
  return gate;
}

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

bool close_range_of(unsigned first, unsigned last) {
  return first > last || ::syscall(SYS_close_range, first, last, 0u) == 0;
}

// Closes the descriptors above 2 but `keep` that /proc/self/fd lists, read with getdents64 into a buffer
// on the stack (no allocation in a forked child); false when the list cannot be read.
bool close_listed_descriptors(int keep) noexcept {
  const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return false;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, list, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      if (*digit == '\0' || *digit == '.') continue;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (fd > 2 && fd != keep && fd != list) ::close(fd);
    }
  }
  ::close(list);
  return true;
}

// Every signal at its default action and none blocked: the child must not run this process's handlers
// (the stop request's would only note it, and the child would go on) nor keep its mask.
void reset_signals() noexcept {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &defaults, nullptr);  // the C library refuses its own: harmless
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Leaves the child with its answer pipe (returned, above 2) and 0, 1 and 2 on /dev/null: the
// libraries' stray messages go nowhere, and no descriptor opened later takes one of those numbers.
// The fork kept every descriptor of this process (O_CLOEXEC acts only at exec): its X and bus
// connections, HTTP sockets, the instance listener and the lock of the data directory.
int isolate_descriptors(int answer) noexcept {
  if (answer <= 2) answer = ::fcntl(answer, F_DUPFD, 3);
  if (answer < 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null < 0) {
      ::close(fd);
    } else if (null != fd) {
      ::dup2(null, fd);
    }
  }
  close_other_descriptors(answer);
  return answer;
}

[[noreturn]] void child_main(const std::function<std::string()>& job, int answer_fd) {
  reset_signals();
  answer_fd = isolate_descriptors(answer_fd);
  int status = 1;
  try {
    status = write_all(answer_fd, job()) ? 0 : 1;
  } catch (...) {
    status = 1;
  }
  ::_exit(status);
}

}  // namespace

void close_other_descriptors(int keep, DescriptorSweep sweep) noexcept {
  if (sweep == DescriptorSweep::CloseRange) {
    if (keep <= 2 && close_range_of(3, ~0u)) return;
    if (keep > 2 && close_range_of(3, static_cast<unsigned>(keep) - 1) &&
        close_range_of(static_cast<unsigned>(keep) + 1, ~0u)) {
      return;
    }
  }
  if (close_listed_descriptors(keep)) return;
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 1u << 20) : 1024;
  for (rlim_t fd = 3; fd < most; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

std::shared_lock<std::shared_timed_mutex> hold_off_child_jobs() { return std::shared_lock(fork_gate()); }

Result<std::string, ChildJobError> run_child_job(const std::function<std::string()>& job,
                                                 std::chrono::milliseconds time_limit, std::size_t max_answer,
                                                 std::stop_token stop) {
  auto answer_pipe = make_pipe();
  if (!answer_pipe) return fail(ChildJobError::Failed);
  const pid_t parent = ::getpid();
  // The gate is held only across the fork; the child never touches its copy.
  std::unique_lock forks(fork_gate(), std::defer_lock);
  while (!forks.try_lock_for(stop_check)) {
    if (stop.stop_requested()) return fail(ChildJobError::Cancelled);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child does not outlive this process (the thread that forked it waits for it). It is never
    // dumpable, also when forked by a process that was not hardened: it decodes hostile input, and a
    // crash is an outcome to expect there.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_DUMPABLE, 0);
    if (::getppid() != parent) ::_exit(1);
    child_main(job, answer_pipe->write.get());
  }
  forks.unlock();
  if (pid < 0) return fail(ChildJobError::Failed);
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
