// The sync round's pull, merge and push over an in-memory server, without any network.
#include "core/sync.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// Builds a Uuid from all-zero bytes with `tag` in byte 0 and `n` big-endian in bytes 12 to 15, so
// ids differ whenever `n` or `tag` differ. Remote rows use the default tag 0xee, pending rows 0xaa
// and client ids 0x0c, so id(100) and id(100, 0xaa) never collide.
Uuid id(std::uint32_t n, std::uint8_t tag = 0xee) {
    Uuid u{};
    u.bytes[0] = tag;
    u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

// The blob is the JSON text {"blob":n} as bytes; for example, n = 7 gives the 10 bytes {"blob":7}.
std::vector<std::uint8_t> blob_of(std::uint32_t n) {
    const std::string text = "{\"blob\":" + std::to_string(n) + "}";
    return {text.begin(), text.end()};
}

// The two client ids share tag 0x0c and differ only in `n`. Remote rows carry kOtherClient and
// locally pending rows carry kOurClient.
const Uuid kOtherClient = id(1, 0x0c);
const Uuid kOurClient = id(2, 0x0c);

// A server log of one account with the two procedures, and hooks that tests use to inject faults.
struct FakeServer final : SyncBackend {
    // Every append numbers its row head() + 1, so row i holds seq i + 1 and the seqs stay dense
    // from 1.
    std::vector<PulledRow> log;
    // Each pull request in arrival order, including ones that then fail; the scenarios compare
    // their after_seq values.
    std::vector<SyncPull> pulls;
    // Recorded before any hook or forced conflict runs, so rejected attempts appear here too.
    std::vector<std::pair<std::int64_t, std::size_t>> pushes;  // expected head, chunk size
    int forced_conflicts = 0;                                  // answer this many pushes with "conflict"
    std::optional<std::int64_t> forced_head;                   // answer the next accepted push with this head
    std::optional<std::vector<PulledRow>> forced_page;         // answer the next pull with this page
    // Unlike the forced page, this is never reset: once set, every later pull fails.
    std::optional<SyncError> pull_failure;
    // Runs at most once, because push_events swaps it for nullptr before calling it.
    std::function<void()> before_push;                         // another computer acts before a push lands

    // Because seqs are dense from 1, the log size is also the last seq, and 0 when the log is
    // empty.
    std::int64_t head() const { return static_cast<std::int64_t>(log.size()); }

    // On an empty log, add_remote(5) appends id(5) from the other client with seq 1.
    void add_remote(std::uint32_t n) {
        log.push_back(PulledRow{id(n), kOtherClient, head() + 1, blob_of(n)});
    }

    // Checks run in a fixed order: the request is recorded, then a set failure wins, then a
    // one-shot forced page, and otherwise up to max_count log rows with seq above after_seq are
    // returned. For example, 999 rows with after_seq 500 give seqs 501 to 999, a 499-row page.
    Result<std::vector<PulledRow>, SyncError> pull_events(std::int64_t after_seq, std::int64_t max_count) override {
        pulls.push_back(SyncPull{after_seq, max_count});
        if (pull_failure) return fail(*pull_failure);
        if (forced_page) {
            auto page = std::move(*forced_page);
            forced_page.reset();
            return page;
        }
        std::vector<PulledRow> page;
        for (const auto& row : log) {
            if (row.seq > after_seq && static_cast<std::int64_t>(page.size()) < max_count) page.push_back(row);
        }
        return page;
    }

    // Accepts a chunk only when expected_head equals the current head, appending each event with
    // the next seq. Head 1 plus a chunk of 3 gives seqs 2, 3 and 4 and a reply head of 4. A
    // conflict reply carries the current head and appends nothing.
    Result<PushReply, SyncError> push_events(std::int64_t expected_head, std::span<const PendingRow> events) override {
        pushes.emplace_back(expected_head, events.size());
        if (before_push) std::exchange(before_push, nullptr)();
        // Forced conflicts answer before the head comparison, so they reject even a push made at
        // the right head.
        if (forced_conflicts > 0) {
            --forced_conflicts;
            return PushReply{true, head()};
        }
        if (expected_head != head()) return PushReply{true, head()};
        for (const auto& event : events) log.push_back(PulledRow{event.event_id, event.client_id, head() + 1, event.blob});
        // The rows are already appended when the forced head is reported, so the server holds them
        // even though the reply does not match.
        if (forced_head) return PushReply{false, *std::exchange(forced_head, std::nullopt)};
        return PushReply{false, head()};
    }
};

// A log of `count` rows already numbered 1..count, as a previous round would have left it.
Data synced_data(std::uint32_t count) {
    Data data;
    for (std::uint32_t n = 1; n <= count; ++n) {
        // Each row gets seq n and local order n, the same id, client and blob that add_remote(n)
        // would put on the server.
        data.events.push_back(Row{id(n), kOtherClient, blob_of(n), static_cast<std::int64_t>(n), n});
    }
    // The first pull of a round then asks for rows after `count`.
    data.head_seq = count;
    return data;
}

// Pending rows have no seq. Their local order continues after the highest existing one, so after
// synced_data(7) the first pending row gets order 8.
void add_pending(Data& data, std::uint32_t first, std::uint32_t count) {
    std::int64_t order = 0;
    // On empty data the maximum stays 0, so the first pending row gets order 1.
    for (const auto& row : data.events) order = std::max(order, row.local_order);
    for (std::uint32_t n = first; n < first + count; ++n) {
        data.events.push_back(Row{id(n, 0xaa), kOurClient, blob_of(n), std::nullopt, ++order});
    }
}

std::size_t pending_in(const Data& data) {
    return static_cast<std::size_t>(
        std::count_if(data.events.begin(), data.events.end(), [](const Row& row) { return !row.seq; }));
}

// Every row of the server is in the store with its seq, and nothing is pending.
void expect_mirrors(const Data& data, const FakeServer& server) {
    EXPECT_EQ(data.head_seq, server.head());
    EXPECT_EQ(pending_in(data), 0u);
    // Equal counts plus the id lookup below tie every server row to a local row with the same seq
    // and blob.
    ASSERT_EQ(data.events.size(), server.log.size());
    for (const auto& pulled : server.log) {
        const auto row = std::find_if(data.events.begin(), data.events.end(),
                                      [&](const Row& r) { return r.event_id == pulled.event_id; });
        ASSERT_NE(row, data.events.end());
        EXPECT_EQ(row->seq, pulled.seq);
        EXPECT_EQ(row->blob, pulled.blob);
    }
}

// One table row of the round test. `setup` shapes both the fake server and the data that the store
// starts from.
struct Scenario {
    const char* name;
    std::function<void(FakeServer&, Data&)> setup;
    std::optional<SyncErrorKind> error;  // none: success
    bool changed = false;                // the success value
    // The after_seq of each pull, in order.
    std::vector<std::int64_t> pull_heads;
    std::vector<std::pair<std::int64_t, std::size_t>> pushes;
    // How many rows are still without a seq once the round ends.
    std::size_t pending_after = 0;
    bool store_unchanged = false;  // the failure left the store exactly as it was
    bool mirrors_server = false;
};

TEST(SyncRound, Scenarios) {
    // Fields follow Scenario's order. Success rows end "pending, false, true" to ask for a full
    // mirror of the server, and failure rows end "pending, true" to ask for an untouched store. In
    // this table `changed` is true only where a pull merges another client's row; confirming our
    // own pushes leaves it false.
    const std::vector<Scenario> scenarios = {
        {"empty server, nothing pending: one pull, no push", [](FakeServer&, Data&) {}, std::nullopt, false, {0}, {},
         0, false, true},
        {"a page of 500 is followed by another pull; 499 ends the pull",
         [](FakeServer& s, Data&) {
             // The first page of 500 is full, so a second pull after 500 follows; it returns 499
             // rows, and a short page ends the pulling.
             for (std::uint32_t n = 1; n <= 999; ++n) s.add_remote(n);
         },
         std::nullopt, true, {0, 500}, {}, 0, false, true},
        {"exactly 1000 rows need a third, empty pull",
         [](FakeServer& s, Data&) {
             // Both pages are full, so only the third pull, after 1000, returns an empty page.
             for (std::uint32_t n = 1; n <= 1000; ++n) s.add_remote(n);
         },
         std::nullopt, true, {0, 500, 1000}, {}, 0, false, true},
        {"pulled seqs 8, 9, 11 after 7: SeqMismatch, nothing merged",
         [](FakeServer& s, Data& d) {
             // The store is synced to 7 and the forced page skips seq 10. The round must reject
             // the whole page before merging any of it, leaving the store equal to its start.
             d = synced_data(7);
             for (std::uint32_t n = 1; n <= 7; ++n) s.add_remote(n);
             s.forced_page = std::vector<PulledRow>{{id(8), kOtherClient, 8, blob_of(8)},
                                                    {id(9), kOtherClient, 9, blob_of(9)},
                                                    {id(11), kOtherClient, 11, blob_of(11)}};
         },
         SyncErrorKind::SeqMismatch, false, {7}, {}, 0, true},
        {"a repeated seq in a page is a SeqMismatch",
         [](FakeServer& s, Data&) {
             // Both rows claim seq 1.
             s.forced_page = std::vector<PulledRow>{{id(1), kOtherClient, 1, blob_of(1)},
                                                    {id(2), kOtherClient, 1, blob_of(2)}};
         },
         SyncErrorKind::SeqMismatch, false, {0}, {}, 0, true},
        {"pending rows are pushed on top of the pulled head",
         [](FakeServer& s, Data& d) {
             // The pull merges seq 1, and the 3 pending rows are then pushed expecting head 1.
             s.add_remote(1);
             add_pending(d, 100, 3);
         },
         std::nullopt, true, {0}, {{1, 3}}, 0, false, true},
        {"conflict then retry: another computer pushes first, the next attempt pulls and pushes again",
         [](FakeServer& s, Data& d) {
             add_pending(d, 100, 2);
             // The hook moves the server head to 1 while the first push at head 0 is in flight, so
             // that push conflicts. The retry pulls after 0 again, because the first pull merged
             // nothing, takes seq 1 and pushes at head 1.
             s.before_push = [&s] { s.add_remote(50); };
         },
         std::nullopt, true, {0, 0}, {{0, 2}, {1, 2}}, 0, false, true},
        {"five conflicts in a row: TooManyConflicts, rows stay pending",
         [](FakeServer& s, Data& d) {
             add_pending(d, 100, 2);
             // Each of five attempts pulls after 0 and is rejected at head 0; the round then stops
             // with the rows still pending.
             s.forced_conflicts = 5;
         },
         SyncErrorKind::TooManyConflicts, false, {0, 0, 0, 0, 0}, {{0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}}, 2, true},
        {"four conflicts then success",
         [](FakeServer& s, Data& d) {
             add_pending(d, 100, 1);
             // The fifth attempt is the one that is accepted, so five conflicts fail the round and
             // four do not.
             s.forced_conflicts = 4;
         },
         std::nullopt, false, {0, 0, 0, 0, 0}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, 0, false, true},
        {"push ok with an unexpected head: SeqMismatch, rows stay pending",
         [](FakeServer& s, Data& d) {
             add_pending(d, 100, 2);
             // The server appends 2 rows, making the real head 2, but reports 3; the round refuses
             // to number the rows.
             s.forced_head = 3;
         },
         SyncErrorKind::SeqMismatch, false, {0}, {{0, 2}}, 2, true},
        {"1,201 pending rows go as chunks of 500, 500 and 201",
         [](FakeServer&, Data& d) { add_pending(d, 100, 1201); },
         std::nullopt, false, {0}, {{0, 500}, {500, 500}, {1000, 201}}, 0, false, true},
        {"an own pending row pulled back takes its seq and is no new row",
         [](FakeServer& s, Data& d) {
             // The server already holds our pending row at seq 1, as after a push that was
             // accepted but never confirmed. Matched by event id, it takes seq 1 and leaves
             // nothing to push.
             add_pending(d, 100, 1);
             s.log.push_back(PulledRow{id(100, 0xaa), kOurClient, 1, blob_of(100)});
         },
         std::nullopt, false, {0}, {}, 0, false, true},
        {"a pulled row whose event id is stored with another seq: LocalStore",
         [](FakeServer& s, Data& d) {
             // The store has id(1) at seq 1, and the server repeats id(1) at seq 2.
             d = synced_data(1);
             s.add_remote(1);
             s.log.push_back(PulledRow{id(1), kOtherClient, 2, blob_of(1)});
         },
         SyncErrorKind::LocalStore, false, {1}, {}, 0, true},
        {"a log numbered up to the top of the 64-bit range takes no new row: LocalStore",
         [](FakeServer& s, Data& d) {
             d = synced_data(1);
             // Merging remote row 2 would need a local order past the largest int64.
             d.events[0].local_order = std::numeric_limits<std::int64_t>::max();
             s.add_remote(1);
             s.add_remote(2);
         },
         SyncErrorKind::LocalStore, false, {1}, {}, 0, true},
        {"the pull fails offline",
         [](FakeServer& s, Data& d) {
             add_pending(d, 100, 1);
             // The pull fails, so no push is tried and the one pending row stays.
             s.pull_failure = SyncError{SyncErrorKind::Offline, {}};
         },
         SyncErrorKind::Offline, false, {0}, {}, 1, true},
    };

    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        FakeServer server;
        Data initial;
        // Setup runs before the store is built, so the store starts from the data the scenario
        // prepared.
        scenario.setup(server, initial);
        // A store made from data alone, with no file behind it.
        VaultStore store(initial);

        const SyncOutcome outcome = sync_round(server, store);
        const Data after = store.snapshot();

        if (scenario.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().kind, *scenario.error);
        } else {
            ASSERT_TRUE(outcome.has_value()) << static_cast<int>(outcome.error().kind) << " " << outcome.error().text;
            EXPECT_EQ(*outcome, scenario.changed);
        }
        std::vector<std::int64_t> pull_heads;
        for (const auto& pull : server.pulls) {
            pull_heads.push_back(pull.after_seq);
            // Pages and push chunks hold at most 500 rows; 1,201 pending rows go as chunks of 500,
            // 500 and 201 with expected heads 0, 500 and 1000.
            EXPECT_EQ(pull.max_count, 500);
        }
        EXPECT_EQ(pull_heads, scenario.pull_heads);
        EXPECT_EQ(server.pushes, scenario.pushes);
        EXPECT_EQ(store.pending_count(), scenario.pending_after);
        // Compares the whole data, so a failure may not even change local order or head_seq.
        if (scenario.store_unchanged) EXPECT_EQ(after, initial);
        if (scenario.mirrors_server) expect_mirrors(after, server);
    }
}


