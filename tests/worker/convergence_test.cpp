// Three computers of one account edit their vaults at random and sync in random order, some at the same time,
// while the local backend drops connections, fails with 500, delays replies, loses confirmations and answers
// conflicts. Once the faults stop and everyone has synced, every computer holds the same log and the same
// accounts, and every edit that succeeded is in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "worker/sync_task.hpp"
#include "worker/sync_test_support.hpp"
#include "worker/runtime.hpp"
#include "core/settings.hpp"
#include "core/vault.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LocalBackend;

// Each computer has its own store and shared state, but every vault is built with the same user id
// and key bytes, so each computer can read events the others pushed.
struct Computer {
    std::shared_ptr<BackendClient> client;
    std::shared_ptr<VaultStore> store;
    SharedStateHandle state;
};

// Taken before and after an edit, the difference shows which event ids the edit added.
std::set<Uuid> event_ids(const VaultStore& store) {
    return store.read([](const Data& data) {
        std::set<Uuid> ids;
        for (const auto& row : data.events) ids.insert(row.event_id);
        return ids;
    });
}

// The log as the server numbered it: (seq, event id, blob), by seq.
std::vector<std::tuple<std::int64_t, Uuid, std::vector<std::uint8_t>>> numbered_log(const VaultStore& store) {
    // Events the server has not numbered get -1, so they sort first. Tuples sort by seq, then id,
    // then blob, which gives the same order on every computer for an equal log.
    return store.read([](const Data& data) {
        std::vector<std::tuple<std::int64_t, Uuid, std::vector<std::uint8_t>>> log;
        for (const auto& row : data.events) log.emplace_back(row.seq.value_or(-1), row.event_id, row.blob);
        std::sort(log.begin(), log.end());
        return log;
    });
}

// The replayed accounts in a comparable form.
std::map<Uuid, std::string> accounts_of(const Computer& computer) {
    // Keyed by account id, so map order does not depend on replay order. The secret is base64 text
    // so it can be compared as part of the string.
    auto locked = computer.state->lock();
    std::map<Uuid, std::string> out;
    for (const auto& [id, account] : locked->vault->accounts) {
        out[id] = account.issuer + "|" + account.label + "|" + (account.favorite ? "fav" : "-") + "|" +
                  encode_base64(std::span<const std::uint8_t>(account.secret.data(), account.secret.size()));
    }
    return out;
}

// One draw picks the procedure and a second picks one of six cases. For example, draws of 4 or 5
// both reach the default case, a push answered 200 with a conflict body, so that fault is twice as
// likely as each other case. Delays run from 30 to 79 ms.
json random_fault(std::mt19937& random) {
    const char* procedure = random() % 2 ? "/rest/v1/rpc/push_events" : "/rest/v1/rpc/pull_events";
    json fault = {{"path", procedure}, {"method", "POST"}};
    switch (random() % 6) {
    case 0:
        fault["action"] = "drop";
        break;
    case 1:
        fault["action"] = "status";
        fault["status"] = 500;
        break;
    case 2:
        fault["action"] = "delay";
        fault["delay_ms"] = 30 + random() % 50;
        break;
    case 3:
        // The server stores the push but the reply is cut short: the next pull repairs the confirmation.
        fault["path"] = "/rest/v1/rpc/push_events";
        fault["action"] = "truncate";
        break;
    default:
        fault["path"] = "/rest/v1/rpc/push_events";
        fault["action"] = "status";
        fault["status"] = 200;
        fault["body_json"] = {{"head", 0}, {"status", "conflict"}};
        break;
    }
    return fault;
}

class Convergence : public ::testing::TestWithParam<unsigned> {};

