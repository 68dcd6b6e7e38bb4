// The sync task against the local backend: what the round sends, how the store changes and which status
// and pending count the chip shows after each outcome.
#include "worker/sync_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "worker/sync_test_support.hpp"
#include "worker/runtime.hpp"
#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "core/vault.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LocalBackend;

// Client id stamped on every pending row this file adds. Any fixed, valid UUID would serve.
const Uuid kOurClient = *parse_uuid("0c000000-0000-4000-8000-000000000002");

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Appends count new rows through update_store, with local_order continuing past the highest order
// already stored. With rows at orders 1 and 4 and count 2, the new rows get 5 and 6. The ASSERT
// inside fails the test if the store update does not succeed.
void add_pending(VaultStore& store, int count) {
    ASSERT_TRUE(update_store(store, [&](Data& data) {
        std::int64_t order = 0;
        for (const auto& row : data.events) order = std::max(order, row.local_order);
        for (int i = 0; i < count; ++i) {
            data.events.push_back(Row{new_uuid_v4(), kOurClient, bytes_of("{\"pending\":" + std::to_string(i) + "}"),
                                      std::nullopt, ++order});
        }
    }).has_value());
}

// Server rows numbered from `first` with small opaque blobs.
json server_rows(int first, int count) {
    // seq runs from first to first+count-1, so server_rows(1, 3) gives seqs 1, 2 and 3, all with
    // the same blob.
    json rows = json::array();
    for (int seq = first; seq < first + count; ++seq) {
        rows.push_back({{"seq", seq}, {"blob", "e30="}});
    }
    return rows;
}

// A single pulled row with fresh random event and client ids, used to build pages that the backend
// returns exactly as given.
json pulled_row(int seq) {
    return {{"seq", seq}, {"blob", "e30="}, {"event_id", format_uuid(new_uuid_v4())},
            {"client_id", format_uuid(new_uuid_v4())}};
}

// Aims a fault spec at POST requests to the named RPC procedure on the local backend.
json fault(const char* procedure, json spec) {
    spec["path"] = std::string("/rest/v1/rpc/") + procedure;
    spec["method"] = "POST";
    return spec;
}

// Makes the procedure answer status 200 with the given JSON body for the next times calls, in
// place of its real reply.
json reply_fault(const char* procedure, json body, int times = 1) {
    return fault(procedure, {{"action", "status"}, {"status", 200}, {"body_json", std::move(body)}, {"times", times}});
}

// Requests of one procedure since the log mark, as their JSON bodies.
std::vector<json> rpc_bodies(const LocalBackend& backend, std::int64_t since, std::string_view procedure) {
    // Keeps only requests whose path matches the procedure exactly, in log order. The body text is
    // parsed so that fields can be compared as JSON.
    std::vector<json> bodies;
    for (const auto& request : backend.requests(since)) {
        if (request["path"] == "/rest/v1/rpc/" + std::string(procedure)) {
            bodies.push_back(json::parse(request["body_text"].get<std::string>()));
        }
    }
    return bodies;
}

// The id of the newest logged request, or 0 when the log is empty. Tests pass it to
// requests(since) as the mark for the requests they make afterwards.
std::int64_t last_request_id(const LocalBackend& backend) {
    const auto all = backend.requests(0);
    return all.empty() ? 0 : all.back()["id"].get<std::int64_t>();
}


// Ties one sync task to the shared local backend. SetUp resets the backend and signs in a fresh
// account, open_vault puts a store and vault into the shared state, and run_task drives a single
// round on the runtime's executor.
class SyncTask : public ::testing::Test {
public:
    void SetUp() override {
        backend_.reset();
        account_ = backend_.create_user("sync@example.com");
        client_ = test::client_for(backend_, account_);
    }

    // Opens a store and an unlocked vault over it in the shared state.
    void open_vault(std::optional<fs::path> path = std::nullopt) {
        store_ = std::make_shared<VaultStore>(Data{}, std::move(path));
        auto user = *parse_uuid(account_.user_id);
        // A fixed key filled with sevens. The vault only needs some key to count as unlocked.
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        auto vault = std::make_shared<Vault>(store_, user, Key32(std::span<const std::uint8_t, 32>(key)));
        auto locked = state_->lock();
        locked->vault = vault;
        locked->store = store_;
        locked->store_user_id = user;
    }

