#pragma once
// Work on untrusted input whose time cannot be bounded beforehand (decoding an image and looking for QR
// codes in it), run in a child process that is killed when it takes too long or is no longer wanted.
#include <chrono>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/result.hpp"

namespace brenlow {

// Why a child job gave no answer.
enum class ChildJobError {
  Cancelled,  // `stop` was requested: the child was killed
  TimedOut,   // the time limit passed: the child was killed
  Failed,     // no child could be started, it ended abnormally, or its answer was over the limit
};

// Runs `job` in a forked copy of this process and returns the bytes it answered. The child runs `job`
// alone (no other thread of this process exists there), with every signal at its default action and
// none blocked, and with no descriptor of this process but its answer pipe (0, 1 and 2 are /dev/null);
// it writes its answer to the pipe and exits at once, running no exit handlers. So `job` must only
// compute (no locks of other threads, no I/O). No child is forked while library work holds
// hold_off_child_jobs(). The calling thread waits, checking `stop` every 20 ms; at `time_limit` (counted
// from the fork) or on a stop request the child is killed. The child is always reaped before this returns.
[[nodiscard]] Result<std::string, ChildJobError> run_child_job(const std::function<std::string()>& job,
                                                               std::chrono::milliseconds time_limit,
                                                               std::size_t max_answer, std::stop_token stop = {});

// Held by work in this process that a child job's work does too (decoding images, reading QR codes):
// those libraries take locks of their own (on every WebP decode, for instance), and a child forked
// while another thread held one would wait for it until killed. No child job is forked while any
// holder remains; a thread holding it must not run a child job itself.
[[nodiscard]] std::shared_lock<std::shared_timed_mutex> hold_off_child_jobs();

// How close_other_descriptors finds the descriptors to close.
enum class DescriptorSweep {
  CloseRange,  // the kernel's close_range, falling back to the listing where the kernel has none (before 5.9)
  Listing,     // the numbers listed in /proc/self/fd, or every number below the limit where /proc is missing
};

// Closes every descriptor of this process above 2 except `keep`. Async-signal-safe: for a forked child.
void close_other_descriptors(int keep, DescriptorSweep sweep = DescriptorSweep::CloseRange) noexcept;

}  // namespace brenlow
