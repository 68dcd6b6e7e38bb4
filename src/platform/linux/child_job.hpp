#pragma once
// Work on untrusted input whose time cannot be bounded beforehand (decoding an image and looking for QR
// codes in it), run in a child process that is killed when it takes too long or is no longer wanted.
#include <chrono>
#include <cstddef>
#include <functional>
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
// alone (no other thread of this process exists there), writes its answer to a pipe and exits at once,
// running no exit handlers; so `job` must only compute (no locks of other threads, no I/O of this
// process's connections). The calling thread waits, checking `stop` every 20 ms; at `time_limit` or on a
// stop request the child is killed. The child is always reaped before this returns.
[[nodiscard]] Result<std::string, ChildJobError> run_child_job(const std::function<std::string()>& job,
                                                               std::chrono::milliseconds time_limit,
                                                               std::size_t max_answer, std::stop_token stop = {});

}  // namespace brenlow
