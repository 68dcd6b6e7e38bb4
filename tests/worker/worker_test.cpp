/*
 * Tests the worker loop started through WorkerThread::start, with the surrounding hooks replaced
 * by recorders. Recorder collects short event texts under a mutex and lets the test wait for a
 * count, and drain() sends a manual CheckUpdate as a barrier, because commands run one at a time
 * in arrival order. The tests cover that ordering, the sync and update timers and the screen and
 * auto_update gates on them, the cyclic order of sources in a round, state changes made by the
 * command handlers, a handler that throws, a closed channel, thread names and pinned defaults.
 * State shared with the worker is changed only under its lock, through set_state.
 */
#include "worker/worker.hpp"
#include "worker/start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brenlow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the worker did, in order, as short texts.
class Recorder {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            // The event is added under the lock, and waiters are notified after the lock is
            // released.
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    // Waits until at least `count` events were recorded (at most 10 s) and returns them.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns after 10 s even if fewer events arrived, so a missing event fails the caller's
        // comparison instead of hanging the test.
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }
    // Waits until `event` was recorded at least `count` times (at most 10 s).
    void wait_for_event(const std::string& event, std::size_t count) {
        std::unique_lock lock(mutex_);
        // Counts only exact matches of `event`; other events do not count toward `count`.
        changed_.wait_for(lock, 10s, [&] { return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count; });
    }
    std::size_t count(const std::string& event) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class WorkerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The worker is stopped first because its data_dir points into dir_, which is removed
        // next.
        worker_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The program's worker start with nothing of the surroundings: no session, an unreachable backend,
    // timers of an hour, and every hook recording into `recorder`.
    WorkerStartOptions options() {
        WorkerStartOptions options;
        options.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "BRENLOW_SUPABASE_URL") return "http://127.0.0.1:9";
            return std::nullopt;
        };
        options.data_dir = [this] { return dir_; };
        options.load_session = [](const std::filesystem::path&) { return std::optional<Session>(); };
        // save_session records "hook", so a test can check whether a session was saved.
        options.save_session = [this](const Session*) { recorder.add("hook"); };
        options.timing = WorkerTiming{1h, 1h, 400ms};
        // Records the delay in milliseconds: the tests see 0 for SyncNow and timer rounds, and 400
        // for SyncSoon with the sync_soon_delay set here.
        options.hooks.on_spawn_sync = [this](std::chrono::milliseconds delay) {
            recorder.add("sync " + std::to_string(delay.count()));
        };
        // Replaces the real update check: manual is true for CheckUpdate{true} and false when the
        // update timer fires.
        options.hooks.check_for_update = [this](Worker&, bool manual) -> asio::awaitable<void> {
            recorder.add(manual ? "check manual" : "check auto");
            co_return;
        };
        return options;
    }

    // Starts the worker; `worker_sender` false gives the worker no sender of its own, so the channel
    // closes when the test drops `sender`.
    void start(WorkerStartOptions options, bool worker_sender = true) {
        auto [tx, rx] = make_command_channel();
        sender = tx;
        auto started = WorkerThread::start(WorkerArgs{state, worker_sender ? tx : CommandSender(),
                                                      [this] { ++wakes; }, std::move(rx), std::move(options)});
        ASSERT_TRUE(started) << started.error();
        worker_.emplace(std::move(*started));
    }

    // Sends a command whose handler records "check manual", then waits for it: every command sent
    // before it has then been carried out.
    void drain() {
        // Counting first lets drain follow earlier manual checks: with 2 already recorded, it
        // waits for the 3rd.
        std::size_t before = recorder.count("check manual");
        sender->send(Command::CheckUpdate{true});
        recorder.wait_for_event("check manual", before + 1);
    }

    void set_state(const std::function<void(SharedState&)>& change) {
        auto locked = state->lock();
        change(*locked);
    }

    // Named by process id and test name, so concurrent runs and different tests get separate
    // directories.
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("brenlow-worker-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    SharedStateHandle state = make_shared_state(Settings{});
    Recorder recorder;
    std::atomic<int> wakes{0};
    std::optional<CommandSender> sender;
    std::optional<WorkerThread> worker_;
};

