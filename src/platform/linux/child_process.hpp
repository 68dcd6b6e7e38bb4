#pragma once
// A started child process that is killed when asked and always reaped when its owner goes.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

namespace brenlow {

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
  // The exit status once the child has ended (reaping it), nothing while it runs.
  std::optional<int> try_wait() {
    if (reaped_) return status_;
    pid_t r;
    while ((r = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    reaped_ = true;  // also when waitpid failed: there is nothing left to wait for
    return status_;
  }
  // Waits for the child and reaps it.
  int wait() {
    if (reaped_) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_;
  bool kill_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace brenlow
