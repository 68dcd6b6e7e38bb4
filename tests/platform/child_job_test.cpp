#include "platform/linux/child_job.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/temp_dir.hpp"
#include "platform/bus_fixture.hpp"
#include "platform/ignored_sigchld.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Whether a process of this id still exists (a zombie counts: it was not reaped).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A job that notes its process id in `file`, then never ends.
std::function<std::string()> endless_job(const std::filesystem::path& file) {
  return [file]() -> std::string {
    std::ofstream(file) << ::getpid();
    for (;;) ::pause();
  };
}

pid_t noted_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ChildJob, AnswersWhatTheJobComputedInAnotherProcess) {
  const pid_t parent = ::getpid();
  auto answer = run_child_job([&] { return std::to_string(::getpid() != parent) + " " + std::string(200000, 'x'); },
                              5s, 1 << 20);
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(*answer, "1 " + std::string(200000, 'x'));
}

TEST(ChildJob, AJobPastItsTimeIsKilledAndReaped) {
  test::TempDir dir;
  const auto file = dir.path() / "pid";
  auto answer = run_child_job(endless_job(file), 300ms, 1024);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ChildJobError::TimedOut);
  const pid_t pid = noted_pid(file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildJob, AStopRequestKillsTheJobAtOnce) {
  test::TempDir dir;
  const auto file = dir.path() / "pid";
  std::stop_source stop;
  std::thread canceller([&] {
    while (noted_pid(file) == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto answer = run_child_job(endless_job(file), 60s, 1024, stop.get_token());
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ChildJobError::Cancelled);
  EXPECT_FALSE(process_exists(noted_pid(file)));
}

TEST(ChildJob, ACrashOrAnAnswerOverTheLimitIsAFailure) {
  const struct {
    const char* name;
    std::function<std::string()> job;
  } rows[] = {
      {"abort", []() -> std::string { std::abort(); }},
      {"exception", []() -> std::string { throw std::runtime_error("no"); }},
      {"answer over the limit", [] { return std::string(2000, 'x'); }},
  };
  for (const bool sigchld_ignored : {false, true}) {
    SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "SIGCHLD at its default");
    std::optional<test::IgnoredSigchld> ignored;
    if (sigchld_ignored) ignored.emplace();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto answer = run_child_job(row.job, 5s, 1000);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), ChildJobError::Failed);
    }
  }
}

// A process hardened as the program starts, launched with core files allowed and SIGCHLD ignored: its
// child jobs can be neither dumped nor traced, write no core file and can read their own children's exit.
TEST(ChildJob, AfterTheStartUpHardeningAChildCannotBeDumped) {
  std::optional<test::IgnoredSigchld> ignored(std::in_place);
  test::ChildProcess helper({"sh", "-c", "ulimit -c unlimited && exec \"$0\" child-state", test::helper_program()},
                            test::environment_with({}));
  ignored.reset();
  EXPECT_EQ(helper.read_line(), "dumpable 0 core 0 sigchld default");
}

}  // namespace
}  // namespace brenlow
