// Programs this process starts inherit nothing of it but what they are handed: each way the window or
// the worker starts a program runs a recording stand-in while the test process holds live connections
// to the local backend, ignores SIGPIPE and blocks a few signals, as the program does.
#include "platform/linux/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/files.hpp"
#include "core/temp_dir.hpp"
#include "fixtures/update/test_signer.hpp"
#include "net/coro_runner.hpp"
#include "net/http_client.hpp"
#include "net/realtime.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/file_dialog.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/portal_relay.hpp"
#include "platform/ignored_sigchld.hpp"
#include "support/local_backend.hpp"
#include "worker/install.hpp"

namespace brenlow {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names the program starts other programs under; each is the recording stand-in here.
const char* const stand_in_names[] = {"xdg-open", "zenity", "wl-copy", "wl-paste", "update-desktop-database",
                                      "xdg-mime"};

// What a descriptor of this process links to in /proc ("pipe:[12]", "/dev/null", ...); empty when closed.
std::string link_of(int fd) {
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

// This process's open descriptors and their links.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) numbers.push_back(std::stoi(entry.path().filename()));
    for (const int fd : numbers) {
        if (std::string link = link_of(fd); !link.empty() && !link.starts_with("/proc/")) fds[fd] = link;
    }
    return fds;
}

// Stand for "some pipe" and "some socket" where the test cannot know which (the caller makes it).
const std::string any_pipe = "pipe:[";
const std::string any_socket = "socket:[";

bool link_matches(const std::string& link, const std::string& expected) {
    return expected == any_pipe || expected == any_socket ? link.starts_with(expected) : link == expected;
}

// What one started stand-in wrote about itself.
struct Record {
    std::string program;
    std::map<int, std::string> fds;
    std::string ignored;  // hexadecimal, as /proc/<pid>/status shows it
    std::string blocked;
};

std::vector<Record> read_records(const fs::path& dir) {
    std::vector<Record> records;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename();
        if (file.ends_with(".tmp")) continue;
        Record record{file.substr(0, file.rfind('.')), {}, {}, {}};
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("fd ")) {
                const std::size_t space = line.find(' ', 3);
                record.fds[std::stoi(line.substr(3, space - 3))] = line.substr(space + 1);
            } else if (line.starts_with("SigIgn:")) {
                record.ignored = line.substr(line.find_first_not_of(" \t", 7));
            } else if (line.starts_with("SigBlk:")) {
                record.blocked = line.substr(line.find_first_not_of(" \t", 7));
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool no_signal_in(const std::string& hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string::npos; }

// The program's signal state while it starts others: SIGPIPE ignored (a closed peer must not end it) and,
// on the starting thread, signals blocked (as around a write to a pipe).
class ProgramSignals {
public:
    ProgramSignals() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&blocked, sig);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
    }
    ~ProgramSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr); }
    ProgramSignals(const ProgramSignals&) = delete;
    ProgramSignals& operator=(const ProgramSignals&) = delete;

private:
    test::IgnoredSignal ignored_pipe_{SIGPIPE};
    sigset_t previous_mask_{};
};

asio::awaitable<std::optional<SecretString>> fixed_token(std::string token) { co_return SecretString(std::move(token)); }

// The connections the program keeps to its backend while it starts other programs: the HTTP client's
// (a finished request leaves its connection open, and the client holds a wake-up socket pair) and a
// joined realtime channel.
class LiveBackend {
public:
    ~LiveBackend() {
        if (realtime_) {
            realtime_->abort();
            for (int i = 0; i < 1500 && realtime_->running(); ++i) std::this_thread::sleep_for(20ms);
        }
    }

    void open() {
        test::LocalBackend& backend = test::LocalBackend::shared();
        backend.reset();
        const test::BackendAccount account = backend.create_user("spawn@example.com");
        auto made = HttpClient::create({});
        ASSERT_TRUE(made.has_value()) << made.error();
        client_ = *made;
        HttpRequest request{"GET", backend.base_url() + "/rest/v1/vault_keys",
                            {{"apikey", backend.apikey()}, {"Authorization", "Bearer " + account.access_token}}, {}};
        const HttpResult reply = runner_.run(client_->send(std::move(request)));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200);

        RealtimeConfig config;
        config.base_url = backend.base_url();
        config.publishable_key = backend.apikey();
        config.user_id = account.user_id;
        config.access_token = [token = account.access_token] { return fixed_token(token); };
        config.sync_now = [joined = joined_] { *joined = true; };
        realtime_ = start_realtime_task(runner_.executor(), config);
        for (int i = 0; i < 1500 && !*joined_; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(*joined_) << "the realtime channel joined";
    }

private:
    test::CoroRunner runner_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<std::atomic<bool>> joined_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RealtimeTask> realtime_;
};