    // Runs one sync task to its end; returns the statuses seen at each wake-up of the window.
    std::vector<std::pair<SyncStatus, std::uint64_t>> run_task() {
        // The wake callback may run on the executor's thread, so the list lives behind a shared
        // pointer captured by value and is read only after run_on returns. Each wake-up records
        // the status and pending count as they stand at that moment.
        auto seen = std::make_shared<std::vector<std::pair<SyncStatus, std::uint64_t>>>();
        WakeUi wake = [state = state_, seen] {
            auto locked = state->lock();
            seen->emplace_back(locked->sync_status, locked->pending_count);
        };
        // A zero delay starts the round at once, and run_on blocks until the coroutine ends.
        test::run_on(runtime_.task_executor(), sync_task(0ns, sync_lock_, state_, wake, client_));
        return *seen;
    }

    std::pair<SyncStatus, std::uint64_t> status() {
        auto locked = state_->lock();
        return {locked->sync_status, locked->pending_count};
    }

    // The backend is a single shared instance, so every test and scenario begins by resetting it.
    LocalBackend& backend_ = LocalBackend::shared();
    test::BackendAccount account_;
    std::shared_ptr<BackendClient> client_;
    WorkerRuntime runtime_;
    SyncLock sync_lock_;
    // The shared state starts from default settings; open_vault fills in the vault and the store.
    SharedStateHandle state_ = make_shared_state(Settings{});
    std::shared_ptr<VaultStore> store_;
};