TEST_F(WorkerTest, CommandsRunOneAtATimeInArrivalOrder) {
    // auto_update off keeps the timer's "check auto" out of the expected list.
    set_state([](SharedState& s) { s.settings.auto_update = false; });
    auto opts = options();
    // A slow handler: the next command must not start before it has ended.
    opts.hooks.check_for_update = [this](Worker&, bool manual) -> asio::awaitable<void> {
        recorder.add(manual ? "check begins" : "check auto");
        asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
        co_await pause.async_wait(asio::use_awaitable);
        recorder.add("check ends");
    };
    start(std::move(opts));
    sender->send(Command::CheckUpdate{true});
    sender->send(Command::SyncNow{});
    sender->send(Command::CheckUpdate{true});
    sender->send(Command::SyncSoon{});
    // A "sync 0" after the first "check ends" shows SyncNow did not start during the slow check,
    // and SyncSoon records the 400 ms delay.
    auto events = recorder.wait_for(6);
    EXPECT_EQ(events, (std::vector<std::string>{"check begins", "check ends", "sync 0", "check begins", "check ends",
                                                "sync 400"}));
}

TEST_F(WorkerTest, BothTimersFireOnceAtStart) {
    set_state([](SharedState& s) { s.screen = Screen::Codes; });
    start(options());
    auto events = recorder.wait_for(2);
    // The two timer events arrive in either order, so they are sorted before comparing.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"check auto", "sync 0"}));
    // Still two events after 200 ms: the hour-long periods allow no second firing.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.events().size(), 2u);
}

TEST_F(WorkerTest, UpdateTimerDoesNothingWhileAutomaticUpdatesAreOff) {
    set_state([](SharedState& s) { s.settings.auto_update = false; });
    start(options());
    // The manual check from drain is the only event, so the update timer recorded nothing.
    drain();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"check manual"});
}

TEST_F(WorkerTest, SyncTimerStartsRoundsOnlyOnTheCodesScreen) {
    set_state([](SharedState& s) { s.screen = Screen::Unlock; s.settings.auto_update = false; });
    auto opts = options();
    // With a 40 ms period, about six ticks pass on Unlock without a record; after the switch to
    // Codes each tick records "sync 0".
    opts.timing.sync_period = 40ms;
    start(std::move(opts));
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(recorder.events().empty());
    set_state([](SharedState& s) { s.screen = Screen::Codes; });
    auto events = recorder.wait_for(3);
    ASSERT_GE(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e, "sync 0");
}

TEST_F(WorkerTest, EachRoundExaminesTheSourcesInACyclicOrderFromTheChosenOne) {
    // All three sources are ready in the first round: a queued command and both timers.
    const std::vector<std::vector<std::string>> expected = {
        {"check manual", "sync 0", "check auto"},
        {"sync 0", "check auto", "check manual"},
        {"check auto", "check manual", "sync 0"},
    };
    // The worker is restarted for each start index with a command queued before it starts, so all
    // three sources are ready in the first round. The rows are rotations of command, sync timer,
    // update timer: first = 1 gives sync, automatic check, then the queued command.
    for (std::size_t first = 0; first < 3; ++first) {
        SCOPED_TRACE(first);
        worker_.reset();
        recorder.clear();
        set_state([](SharedState& s) { s.screen = Screen::Codes; s.settings.auto_update = true; });
        auto opts = options();
        opts.hooks.pick_start = [first] { return first; };
        auto [tx, rx] = make_command_channel();
        tx.send(Command::CheckUpdate{true});
        // No wake callback is given here.
        auto started = WorkerThread::start(WorkerArgs{state, tx, {}, std::move(rx), std::move(opts)});
        ASSERT_TRUE(started);
        worker_.emplace(std::move(*started));
        EXPECT_EQ(recorder.wait_for(3), expected[first]);
    }
}

