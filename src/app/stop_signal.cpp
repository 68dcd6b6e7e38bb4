#include "app/stop_signal.hpp"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace brenlow {
namespace {

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void note_stop(int) { stop.store(true); }

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes go on; the frame loop's wait for events returns and sees the request.
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT}) {
    // A signal the process was started ignoring (a background job's SIGINT) stays ignored.
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) sigaction(sig, &action, nullptr);
  }
}

bool stop_requested() { return stop.load(); }

}  // namespace brenlow