TEST(SyncRound, MergedPagesAndConfirmedChunksAreWrittenToTheFile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "vault.json";
    Data initial;
    add_pending(initial, 100, 2);
    // The store is backed by a file, so each merge and each confirmation is also written to disk.
    VaultStore store(initial, file);
    FakeServer server;
    server.add_remote(1);

    ASSERT_TRUE(sync_round(server, store).has_value());
    const auto on_disk = load_vault_file(file);
    ASSERT_TRUE(on_disk.has_value());
    // The file matches memory after the round, so both the merged remote row and the confirmed
    // pending rows reached disk.
    EXPECT_EQ(*on_disk, store.snapshot());
    expect_mirrors(*on_disk, server);
}

TEST(SyncRound, FailedWriteLeavesMemoryAndFileUnchanged) {
    struct Case {
        const char* name;
        bool pull_brings_rows;  // fail while merging a page, else while confirming a push
        bool file_limit;        // the merge would pass the largest file the store reads back (else the write fails)
    };
    // "merge" fails while writing the pulled row, "confirm" fails while numbering our accepted
    // push, and the third case fails on the size limit instead of a broken write.
    for (const Case& c : {Case{"merge", true, false}, Case{"confirm", false, false},
                          Case{"merge past the file limit", true, true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.path() / "vault.json";
        Data initial;
        add_pending(initial, 100, 1);
        {
            // The file starts with the same text the store holds, so its bytes can be compared
            // afterwards.
            std::ofstream out(file, std::ios::binary);
            out << serialize_vault_file(initial);
        }
        const std::string text_before = serialize_vault_file(initial);
        // A limit equal to the current text's size means any merge that makes the file longer
        // passes it.
        VaultStore store(initial, file, system_file_writer(), c.file_limit ? text_before.size() : kMaxVaultFileBytes);
        FakeServer server;
        if (c.pull_brings_rows) server.add_remote(1);
        // The temporary sibling of vault.json is a non-empty directory: every write fails.
        if (!c.file_limit) fs::create_directories(dir.path() / "vault.tmp" / "keep");

        const SyncOutcome outcome = sync_round(server, store);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, SyncErrorKind::LocalStore);
        // Memory stays as it was even in "confirm", where the server has already appended the row.
        EXPECT_EQ(store.snapshot(), initial);
        EXPECT_EQ(store.pending_count(), 1u);
        std::ifstream in(file, std::ios::binary);
        const std::string text_after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text_after, text_before);

        if (c.file_limit) continue;
        // The push the server accepted is repaired by the next round: the pull brings the row back numbered.
        fs::remove_all(dir.path() / "vault.tmp");
        // In "confirm" the server holds our row at seq 1, so the next pull returns it and it takes
        // that seq; in "merge" the remote row is simply merged again.
        ASSERT_TRUE(sync_round(server, store).has_value());
        expect_mirrors(store.snapshot(), server);
    }
}

