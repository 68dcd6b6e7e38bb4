#include "platform/linux/process_hardening.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace brenlow {

void harden_process() noexcept {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Only the soft limit: the hard one stays, so that a program opened from here (the browser of a
  // link) can raise its own limit again; this process never does.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &core);
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  (void)::sigaction(SIGCHLD, &defaults, nullptr);
}

}  // namespace brenlow