TEST_F(WorkerTest, SignOutFollowsTheBusyProtocol) {
    set_state([](SharedState& s) {
        s.screen = Screen::Codes;
        s.message = "Sem conexão. Verifique sua internet.";
        s.offline = true;
    });
    start(options());
    // `wakes` is read before sending, so only repaints caused by SignOut and drain are counted.
    int before = wakes;
    sender->send(Command::SignOut{});
    drain();
    auto s = state->lock();
    // SignOut leaves busy, message and offline all cleared.
    EXPECT_FALSE(s->busy);
    EXPECT_FALSE(s->message);
    EXPECT_FALSE(s->offline);
    // One repaint when busy was set, one after the command; the drain command adds one more.
    EXPECT_GE(wakes - before, 3);
}

TEST_F(WorkerTest, AHandlerThatThrowsClearsBusyAndTheLoopGoesOn) {
    set_state([](SharedState& s) { s.settings.auto_update = false; });
    auto opts = options();
    opts.hooks.check_for_update = [this](Worker& worker, bool manual) -> asio::awaitable<void> {
        recorder.add(manual ? "check manual" : "check auto");
        // Only the first call sets busy and then throws; the second call being recorded shows the
        // loop went on, and busy false shows the flag was cleared.
        if (recorder.events().size() == 1) {
            begin_busy(worker);
            throw std::runtime_error("handler failed");
        }
        co_return;
    };
    start(std::move(opts));
    sender->send(Command::CheckUpdate{true});
    sender->send(Command::CheckUpdate{true});
    EXPECT_EQ(recorder.wait_for(2).size(), 2u);
    EXPECT_FALSE(state->lock()->busy);
}

TEST_F(WorkerTest, OpenVaultWithoutASessionGoesToSignInWithoutAMessage) {
    set_state([](SharedState& s) { s.screen = Screen::email_code("a@x.org"); });
    start(options());
    sender->send(Command::OpenVault{});
    drain();
    auto s = state->lock();
    EXPECT_EQ(s->screen, Screen::SignIn);
    EXPECT_FALSE(s->message);
    EXPECT_FALSE(s->busy);
}