// One way the program starts other programs.
struct StartRow {
    std::string name;
    std::function<void()> start;         // starts them through the caller the program uses
    std::vector<std::string> programs;   // the stand-ins started, by name (one entry per start)
    std::map<int, std::string> fds;      // exactly the descriptors each of them must have, by link
};

class StartedPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(records_);
        fs::create_directories(dir_.path() / "home");
        for (const char* name : stand_in_names) fs::create_symlink(BRENLOW_SPAWN_RECORDER, bin_ / name);
        ASSERT_NO_FATAL_FAILURE(live_.open());
    }

    // Runs the row and checks every stand-in it started; the records are removed afterwards.
    void check(const StartRow& row) {
        SCOPED_TRACE(row.name);
        {
            const ProgramSignals signals;
            row.start();
        }
        // Programs started detached write their records in their own time.
        std::vector<Record> records;
        for (int i = 0; i < 1500; ++i) {
            records = read_records(records_);
            if (records.size() >= row.programs.size()) break;
            std::this_thread::sleep_for(20ms);
        }
        std::multiset<std::string> started;
        for (const Record& record : records) started.insert(record.program);
        EXPECT_EQ(started, std::multiset<std::string>(row.programs.begin(), row.programs.end()));
        for (const Record& record : records) {
            SCOPED_TRACE(record.program);
            for (const auto& [fd, expected] : row.fds) {
                const auto found = record.fds.find(fd);
                EXPECT_TRUE(found != record.fds.end() && link_matches(found->second, expected))
                    << "fd " << fd << " is " << (found == record.fds.end() ? "closed" : found->second) << ", not "
                    << expected;
            }
            for (const auto& [fd, link] : record.fds) EXPECT_TRUE(row.fds.contains(fd)) << "fd " << fd << " inherited: " << link;
            EXPECT_TRUE(no_signal_in(record.ignored)) << "SigIgn " << record.ignored;
            EXPECT_TRUE(no_signal_in(record.blocked)) << "SigBlk " << record.blocked;
        }
        for (const auto& entry : fs::directory_iterator(records_)) fs::remove(entry.path());
    }

    // An AppImage update whose package is the stand-in, ready to be installed in place of `target`.
    PendingUpdate stand_in_update(const test::TestSigner& signer) {
        const fs::path package = dir_.path() / "package";
        fs::copy_file(BRENLOW_SPAWN_RECORDER, package);
        const auto bytes = read_file(package);
        const std::string digest = test::sha256_of(bytes ? *bytes : std::string());
        const std::string tag = platform_tag(true);
        UpdateManifest manifest{"9.9.9", "http://127.0.0.1/package", digest,
                                signer.sign(update_signing_message(tag, "9.9.9", digest)), ""};
        return PendingUpdate{package, std::move(manifest), tag};
    }

    test::TempDir dir_;
    fs::path bin_ = dir_.path() / "bin";
    fs::path records_ = dir_.path() / "records";
    test::ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
    test::ScopedEnv records_env_{"BRENLOW_SPAWN_RECORDS", records_.string()};
    test::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    LiveBackend live_;
};