// The round is driven by hand instead of through a backend: each step returns either the next
// request or the final outcome.
TEST(SyncRound, StepsAskForRequestsAndStopAtTheOutcome) {
    Data initial;
    add_pending(initial, 100, 1);
    VaultStore store(initial);
    SyncRound round(store);

    auto step = round.start();
    ASSERT_TRUE(std::holds_alternative<SyncPull>(step));
    EXPECT_EQ(std::get<SyncPull>(step).after_seq, 0);
    // An empty page is short, so pulling ends and the pending row is offered as a push.
    step = round.on_pulled(std::vector<PulledRow>{});
    ASSERT_TRUE(std::holds_alternative<SyncPush>(step));
    const auto push = std::get<SyncPush>(step);
    ASSERT_EQ(push.events.size(), 1u);
    EXPECT_EQ(push.events[0].event_id, id(100, 0xaa));
    EXPECT_EQ(push.events[0].client_id, kOurClient);
    EXPECT_EQ(push.events[0].blob, blob_of(100));
    // A failed push ends the round with that same error, text included, and numbers nothing.
    step = round.on_pushed(fail(SyncError{SyncErrorKind::Other, "push sem head"}));
    ASSERT_TRUE(std::holds_alternative<SyncOutcome>(step));
    EXPECT_EQ(std::get<SyncOutcome>(step).error(), (SyncError{SyncErrorKind::Other, "push sem head"}));
    EXPECT_EQ(store.pending_count(), 1u);
}

}  // namespace
}  // namespace brenlow
