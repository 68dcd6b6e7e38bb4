// The program itself under a private X server: it starts, draws, falls back to OpenGL, and keeps to
// one instance per data directory.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/instance_guard.hpp"
#include "app/loopback_client.hpp"
#include "app/program_run.hpp"
#include "core/files.hpp"
#include "platform/bus_fixture.hpp"
#include "platform/ignored_sigchld.hpp"
#include "platform/same_user_probe.hpp"
#include "support/test_time.hpp"
#include "ui/x11_window.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::accent_pixels;
using test::count_pixels;
using test::program;
using test::ProgramRun;
using test::read_text;
using test::wait_for_badge;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_FALSE(xvfb_.display().empty());
    dir_ = fs::temp_directory_path() /
           ("brenlow-startup-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> env(bool vulkan = true) const {
    std::vector<std::string> e = {"DISPLAY=" + xvfb_.display(), "BRENLOW_DATA_DIR=" + (dir_ / "data").string()};
    if (!vulkan) e.push_back("VK_ICD_FILENAMES=/nonexistent.json");
    if (bus_address_) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus_address_);
    e.insert(e.end(), more_env_.begin(), more_env_.end());
    return e;
  }
  std::unique_ptr<ProgramRun> start(const std::vector<std::string>& args = {}, bool vulkan = true, const std::string& name = "err") {
    return std::make_unique<ProgramRun>(args, env(vulkan), dir_ / (name + ".txt"));
  }
  // A start with a data directory of its own choosing.
  std::unique_ptr<ProgramRun> start_in(const fs::path& data, const std::string& name) {
    std::vector<std::string> e = {"DISPLAY=" + xvfb_.display(), "BRENLOW_DATA_DIR=" + data.string()};
    return std::make_unique<ProgramRun>(std::vector<std::string>{}, e, dir_ / (name + ".txt"));
  }
  // The port of the primary's published instance.lock, once it is there.
  std::optional<std::uint16_t> published_port(std::chrono::milliseconds limit = 10s) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto info = parse_instance_lock(read_text(dir_ / "data" / "instance.lock"))) return info->port;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::string err(const std::string& name = "err") const { return read_text(dir_ / (name + ".txt")); }

  test::Xvfb xvfb_;
  fs::path dir_;
  std::optional<std::string> bus_address_;  // the session bus the program gets; none: no bus at all
  std::vector<std::string> more_env_;        // more variables of the program's environment
};


TEST_F(Startup, StartsAndDrawsTheBusyScreen) {
  auto primary = start();
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
  EXPECT_TRUE(primary->running());
  // The window is filled with the dark background, and the spinner is drawn in text_3.
  EXPECT_GT(count_pixels(xvfb_.display(), 15, 15, 17, 1), 300 * 500);
  EXPECT_EQ(err(), "") << "the Vulkan renderer started: no notice";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "imgui.ini"));
  EXPECT_FALSE(fs::exists("imgui.ini"));
}

TEST_F(Startup, WithoutVulkanItSaysSoOnceAndDrawsWithOpenGL) {
  auto primary = start({}, false);
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
  const std::string text = err();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("Vulkan"), std::string::npos) << text;
  EXPECT_NE(text.find("OpenGL"), std::string::npos) << text;
}

TEST_F(Startup, ASecondStartHandsShowToTheFirstAndExits) {
  auto primary = start({"--hidden"});
  // The hidden primary publishes its port and draws nothing.
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && !fs::exists(dir_ / "data" / "instance.lock")) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(accent_pixels(xvfb_.display()), 0);
  auto second = start({"--hidden"}, true, "second");
  EXPECT_EQ(second->wait_exit(10s), 0) << err("second");
  EXPECT_TRUE(wait_for_badge(xvfb_.display(), 10s)) << "the first instance's window came forward";
  auto third = start({"BRENLOW://auth-callback#access_token=x"}, true, "third");
  EXPECT_EQ(third->wait_exit(10s), 0) << err("third");
  EXPECT_TRUE(primary->running());
}

