#pragma once
// Runs a helper program with a fixed argument vector, feeding its standard input from memory and
// collecting its standard output up to a limit, under a time limit.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// How a helper program's run ended.
enum class ToolStatus {
  Ok,        // exited with status 0; `output` holds everything it wrote
  Failed,    // could not start, or exited otherwise (non-zero status, a signal)
  TooLarge,  // wrote more than the output limit: it was stopped and its output dropped, never cut short
  TimedOut,  // still running at the time limit: it was stopped
};

struct ToolResult {
  ToolStatus status = ToolStatus::Failed;
  std::string output;  // empty unless status is Ok
};

// Starts argv[0] (searched on PATH) with `argv`, writes `input` (when given) to its standard input and
// closes it, and reads its standard output until it closes, the output passes `max_output` bytes, or
// `time_limit` has passed. A helper that is stopped early is killed and reaped. Its standard error is
// left as the program's own.
[[nodiscard]] ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                  std::chrono::milliseconds time_limit, std::size_t max_output);

}  // namespace brenlow
