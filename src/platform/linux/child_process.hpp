#pragma once
// A started child process that is killed when asked and always reaped when its owner goes.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

namespace brenlow {

// How a child's run ended, as far as its parent can tell.
enum class ChildExit {
  Success,  // it exited with status 0
  Failure,  // another status, a signal, or no status to be had: waitpid failed (ECHILD where SIGCHLD is
            // ignored, since the kernel then reaps children itself and keeps no status)
};

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (kill_) ::kill(pid_, SIGKILL);
    (void)wait();
  }
  // The child is killed before it is reaped (it is still running; never call this after a wait).
  void kill_on_exit() { kill_ = true; }
  // How the child ended once it has (reaping it), nothing while it runs.
  std::optional<ChildExit> try_wait() {
    if (exit_) return exit_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    exit_ = r == pid_ ? exit_of(status) : ChildExit::Failure;
    return exit_;
  }
  // Waits for the child and reaps it.
  ChildExit wait() {
    if (exit_) return *exit_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    exit_ = r == pid_ ? exit_of(status) : ChildExit::Failure;
    return *exit_;
  }

 private:
  static ChildExit exit_of(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildExit::Success : ChildExit::Failure;
  }

  pid_t pid_;
  bool kill_ = false;
  std::optional<ChildExit> exit_;
};

}  // namespace brenlow