TEST_F(Startup, ASilentLocalClientDoesNotBlockTheNextStart) {
  auto primary = start();
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
  const auto info = parse_instance_lock(read_text(dir_ / "data" / "instance.lock"));
  ASSERT_TRUE(info);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(info->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto t0 = Clock::now();
  auto second = start({}, true, "second");
  EXPECT_EQ(second->wait_exit(10s), 0) << err("second");
  EXPECT_LT(Clock::now() - t0, 5s);
  ::close(fd);
}

TEST_F(Startup, APrimaryKilledWithSigkillLeavesNothingThatBlocks) {
  auto first = start();
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
  const std::string old_lock = read_text(dir_ / "data" / "instance.lock");
  first->kill(SIGKILL);
  auto next = start({}, true, "next");
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err("next");
  EXPECT_TRUE(next->running());
  EXPECT_NE(read_text(dir_ / "data" / "instance.lock"), old_lock) << "the new primary published its own port";
  auto another = start({}, true, "another");
  EXPECT_EQ(another->wait_exit(10s), 0) << err("another");
}

TEST_F(Startup, TwentySimultaneousStartsLeaveExactlyOnePrimary) {
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(start({}, true, "run" + std::to_string(i)));
  const auto end = Clock::now() + 40s;
  int exited = 0;
  while (Clock::now() < end) {
    exited = 0;
    for (auto& r : runs) exited += r->wait_exit(0ms).has_value() ? 1 : 0;
    if (exited == 19) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  int running = 0, ok = 0;
  for (int i = 0; i < 20; ++i) {
    if (runs[i]->running()) {
      ++running;
    } else {
      const auto status = runs[i]->wait_exit(0ms);
      EXPECT_EQ(status, 0) << err("run" + std::to_string(i));
      ok += status == 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(ok, 19);
  EXPECT_TRUE(wait_for_badge(xvfb_.display(), 10s));
}

TEST_F(Startup, FiveHundredIdleConnectionsDoNotKeepASecondStartOut) {
  auto primary = start({"--hidden"});
  const auto port = published_port();
  ASSERT_TRUE(port) << err();
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = test::connect_loopback(*port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  auto second = start({}, true, "second");
  EXPECT_EQ(second->wait_exit(10s), 0) << err("second");
  EXPECT_TRUE(wait_for_badge(xvfb_.display(), 10s)) << "the first instance's window came forward";
  EXPECT_TRUE(primary->running());
  for (int fd : idle) ::close(fd);
}

// Where no loopback listener can be bound the program still opens its window, which later starts cannot
// reach: they end with an error instead of opening a second window on the same data.
TEST_F(Startup, WithoutALoopbackListenerTheWindowOpensAndLaterStartsEndWithAnError) {
  std::vector<std::string> e = env();
  e.push_back(std::string("LD_PRELOAD=") + BRENLOW_NO_INET_BIND);
  auto primary = std::make_unique<ProgramRun>(std::vector<std::string>{}, e, dir_ / "err.txt");
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
  EXPECT_FALSE(fs::exists(dir_ / "data" / "instance.lock")) << "no port to publish";
  auto second = start({}, true, "second");
  EXPECT_EQ(second->wait_exit(30s), 1) << err("second");
  EXPECT_EQ(err("second"), "Error: o Brenlow já está aberto neste diretório de dados e não respondeu\n");
  auto third = start({"brenlow://auth-callback?code=" + std::string(4096, 'a')}, true, "third");
  EXPECT_EQ(third->wait_exit(30s), 1) << err("third");
  EXPECT_EQ(err("third"), "Error: o link é longo demais para o Brenlow que já está aberto\n");
  EXPECT_TRUE(primary->running());
}

TEST_F(Startup, ADataDirectoryThatCannotBeUsedIsReportedAtOnceOnOneLine) {
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "x";
  const fs::path real = dir_ / "real";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0755);
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(real, link);
  struct Row {
    const char* name;
    fs::path data;
    std::string error;
  };
  const Row rows[] = {
      {"not a directory", file,
       "Error: não foi possível usar " + (file / "primary.lock").string() + ": " + os_error_text(ENOTDIR) + "\n"},
      {"a symbolic link", link,
       "Error: o diretório de dados " + link.string() + " é um link simbólico; use o diretório real\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto t0 = Clock::now();
    auto run = start_in(row.data, "unusable");
    EXPECT_EQ(run->wait_exit(10s), 1);
    EXPECT_LT(Clock::now() - t0, 5s) << "not after waiting for a primary";
    EXPECT_EQ(err("unusable"), row.error);
  }
  struct stat info{};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "nothing was changed through the link";
  EXPECT_FALSE(fs::exists(real / "primary.lock"));
}

// The rest of the line of /proc/PID/FILE that starts with `key`.
std::string proc_line(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

TEST_F(Startup, NoOtherProcessCanDumpOrReadTheProgram) {
  // Launched with core files allowed and SIGCHLD ignored, as a launcher may leave them.
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  const rlimit allowed{core.rlim_max, core.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  std::optional<test::IgnoredSigchld> ignored(std::in_place);
  auto primary = start();
  ignored.reset();
  ::setrlimit(RLIMIT_CORE, &core);
  ASSERT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();

  std::istringstream limit(proc_line(primary->pid(), "limits", "Max core file size"));
  std::string soft;
  limit >> soft;
  EXPECT_EQ(soft, "0");
  std::istringstream ignored_mask(proc_line(primary->pid(), "status", "SigIgn:"));
  unsigned long long mask = 0;
  ignored_mask >> std::hex >> mask;
  EXPECT_EQ(mask & (1ull << (SIGCHLD - 1)), 0u) << "SIGCHLD back at its default";
  ASSERT_TRUE(test::memory_readable_by_same_user(::getpid())) << "the probe reads a dumpable process";
  EXPECT_FALSE(test::memory_readable_by_same_user(primary->pid()));
  EXPECT_TRUE(primary->running());
}

// The program with a tray: a private session bus on which a tray host (a fake watcher) runs, so that
// closing the window hides it.
class StartupWithTray : public Startup {
 protected:
  void SetUp() override {
    Startup::SetUp();
    ASSERT_FALSE(bus_.address().empty());
    bus_address_ = bus_.address();
    watcher_.emplace(bus_, "fake_watcher.py");
    ASSERT_TRUE(watcher_->ready());
  }
  // Starts the program and waits until its window is drawn and the tray host shows its icon (only then
  // does closing hide the window).
  std::unique_ptr<ProgramRun> start_with_tray() {
    auto run = start();
    EXPECT_TRUE(wait_for_badge(xvfb_.display(), 15s)) << err();
    const std::optional<std::string> registered = watcher_->read_line();
    EXPECT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("no registration")
                                                                      << "\n" << err();
    return run;
  }

  test::PrivateBus bus_;
  std::optional<test::FakeService> watcher_;
};

// Each signal with a tray host of its own for every start, also one that takes 3 s to answer the icon's
// registration: the icon is not made again meanwhile (which dropped the registration under way, so closing
// the window ended the program).
class StartupWithTraySignal : public StartupWithTray, public ::testing::WithParamInterface<int> {};

TEST_P(StartupWithTraySignal, ASignalEndsTheProgramAlthoughClosingWouldHideIt) {
  const int signal = GetParam();
  for (const char* host : {"a tray host", "a tray host that answers after 3 s"}) {
    SCOPED_TRACE(host);
    if (host != std::string("a tray host")) {
      watcher_.emplace(bus_, "fake_watcher.py", std::vector<std::string>{"slow"});
      ASSERT_TRUE(watcher_->ready());
    }
    auto run = start_with_tray();
    test::X11Client x(xvfb_.display());
    ASSERT_TRUE(x.ok());
    const auto window = x.find_window({.pid = run->pid(), .wm_class = "app.brenlow.Brenlow"});
    ASSERT_TRUE(window);
    // Closing hides the window to the tray: the program keeps running.
    x.request_close(*window);
    const auto end = Clock::now() + test::scaled(10s);
    while (Clock::now() < end && x.mapped(*window)) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(x.mapped(*window));
    // Shown again by a second start, the window gets the signal, which ends the program.
    auto second = start({}, true, "second");
    EXPECT_EQ(second->wait_exit(test::scaled(15s)), 0) << "the window was closed, not hidden\n" << err("second");
    EXPECT_TRUE(run->running()) << err();
    ASSERT_TRUE(wait_for_badge(xvfb_.display(), test::scaled(10s)));
    run->signal(signal);
    EXPECT_EQ(run->wait_exit(test::scaled(10s)), 0) << err();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupWithTraySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// The names in a directory.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two starts ended by SIGTERM share one image and leave nothing else behind: in the runtime directory, or,
// when XDG_RUNTIME_DIR names no directory (as in a container), in one directory of the user's in TMPDIR;
// the icon is shown either way.
TEST_F(StartupWithTray, StartsEndedBySigtermLeaveNoTrayImageBehind) {
  struct Row {
    const char* name;
    bool runtime_exists;
  };
  for (const Row row : {Row{"a runtime directory", true}, Row{"XDG_RUNTIME_DIR names no directory", false}}) {
    SCOPED_TRACE(row.name);
    const fs::path tmp = dir_ / row.name / "tmp";
    const fs::path runtime = dir_ / row.name / "runtime";
    fs::create_directories(tmp);
    if (row.runtime_exists) {
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
    }
    more_env_ = {"TMPDIR=" + tmp.string(), "XDG_RUNTIME_DIR=" + runtime.string()};
    for (const char* run : {"first", "second"}) {
      SCOPED_TRACE(run);
      auto program = start_with_tray();  // the icon's image is written before the icon is made
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait_exit(10s), 0) << err();
    }
    const fs::path kept_in = row.runtime_exists ? runtime : tmp;
    if (row.runtime_exists) EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
    // One image for both starts.
    const std::vector<std::string> kept = names_in(kept_in);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("brenlow-tray-")) << kept[0];
    EXPECT_EQ(fs::status(kept_in / kept[0]).permissions(), fs::perms::owner_all);
    EXPECT_EQ(names_in(kept_in / kept[0]), std::vector<std::string>{"brenlow-tray.png"});
  }
}

TEST_F(StartupWithTray, ClosingAnIconifiedWindowHidesItToTheTray) {
  auto run = start_with_tray();
  test::X11Client x(xvfb_.display());
  ASSERT_TRUE(x.ok());
  const auto window = x.find_window({.pid = run->pid(), .wm_class = "app.brenlow.Brenlow"});
  ASSERT_TRUE(window);
  x.iconify(*window);
  std::this_thread::sleep_for(500ms);  // iconified: no frame is drawn from now on
  x.request_close(*window);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(run->running()) << "hidden to the tray, not ended";
  // It is still there for the next start, which brings it forward.
  auto second = start({}, true, "second");
  EXPECT_EQ(second->wait_exit(10s), 0) << err("second");
  EXPECT_TRUE(wait_for_badge(xvfb_.display(), 10s));
}

TEST(StartupExit, AWorkerWaitingOnAnUnansweredKeyringPromptDoesNotHoldTheExit) {
  test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // A stored session: restoring it asks the keyring for the device key, and the keyring's unlock
  // prompt is never answered, so the worker waits there for good.
  std::string session = "BRS1";
  session.append(40, '\0');
  ASSERT_TRUE(atomic_write(data / "session.bin", std::string_view(session)));
  test::PrivateBus bus;
  test::FakeService keyring(bus, "fake_secret_service.py", {R"({"unlock_prompt": true, "prompt_unanswered": true})"});
  ASSERT_TRUE(keyring.ready());
  const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "BRENLOW_DATA_DIR=" + data.string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
  auto first = std::make_unique<ProgramRun>(std::vector<std::string>{}, env, dir.path() / "first.txt");
  const auto end = Clock::now() + 20s;
  bool prompted = false;
  while (Clock::now() < end && !prompted) {
    if (GVariant* reply = test::call_on_bus(bus.address(), "org.freedesktop.secrets", "/test", "org.brenlow.Test",
                                            "State", nullptr, G_VARIANT_TYPE("(s)"))) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      prompted = std::string_view(text).find("\"Prompt\"") != std::string_view::npos;
      g_variant_unref(reply);
    }
    if (!prompted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(prompted) << read_text(dir.path() / "first.txt");
  ASSERT_TRUE(wait_for_badge(xvfb.display(), 15s));
  const std::string published = read_text(data / "instance.lock");

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(10s), 0) << read_text(dir.path() / "first.txt");
  // The next start becomes the primary: nothing of the old process answers or holds the lock.
  auto next = std::make_unique<ProgramRun>(std::vector<std::string>{}, env, dir.path() / "next.txt");
  const auto republished = Clock::now() + 15s;
  while (Clock::now() < republished && read_text(data / "instance.lock") == published)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(read_text(data / "instance.lock"), published) << read_text(dir.path() / "next.txt");
  EXPECT_TRUE(next->running());
}

}  // namespace
}  // namespace brenlow
