/*
 * Tests run_child_job, which runs a function in a forked child process and returns the function's
 * string or a ChildJobError. The result must come from a different pid. A job past its time limit
 * ends as TimedOut and a stop request ends it as Cancelled, and in both cases the child is killed
 * and reaped. An abort, an exception or an answer over the byte limit is Failed, whether SIGCHLD
 * is ignored or left at its default. Other tests run probes inside the job to check that the child
 * keeps only stdio on /dev/null plus its answer pipe, and starts with default, unblocked signals.
 */
#include "platform/linux/child_job.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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
  // Writing the pid to a file is how the test learns the child's pid, because this job never
  // returns an answer.
  return [file]() -> std::string {
    std::ofstream(file) << ::getpid();
    // The loop means a signal that is caught and returns does not end the job; only a kill does.
    for (;;) ::pause();
  };
}

// Returns 0 while the file does not exist or is still empty, which the canceller polls for.
pid_t noted_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ChildJob, AnswersWhatTheJobComputedInAnotherProcess) {
  const pid_t parent = ::getpid();
  // The answer is "1" only when getpid differs from the parent's pid. The 200002-byte answer fits
  // under the 1 << 20 (1048576) byte limit.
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
  // The process must be gone, zombie included, by the time run_child_job returns, so the job was
  // both killed and waited for.
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildJob, AStopRequestKillsTheJobAtOnce) {
  test::TempDir dir;
  const auto file = dir.path() / "pid";
  std::stop_source stop;
  // Waiting for the noted pid makes the stop request arrive while the child is running, not before
  // it has started.
  std::thread canceller([&] {
    while (noted_pid(file) == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The 60 s limit is far beyond the test's run, so Cancelled rather than TimedOut shows that the
  // token ended the job.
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
  // With SIGCHLD ignored, exited children are reaped automatically and their status cannot be
  // collected; a failing job must still come back as Failed.
  for (const bool sigchld_ignored : {false, true}) {
    SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "SIGCHLD at its default");
    std::optional<test::IgnoredSigchld> ignored;
    if (sigchld_ignored) ignored.emplace();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // A 2000-byte answer exceeds the 1000-byte limit.
      auto answer = run_child_job(row.job, 5s, 1000);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), ChildJobError::Failed);
    }
  }
}

// The descriptors of the process that runs the job, each with what it is open on ("N:/dev/null ").
std::string descriptor_list() {
  DIR* list = ::opendir("/proc/self/fd");
  if (list == nullptr) return "no list";
  std::map<int, std::string> open;
  while (const dirent* entry = ::readdir(list)) {
    // Skips "." and ".." and the descriptor that opendir itself holds.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(list)) continue;
    char target[256] = "";
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    open[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  ::closedir(list);
  std::string out;
  // Pipes print as "pipe" without their inode number, which changes from run to run; other
  // descriptors print as "fd:target".
  for (const auto& [fd, target] : open) out += (target.starts_with("pipe:") ? "pipe" : std::to_string(fd) + ":" + target) + " ";
  return out;
}

// The lowest open descriptor above 2: in a child job, its answer pipe.
int answer_descriptor() {
  int fd = 3;
  while (fd < 1024 && ::fcntl(fd, F_GETFD) < 0) ++fd;
  return fd;
}

TEST(ChildJob, TheChildKeepsNoDescriptorButItsAnswerPipe) {
  test::TempDir dir;
  // Descriptors of every kind this process holds, without and with O_CLOEXEC (which a fork ignores).
  const int file = ::open((dir.path() / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  const int cloexec_file = ::open((dir.path() / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(cloexec_file, 0);
  // The expected output is stdio on /dev/null and one pipe, so none of the four parent
  // descriptors, with or without close-on-exec, may reach the job.
  auto answer = run_child_job(descriptor_list, 5s, 4096);
  for (const int fd : {file, cloexec_file, sockets[0], sockets[1]}) ::close(fd);
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(*answer, "0:/dev/null 1:/dev/null 2:/dev/null pipe ");
}

TEST(ChildJob, EachSweepClosesAllButTheKeptDescriptor) {
  const struct {
    const char* name;
    DescriptorSweep sweep;
  } rows[] = {
      {"close_range", DescriptorSweep::CloseRange},
      {"the list in /proc/self/fd", DescriptorSweep::Listing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DescriptorSweep sweep = row.sweep;
    auto answer = run_child_job(
        [sweep] {
          const int keep = answer_descriptor();
          // Each open leaves two descriptors, the original and its copy at 40 to 45, and the sweep
          // must close both.
          for (int i = 0; i < 6; ++i) ::dup2(::open("/dev/zero", O_RDONLY), 40 + i);
          // Keeping the answer pipe lets the job still return its listing.
          close_other_descriptors(keep, sweep);
          return descriptor_list();
        },
        5s, 4096);
    ASSERT_TRUE(answer) << static_cast<int>(answer.error());
    EXPECT_EQ(*answer, "0:/dev/null 1:/dev/null 2:/dev/null pipe ");
  }
}

TEST(ChildJob, TheChildStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  // The parent gives SIGUSR1 a handler, ignores SIGUSR2 and blocks SIGHUP; the child must see each
  // of these back at its default.
  struct sigaction caught {}, ignored {}, old_usr1 {}, old_usr2 {};
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &caught, &old_usr1);
  ::sigaction(SIGUSR2, &ignored, &old_usr2);
  sigset_t hup, old_mask;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, &old_mask);
  auto answer = run_child_job(
      [] {
        std::string out;
        for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM}) {
          struct sigaction now {};
          ::sigaction(sig, nullptr, &now);
          out += now.sa_handler == SIG_DFL ? "default " : "changed ";
        }
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        return out + (sigismember(&mask, SIGHUP) ? "blocked" : "open");
      },
      5s, 256);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(*answer, "default default default open");
}

// A process hardened as the program starts, launched with core files allowed and SIGCHLD ignored: its
// child jobs can be neither dumped nor traced, write no core file and can read their own children's exit.
TEST(ChildJob, AfterTheStartUpHardeningAChildCannotBeDumped) {
  // Constructed in place so SIGCHLD is already ignored when the helper is spawned, and the helper
  // inherits that across exec.
  std::optional<test::IgnoredSigchld> ignored(std::in_place);
  // sh lifts the core-size limit and then execs the helper, passed as $0, with the argument
  // child-state.
  test::ChildProcess helper({"sh", "-c", "ulimit -c unlimited && exec \"$0\" child-state", test::helper_program()},
                            test::environment_with({}));
  // The helper has already inherited the ignored SIGCHLD, so the test's own disposition can be
  // restored at once.
  ignored.reset();
  EXPECT_EQ(helper.read_line(), "dumpable 0 core 0 sigchld default");
}

}  // namespace
}  // namespace brenlow