TEST_F(WorkerTest, RestoredSessionIsPlacedInTheClientWithoutTheHook) {
    auto opts = options();
    opts.load_session = [](const std::filesystem::path&) {
        // A restored session with no "hook" event afterwards shows that restoring did not call
        // save_session.
        return std::optional<Session>(Session{SecretString(std::string("a")), SecretString(std::string("r")), 0,
                                              "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "a@x.org"});
    };
    start(std::move(opts));
    drain();
    for (const auto& e : recorder.events()) EXPECT_NE(e, "hook");
    // control()'s mutex is held while its backend is read.
    std::lock_guard lock(worker_->control()->mutex);
    ASSERT_TRUE(worker_->control()->backend);
    EXPECT_EQ(worker_->control()->backend->session()->email, "a@x.org");
}

TEST_F(WorkerTest, BackToSignInActsOnlyOnTheEmailCodeScreen) {
    start(options());
    for (const Screen& screen : {Screen(Screen::Codes), Screen(Screen::Unlock), Screen(Screen::CreatePassword),
                                 Screen(Screen::SignIn), Screen::email_code("a@x.org")}) {
        // The screen kind is traced as a number to tell the loop's rounds apart.
        SCOPED_TRACE(static_cast<int>(screen.kind));
        set_state([&](SharedState& s) {
            s.screen = screen;
            s.message = "Código incorreto ou expirado.";
            s.offline = true;
            s.resign_in = true;
            s.account_email = "a@x.org";
        });
        sender->send(Command::BackToSignIn{});
        drain();
        auto s = state->lock();
        if (screen.kind == Screen::EmailCode) {
            EXPECT_EQ(s->screen, Screen::SignIn);
            EXPECT_FALSE(s->message || s->offline || s->resign_in);
        } else {
            // A BackToSignIn queued behind a code that signed the user in changes nothing.
            EXPECT_EQ(s->screen, screen);
            EXPECT_TRUE(s->message && s->offline && s->resign_in);
        }
        // account_email is kept in both cases.
        EXPECT_EQ(s->account_email, "a@x.org");
    }
}

TEST_F(WorkerTest, ResendCodeSetsTheResignInFlagOnlyWithAKnownEmail) {
    start(options());
    // With no account email, ResendCode leaves resign_in false.
    sender->send(Command::ResendCode{});
    drain();
    EXPECT_FALSE(state->lock()->resign_in);
    set_state([](SharedState& s) { s.account_email = "a@x.org"; });
    sender->send(Command::ResendCode{});
    drain();
    EXPECT_TRUE(state->lock()->resign_in);
}

TEST_F(WorkerTest, QueuedCommandsRunBeforeTheLoopEndsOnAClosedChannel) {
    set_state([](SharedState& s) { s.settings.auto_update = false; });
    // With false, the channel closes once the test drops `sender`.
    start(options(), /*worker_sender=*/false);
    for (int i = 0; i < 5; ++i) sender->send(Command::SyncNow{});
    // Dropping the sender closes the channel while five commands are still queued; all five run
    // before the loop ends.
    sender.reset();
    auto events = recorder.wait_for(5);
    EXPECT_EQ(events, std::vector<std::string>(5, "sync 0"));
    // Gives the loop up to 2 s to finish.
    for (int i = 0; i < 200 && !worker_->finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(worker_->finished());
}

TEST_F(WorkerTest, SendingAfterTheWorkerIsGoneDoesNotCrash) {
    start(options());
    // The worker is stopped before the sends, which must not throw or crash.
    worker_.reset();
    sender->send(Command::UnlockWithPassword{SecretString(std::string("correct horse"))});
    sender->send(Command::OpenVault{});
    EXPECT_EQ(state->lock()->screen, Screen::Busy);
}

TEST_F(WorkerTest, ThreadsCarryTheirNames) {
    set_state([](SharedState& s) { s.settings.auto_update = false; });
    start(options());
    drain();
    std::vector<std::string> names;
    // Reads each thread's name from /proc/self/task/<tid>/comm, which exists on Linux only.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    // Each expected name must be among the threads, and other threads may exist as well.
    for (const char* expected : {"brenlow-worker", "brenlow-task-0", "brenlow-task-1", "brenlow-block-0",
                                 "brenlow-block-1", "brenlow-http", "brenlow-dl"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end())
            << expected << " among " << ::testing::PrintToString(names);
    }
}

TEST(WorkerDefaults, PinTheProgramsValues) {
    WorkerTiming timing;
    EXPECT_EQ(timing.sync_period, 60s);
    // 21600 s is six hours between automatic update checks.
    EXPECT_EQ(timing.update_period, 21600s);
    EXPECT_EQ(timing.sync_soon_delay, 400ms);
    WorkerRuntimeOptions runtime;
    EXPECT_EQ(runtime.task_threads, 2u);

    auto api = api_client_options(true);
    EXPECT_EQ(api.user_agent, "Brenlow-Windows/1.0.0");
    EXPECT_EQ(api.connect_timeout, 10s);
    EXPECT_EQ(api.total_timeout, 30s);
    EXPECT_TRUE(api.https_only);
    // https_only follows the argument of api_client_options.
    EXPECT_FALSE(api_client_options(false).https_only);
    auto download = download_client_options();
    EXPECT_EQ(download.user_agent, "Brenlow-Desktop/1.0.0");
    EXPECT_EQ(download.connect_timeout, 0s);
    EXPECT_EQ(download.total_timeout, 120s);
    EXPECT_FALSE(download.https_only);
}

}  // namespace
}  // namespace brenlow