TEST_F(SyncTask, OutcomesSetTheStatusAndPendingCount) {
    struct Scenario {
        const char* name;
        int server_rows = 0;
        int pending = 0;
        std::vector<json> faults;
        SyncStatus status;
        std::uint64_t pending_after;
        std::vector<std::int64_t> pulls;      // after_seq of each pull
        std::vector<std::int64_t> pushes;     // expected_head of each push
        bool store_unchanged = false;
        std::function<void(SyncTask&)> also;  // further checks
    };
    // A push reply with status conflict. Repeating it with times forces the retry path.
    const json conflict = {{"head", 0}, {"status", "conflict"}};
    // Each scenario gives the rows on each side and the faults, then the status and pending count
    // after the round, the after_seq of each pull and the expected_head of each push. With 501
    // server rows, the full first page of 500 leads to a second pull after 500. With five
    // conflicts, every push is refused, so the round ends with Error and both rows still pending.
    const std::vector<Scenario> scenarios = {
        {"nothing on either side", 0, 0, {}, SyncStatus::Synced, 0, {0}, {}},
        {"pending rows are pushed and confirmed", 0, 3, {}, SyncStatus::Synced, 0, {0}, {0}, false,
         [](SyncTask& t) {
             const auto events = t.backend_.events(t.account_.user_id);
             EXPECT_EQ(events["head"], 3);
             EXPECT_EQ(t.store_->read([](const Data& d) { return d.head_seq; }), 3);
         }},
        {"a page of 500 is followed by another pull", 501, 0, {}, SyncStatus::Synced, 0, {0, 500}, {}, false,
         [](SyncTask& t) { EXPECT_EQ(t.store_->read([](const Data& d) { return d.events.size(); }), 501u); }},
        {"conflict then retry", 0, 2, {reply_fault("push_events", conflict)}, SyncStatus::Synced, 0, {0, 0}, {0, 0}},
        {"five conflicts in a row", 0, 2, {reply_fault("push_events", conflict, 5)}, SyncStatus::Error, 2,
         {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, true},
        {"pulled rows numbered 8, 9, 11 after 7: SeqMismatch", 7, 0, {}, SyncStatus::Synced, 0, {0}, {}, false,
         [](SyncTask& t) {
             // The first round stores 1..7; the faulty page comes in the second.
             t.backend_.add_fault(reply_fault("pull_events", json::array({pulled_row(8), pulled_row(9), pulled_row(11)})));
             // The snapshot is taken after the first round stored seqs 1 to 7. The check below
             // then proves that the page with its gap at 10 left nothing behind.
             const Data before = t.store_->snapshot();
             t.run_task();
             EXPECT_EQ(t.status(), std::make_pair(SyncStatus::Error, std::uint64_t{0}));
             EXPECT_EQ(t.store_->snapshot(), before);
         }},
        {"push answered ok with an unexpected head", 0, 2, {reply_fault("push_events", {{"head", 5}, {"status", "ok"}})},
         SyncStatus::Error, 2, {0}, {0}, true},
        {"a malformed pull reply", 0, 1, {reply_fault("pull_events", {{"rows", 1}})}, SyncStatus::Error, 1, {0}, {}, true},
        {"a pulled blob that is not base64", 0, 1,
         {reply_fault("pull_events", json::array({{{"seq", 1}, {"blob", "e30"}, {"event_id", format_uuid(new_uuid_v4())},
                                                   {"client_id", format_uuid(new_uuid_v4())}}}))},
         SyncStatus::Error, 1, {0}, {}, true},
        {"the server fails with 500", 0, 2, {fault("pull_events", {{"action", "status"}, {"status", 500}})},
         SyncStatus::Error, 2, {0}, {}, true},
        {"the connection drops", 0, 2, {fault("pull_events", {{"action", "drop"}})}, SyncStatus::Offline, 2, {0}, {},
         true},
        {"the token is refused", 0, 2, {fault("pull_events", {{"action", "status"}, {"status", 401}})},
         SyncStatus::SessionExpired, 2, {0}, {}, true},
    };

    // Each scenario rebuilds the backend, account, client and vault, so rows and faults from the
    // previous scenario cannot leak in.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        backend_.reset();
        account_ = backend_.create_user("sync@example.com");
        client_ = test::client_for(backend_, account_);
        open_vault();
        if (scenario.server_rows > 0) backend_.seed_events(account_.user_id, server_rows(1, scenario.server_rows));
        add_pending(*store_, scenario.pending);
        for (const auto& f : scenario.faults) backend_.add_fault(f);
        const Data before = store_->snapshot();
        const std::int64_t mark = last_request_id(backend_);
        // A count no scenario produces, so the check below shows that the Syncing wake-up carries
        // the old count rather than a recomputed one.
        state_->lock()->pending_count = 42;

        const auto seen = run_task();

        // Exactly two wake-ups: one when Syncing is set and one with the final outcome.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, SyncStatus::Syncing);
        EXPECT_EQ(seen[0].second, 42u) << "Syncing keeps the count it had";
        EXPECT_EQ(seen[1], std::make_pair(scenario.status, scenario.pending_after));
        EXPECT_EQ(status(), std::make_pair(scenario.status, scenario.pending_after));
        EXPECT_EQ(store_->pending_count(), scenario.pending_after);
        std::vector<std::int64_t> pulls, pushes;
        // Every pull must ask for a page of 500. The after_seq values are collected to compare
        // with the scenario's list.
        for (const auto& body : rpc_bodies(backend_, mark, "pull_events")) {
            EXPECT_EQ(body["max_count"], 500);
            pulls.push_back(body["after_seq"]);
        }
        for (const auto& body : rpc_bodies(backend_, mark, "push_events")) pushes.push_back(body["expected_head"]);
        EXPECT_EQ(pulls, scenario.pulls);
        EXPECT_EQ(pushes, scenario.pushes);
        if (scenario.store_unchanged) EXPECT_EQ(store_->snapshot(), before);
        if (scenario.also) scenario.also(*this);
    }
}

TEST_F(SyncTask, PushBodyCarriesTheRowsInLocalOrder) {
    open_vault();
    add_pending(*store_, 2);
    // Read before the round, while these rows are still pending, to get their local order.
    const auto pending = store_->read([](const Data& d) { return pending_rows_in_order(d.events); });
    const std::int64_t mark = last_request_id(backend_);
    run_task();
    const auto bodies = rpc_bodies(backend_, mark, "push_events");
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0]["events"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& event = bodies[0]["events"][i];
        EXPECT_EQ(event["event_id"], format_uuid(pending[i].event_id));
        EXPECT_EQ(event["client_id"], format_uuid(pending[i].client_id));
        EXPECT_EQ(event["blob"], encode_base64(pending[i].blob));
    }
    // The server numbered them in that order, and the store agrees.
    const auto events = backend_.events(account_.user_id);
    EXPECT_EQ(events["rows"][0]["event_id"], format_uuid(pending[0].event_id));
    const auto seqs = store_->read([](const Data& d) {
        std::vector<std::optional<std::int64_t>> s;
        for (const auto& row : d.events) s.push_back(row.seq);
        return s;
    });
    EXPECT_EQ(seqs, (std::vector<std::optional<std::int64_t>>{1, 2}));
}