TEST_F(StartedPrograms, GetOnlyTheirStreamsAndPipesAtDefaultSignals) {
    const std::string in = link_of(0), out = link_of(1), err = link_of(2);
    const std::map<int, std::string> own_streams = {{0, in}, {1, out}, {2, err}};
    const std::map<int, std::string> tool_pipes = {{0, any_pipe}, {1, any_pipe}, {2, err}};
    const std::map<int, std::string> dialog_pipe = {{0, "/dev/null"}, {1, any_pipe}, {2, "/dev/null"}};
    const auto clipboard = [] {
        auto opened = open_wayland_clipboard();
        if (!opened) throw std::runtime_error("no Wayland clipboard through the stand-ins");
        return opened;
    };
    const auto deadline = [] { return std::chrono::steady_clock::now() + clipboard_read_time; };
    const test::TestSigner signer;

    // Descriptors handed over at numbers that cross: the first pipe's number is where the second goes,
    // and the other way round; the numbers below are filled with /dev/null.
    auto first = make_pipe(), second = make_pipe();
    ASSERT_TRUE(first && second);
    const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int low = std::min(first->read.get(), second->read.get());
    const int high = std::max(first->read.get(), second->read.get());
    std::vector<int> crossing(static_cast<std::size_t>(high - 2), null.get());
    crossing[static_cast<std::size_t>(low - 3)] = high;
    crossing[static_cast<std::size_t>(high - 3)] = low;
    std::map<int, std::string> crossed = own_streams;
    for (int fd = 3; fd <= high; ++fd) crossed[fd] = "/dev/null";
    crossed[low] = link_of(high);
    crossed[high] = link_of(low);

    const std::vector<StartRow> rows = {
        {"desktop opener (the saved recovery kit)",
         [&] { EXPECT_TRUE(open_with_desktop(dir_.path() / "kit.html").has_value()); }, {"xdg-open"}, own_streams},
        {"URL opener (the web address in the settings)",
         [] { EXPECT_TRUE(open_url_with_desktop("https://brenlow.app/").has_value()); }, {"xdg-open"}, own_streams},
        {"installer start (a new AppImage)",
         [&] {
             const fs::path target = dir_.path() / "apps" / "Brenlow.AppImage";
             fs::create_directories(target.parent_path());
             AppImageInstall options;
             options.appimage = target.string();
             options.public_key = signer.public_base64();
             const auto installed = install_appimage(stand_in_update(signer), options);
             EXPECT_TRUE(installed.has_value()) << installed.error();
         },
         {"Brenlow.AppImage"}, own_streams},
        {"file dialog (zenity)",
         [] {
             FileDialogRequest request;
             request.title = "Abrir imagem…";
             EXPECT_EQ(zenity_file_dialog(request, "zenity"), FileDialogResult(FileChosen{"/tmp/brenlow-chosen.png"}));
         },
         {"zenity"}, dialog_pipe},
        {"clipboard tools present (wl-paste --version)", [&] { (void)clipboard(); }, {"wl-paste"}, tool_pipes},
        {"clipboard text copied (wl-copy)", [&] { EXPECT_TRUE(clipboard()->set_text("123456")); },
         {"wl-paste", "wl-copy"}, tool_pipes},
        {"clipboard text read (wl-paste)", [&] { EXPECT_TRUE(clipboard()->get_text(1024, deadline()).has_value()); },
         {"wl-paste", "wl-paste"}, tool_pipes},
        {"clipboard image read (wl-paste twice)",
         [&] { EXPECT_TRUE(clipboard()->get_image(1024, deadline()).has_value()); },
         {"wl-paste", "wl-paste", "wl-paste"}, tool_pipes},
        {"clipboard cleared (wl-copy --clear)", [&] { EXPECT_TRUE(clipboard()->clear()); }, {"wl-paste", "wl-copy"},
         tool_pipes},
        {"desktop entry tools (update-desktop-database, xdg-mime)",
         [] {
             const test::ScopedEnv appimage("APPIMAGE", "/opt/Brenlow.AppImage");
             install_desktop_entry({});
         },
         {"update-desktop-database", "xdg-mime"}, own_streams},
        {"portal relay (the program's own executable again, with its socket)",
         [] {
             auto relay = spawn_portal_relay(BRENLOW_SPAWN_RECORDER);
             ASSERT_TRUE(relay.has_value()) << relay.error();
             int status = 0;
             while (::waitpid(relay->pid, &status, 0) < 0 && errno == EINTR) {
             }
         },
         {fs::path(BRENLOW_SPAWN_RECORDER).filename()},
         {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {3, any_socket}}},
        {"a program handed descriptors at numbers that cross",
         [&] {
             const auto started = spawn_process({.argv = {BRENLOW_SPAWN_RECORDER}, .extra_fds = crossing});
             ASSERT_TRUE(started.has_value()) << started.error();
             int status = 0;
             while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
             }
         },
         {fs::path(BRENLOW_SPAWN_RECORDER).filename()}, crossed},
    };
    for (const StartRow& row : rows) check(row);
}

// The connections are close-on-exec from the moment they exist: a program started by any means (a
// library's own start of a helper included) gets none of them.
TEST(ProgramSockets, TheBackendConnectionsAreCloseOnExec) {
    (void)test::LocalBackend::shared();
    const std::map<int, std::string> before = open_descriptors();
    LiveBackend live;
    ASSERT_NO_FATAL_FAILURE(live.open());
    int sockets = 0;
    for (const auto& [fd, link] : open_descriptors()) {
        if (before.contains(fd) && before.at(fd) == link) continue;
        if (!link.starts_with("socket:[")) continue;
        ++sockets;
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "fd " << fd << " " << link << " is inherited by exec";
    }
    EXPECT_GE(sockets, 2) << "the HTTP and the realtime connection are open";
}

}  // namespace
}  // namespace brenlow
