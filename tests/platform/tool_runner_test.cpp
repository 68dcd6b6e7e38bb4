/*
 * Checks run_tool, which starts a helper with optional standard input, a time limit and an output
 * cap, and returns a ToolResult holding a status and the captured output. Every case here except
 * the missing-tool one goes through shell, which wraps a script in sh -c. The tests cover the
 * exact output limit, exit and signal failures, time limits, input delivery, ignored SIGCHLD and
 * wiping of released output buffers.
 */
#include "platform/linux/tool_runner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ignored_sigchld.hpp"
#include "support/released_block.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Hands the arguments to run_tool in its order: input, then time limit, then output cap.
ToolResult shell(const std::string& script, std::size_t max_output, std::chrono::milliseconds time = 5s,
                 std::optional<std::string_view> input = std::nullopt) {
  return run_tool({"sh", "-c", script}, input, time, max_output);
}

TEST(ToolRunner, OutputUpToTheLimitIsKeptWholeAndMoreFails) {
  const ToolResult exact = shell("head -c 3000000 /dev/zero", 3'000'000);
  EXPECT_EQ(exact.status, ToolStatus::Ok);
  EXPECT_EQ(exact.output.size(), 3'000'000u);

  // One byte past the 3,000,000 cap is enough to turn the result into TooLarge.
  const ToolResult over = shell("head -c 3000001 /dev/zero", 3'000'000);
  EXPECT_EQ(over.status, ToolStatus::TooLarge);
  EXPECT_TRUE(over.output.empty()) << "nothing of a cut output is handed on";
}

// What a helper prints may be a secret (wl-paste's text or image): the buffers a growing output lets go
// of, and the output of a run that failed, are wiped.
TEST(ToolRunner, NoCopyOfTheOutputIsLeftInTheBlocksItLetsGo) {
  const std::string secret = "JBVNA2OSYKSH2XFCCYBWP1WFMARK3AFT";
  const std::string print = "printf %s%s JBSWY3DPEHPK3PXP JBSWY3DPEHPK3PXQ";  // the script holds no copy
  const struct {
    const char* name;
    std::string script;
    std::size_t max_output;
    ToolStatus status;
  } rows[] = {
      {"an output that grows", print + "; head -c 400000 /dev/zero", 1'000'000, ToolStatus::Ok},
      {"an output over the limit", print + "; head -c 400000 /dev/zero", 100'000, ToolStatus::TooLarge},
      {"a helper that fails", print + "; exit 3", 1'000, ToolStatus::Failed},
  };
  const test::SecretPieces pieces({secret});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto watch = std::make_unique<test::ReleasedPiecesWatch>(pieces);
    const ToolResult result = shell(row.script, row.max_output);
    // Read while the watch is still live, so the tally covers the run just made.
    const std::size_t released_with_secret = watch->blocks_holding();
    watch.reset();
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(released_with_secret, 0u) << "blocks went back to the heap holding the output";
  }
}

TEST(ToolRunner, ExitStatusAndTimeLimit) {
  EXPECT_EQ(shell("printf abc", 16).output, "abc");
  EXPECT_EQ(shell("printf abc; exit 3", 16).status, ToolStatus::Failed);
  // A helper that cannot be started gets the same Failed status as one that exits non-zero.
  EXPECT_EQ(run_tool({"brenlow-no-such-tool"}, std::nullopt, 1s, 16).status, ToolStatus::Failed);
  EXPECT_EQ(shell("sleep 5", 16, 200ms).status, ToolStatus::TimedOut);
  // Output closed early, the helper still running: it gets the rest of the time, then is stopped.
  EXPECT_EQ(shell("exec >/dev/null; sleep 5", 16, 200ms).status, ToolStatus::TimedOut);
}

TEST(ToolRunner, WithSigchldIgnoredAFailedHelperIsAFailure) {
  // With SIGCHLD ignored the kernel reaps children itself, so waitpid cannot collect their status;
  // a run must still count as Failed.
  test::IgnoredSigchld ignored;
  const struct {
    const char* name;
    const char* script;
  } rows[] = {
      {"exit status 3", "printf abc; exit 3"},
      {"killed by a signal", "kill -KILL $$"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolResult result = shell(row.script, 16);
    EXPECT_EQ(result.status, ToolStatus::Failed);
    // The abc printed before exit 3 is not handed on.
    EXPECT_EQ(result.output, "");
  }
}

TEST(ToolRunner, InputReachesTheHelperAndOneThatReadsNothingDoesNotEndUs) {
  EXPECT_EQ(shell("cat", 64, 5s, std::string_view("entrada")).output, "entrada");
  // 4 << 20 is 4,194,304 bytes, more than a pipe holds, so writing meets a read end the helper
  // closed unread; the run stays Ok and the test process lives.
  const std::string big(4 << 20, 'x');
  EXPECT_EQ(shell("exit 0", 16, 5s, std::string_view(big)).status, ToolStatus::Ok);
}

}  // namespace
}  // namespace brenlow