TEST_F(SyncTask, RowsAddedDuringTheRoundLeaveOfflineWithTheirCount) {
    open_vault();
    add_pending(*store_, 1);
    // Delays the push by 400 ms at the backend, which gives the edit thread time to add a row
    // while the round waits.
    backend_.add_fault(fault("push_events", {{"action", "delay"}, {"delay_ms", 400}}));
    const std::int64_t mark = last_request_id(backend_);
    // Polls the backend log until the push appears, then adds one more pending row.
    std::thread edit([&] {
        // The push is logged before its delay: the round has taken its pending rows by then.
        while (rpc_bodies(backend_, mark, "push_events").empty()) std::this_thread::sleep_for(10ms);
        add_pending(*store_, 1);
    });
    run_task();
    edit.join();
    // The pushed row is confirmed, but the row added mid-round is still pending, so the round ends
    // Offline with a count of 1 rather than Synced.
    EXPECT_EQ(status(), std::make_pair(SyncStatus::Offline, std::uint64_t{1}));
}

TEST_F(SyncTask, AFailedWriteLeavesTheStoreUnchangedAndShowsError) {
    test::TempDir dir;
    open_vault(dir.path() / "vault.json");
    add_pending(*store_, 1);
    backend_.seed_events(account_.user_id, server_rows(1, 2));
    // A non-empty directory named vault.tmp beside the vault file makes the store's write of the
    // pulled rows fail.
    fs::create_directories(dir.path() / "vault.tmp" / "keep");
    const Data before = store_->snapshot();
    run_task();
    // Error, with the one pending row still counted. The snapshot equal to before shows that the
    // two pulled rows were not kept.
    EXPECT_EQ(status(), std::make_pair(SyncStatus::Error, std::uint64_t{1}));
    EXPECT_EQ(store_->snapshot(), before);
}

TEST_F(SyncTask, ALockedVaultIsLeftAlone) {
    open_vault();
    add_pending(*store_, 1);
    {
        auto locked = state_->lock();
        // Dropping the vault key locks the vault. The round must then leave the status, the count
        // and the backend untouched.
        locked->vault->vault_key.reset();
        locked->sync_status = SyncStatus::Error;
        locked->pending_count = 9;
    }
    const std::int64_t mark = last_request_id(backend_);
    const auto seen = run_task();
    // No wake-ups at all, because the round never gets as far as setting Syncing.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(status(), std::make_pair(SyncStatus::Error, std::uint64_t{9}));
    EXPECT_TRUE(backend_.requests(mark).empty());
}

TEST_F(SyncTask, TasksStartedTogetherRunOneAfterAnother) {
    open_vault();
    add_pending(*store_, 1);
    // Each pull is slow; overlapping rounds would send their pulls before either push.
    backend_.add_fault(fault("pull_events", {{"action", "delay"}, {"delay_ms", 150}, {"times", 3}}));
    const std::int64_t mark = last_request_id(backend_);
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        // All three tasks share sync_lock_ and get an empty wake callback. use_future lets the
        // test wait for each of them.
        tasks.push_back(boost::asio::co_spawn(runtime_.task_executor(), sync_task(0ns, sync_lock_, state_, {}, client_),
                                              boost::asio::use_future));
    }
    for (auto& task : tasks) task.get();
    std::vector<std::string> order;
    // substr(13) strips the 13-character "/rest/v1/rpc/" prefix, leaving only the procedure name.
    for (const auto& request : backend_.requests(mark)) order.push_back(request["path"].get<std::string>().substr(13));
    // The first round pulls and then pushes the pending row. The two later rounds find nothing to
    // push and only pull.
    EXPECT_EQ(order, (std::vector<std::string>{"pull_events", "push_events", "pull_events", "pull_events"}));
    EXPECT_EQ(status(), std::make_pair(SyncStatus::Synced, std::uint64_t{0}));
}

}  // namespace
}  // namespace brenlow