TEST_P(Convergence, ComputersEndWithTheSameLogAndAccounts) {
    // Seeding with the parameter means one seed always replays the same edits, faults and sync
    // order.
    std::mt19937 random(GetParam());
    LocalBackend& backend = LocalBackend::shared();
    // Resetting clears events and faults left by earlier tests on the shared backend.
    backend.reset();
    WorkerRuntime runtime;
    SyncLock locks[3];

    const auto first = backend.create_user("three@example.com");
    const Uuid user = *parse_uuid(first.user_id);
    // All three vaults share these random key bytes, which are fixed by the seed.
    std::array<std::uint8_t, 32> key_bytes{};
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(random());

    std::vector<Computer> computers;
    for (int i = 0; i < 3; ++i) {
        Computer c;
        c.client = test::client_for(backend, backend.create_user("three@example.com"));
        c.store = std::make_shared<VaultStore>();
        c.state = make_shared_state(Settings{});
        auto locked = c.state->lock();
        locked->vault = std::make_shared<Vault>(c.store, user, Key32(std::span<const std::uint8_t, 32>(key_bytes)));
        locked->store = c.store;
        locked->store_user_id = user;
        computers.push_back(std::move(c));
    }

    std::set<Uuid> successful_edits;
    int edit_number = 0;
    // Adds an account when the vault is empty, or on one draw in three; otherwise it sets a random
    // account's favorite flag. Ids that appear in the store after the edit count as edits that
    // succeeded.
    auto edit = [&](Computer& c) {
        const auto before = event_ids(*c.store);
        auto locked = c.state->lock();
        Vault& vault = *locked->vault;
        bool ok = false;
        if (vault.accounts.empty() || random() % 3 == 0) {
            NewAccount account;
            account.issuer = "Site " + std::to_string(++edit_number);
            account.label = "user" + std::to_string(random() % 100) + "@example.com";
            account.secret = SecretBytes(std::string_view("12345678901234567890"));
            ok = add_account(vault, account).has_value();
        } else {
            auto it = vault.accounts.begin();
            std::advance(it, random() % vault.accounts.size());
            ok = set_favorite(vault, it->first, random() % 2 == 0).has_value();
        }
        ASSERT_TRUE(ok);
        for (const auto& id : event_ids(*c.store)) {
            if (!before.contains(id)) successful_edits.insert(id);
        }
    };
    // Each chosen computer's sync runs as a task on the runtime, all at once, with its own
    // `SyncLock`. `get()` waits for every task and rethrows any exception the sync raised.
    auto sync_all = [&](const std::vector<int>& who) {
        std::vector<std::future<void>> running;
        for (int i : who) {
            running.push_back(boost::asio::co_spawn(
                runtime.task_executor(),
                sync_task(0ns, locks[i], computers[i].state, {}, computers[i].client), boost::asio::use_future));
        }
        for (auto& r : running) r.get();
    };

    // Over 30 steps: a fault is added with even odds, each computer makes 0 to 2 edits, and a
    // random subset syncs in shuffled order.
    for (int step = 0; step < 30; ++step) {
        if (random() % 2 == 0) backend.add_fault(random_fault(random));
        for (auto& c : computers) {
            for (unsigned n = random() % 3; n > 0; --n) edit(c);
        }
        std::vector<int> who;
        for (int i = 0; i < 3; ++i) {
            if (random() % 2 == 0) who.push_back(i);
        }
        std::shuffle(who.begin(), who.end(), random);
        sync_all(who);
    }

    backend.control("DELETE", "/faults");
    // After the faults are removed, each computer syncs alone in turn. A second round is needed
    // because computer 0 syncs before 1 and 2 push in round one, and only round two brings it
    // their events.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) sync_all({i});
    }

    const json server = backend.events(first.user_id);
    std::set<Uuid> server_ids;
    for (const auto& row : server["rows"]) server_ids.insert(*parse_uuid(row["event_id"].get<std::string>()));
    // `std::includes` needs sorted ranges, which both `std::set`s are.
    EXPECT_TRUE(std::includes(server_ids.begin(), server_ids.end(), successful_edits.begin(), successful_edits.end()))
        << "an edit that succeeded locally never reached the server";
    for (std::size_t i = 0; i < computers.size(); ++i) {
        SCOPED_TRACE("computer " + std::to_string(i));
        auto locked = computers[i].state->lock();
        EXPECT_EQ(locked->sync_status, SyncStatus::Synced);
        EXPECT_EQ(locked->pending_count, 0u);
    }
    for (std::size_t i = 0; i < computers.size(); ++i) {
        SCOPED_TRACE("computer " + std::to_string(i));
        EXPECT_EQ(event_ids(*computers[i].store), server_ids);
        // Each local head must equal the server's head, so no computer is left behind the server's
        // numbering.
        EXPECT_EQ(computers[i].store->read([](const Data& d) { return d.head_seq; }), server["head"].get<std::int64_t>());
        EXPECT_EQ(numbered_log(*computers[i].store), numbered_log(*computers[0].store));
        EXPECT_EQ(accounts_of(computers[i]), accounts_of(computers[0]));
    }
    // Guards against the trivial pass where every computer is equally empty.
    EXPECT_FALSE(accounts_of(computers[0]).empty());
}

// A fixed list of seeds; BRENLOW_CONVERGENCE_SEEDS=N adds the seeds 1000 to 1000 + N - 1 for a longer run.
std::vector<unsigned> convergence_seeds() {
    std::vector<unsigned> seeds = {1u, 2u, 3u, 20261213u};
    if (const char* extra = std::getenv("BRENLOW_CONVERGENCE_SEEDS")) {
        // A value that is no number parses as 0 and adds no seeds. For example, N=3 adds 1000,
        // 1001 and 1002.
        const unsigned count = static_cast<unsigned>(std::strtoul(extra, nullptr, 10));
        for (unsigned i = 0; i < count; ++i) seeds.push_back(1000u + i);
    }
    return seeds;
}

// Runs the test once for each seed in the list.
INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(convergence_seeds()));

}  // namespace
}  // namespace brenlow
