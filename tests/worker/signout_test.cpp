// Sign-out and account deletion: the local data wiped, the session ended here and at the backend.
#include <gtest/gtest.h>

#include "account_test_support.hpp"
#include "app/vault_writer.hpp"
#include "core/held_writer.hpp"
#include "core/kit_mark.hpp"
#include "core/vault.hpp"
#include "support/test_time.hpp"

namespace brenlow {
namespace {

using test::Computer;
using test::LocalBackend;

class SignOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.reset();
        account = backend.create_user("ana@example.com");
        computer = test::signed_in_with_vault("a", account);
        // The new vault's kit was never confirmed: its mark names the account.
        ASSERT_TRUE(std::filesystem::exists(computer->dir() / kit_mark_file));
    }

    // Adds an entry from the window's side, as the add sheet does.
    void add_entry(const std::string& issuer) {
        computer->with_state([&](SharedState& s) {
            NewAccount entry;
            entry.issuer = issuer;
            entry.label = "ana@example.com";
            entry.secret = SecretBytes(std::vector<std::uint8_t>(20, 3));
            ASSERT_TRUE(add_account(*s.vault, entry));
        });
    }

    // Everything of the account is gone from this computer.
    void expect_signed_out() {
        EXPECT_EQ(computer->screen(), Screen::SignIn);
        EXPECT_FALSE(std::filesystem::exists(computer->vault_file()));
        EXPECT_FALSE(std::filesystem::exists(computer->session_file()));
        EXPECT_FALSE(std::filesystem::exists(computer->dir() / kit_mark_file)) << "the unsaved kit's mark";
        EXPECT_FALSE(computer->backend()->session());
        EXPECT_TRUE(computer->with_state([](SharedState& s) {
            return !s.vault && !s.store && !s.store_user_id && !s.account_email && !s.fresh_recovery_key && !s.busy &&
                   s.sync_status == SyncStatus::Synced && !s.message;
        }));
    }

    LocalBackend& backend = LocalBackend::shared();
    test::BackendAccount account;
    std::unique_ptr<Computer> computer;
};

TEST_F(SignOutTest, SignOutWipesTheLocalDataAndEndsTheSession) {
    add_entry("GitHub");  // never pushed: sign-out drops it on purpose
    auto since = test::last_request_id();
    computer->run(Command::SignOut{});
    expect_signed_out();

    auto logouts = test::requests_to(since, "POST", "/auth/v1/logout");
    ASSERT_EQ(logouts.size(), 1u);
    test::expect_request(logouts[0], {"POST", "/auth/v1/logout", "scope=local",
                                      test::bearer_headers(account.access_token, std::nullopt, false), ""});
    // The backend ended that session: its token no longer reads the row.
    auto reply = backend.request("GET", "/rest/v1/vault_keys",
                                 {}, {{"apikey", backend.apikey()}, {"Authorization", "Bearer " + account.access_token}});
    EXPECT_EQ(reply.status, 401);

    // Another account signs in right away without the other-account message.
    auto bia = backend.create_user("bia@example.com");
    computer->backend()->set_session(test::session_of(bia));
    computer->run(Command::OpenVault{});
    EXPECT_EQ(computer->screen(), Screen::CreatePassword);
}

TEST_F(SignOutTest, SignOutWithoutAConnectionStillWipesEverything) {
    backend.add_fault({{"path", "/auth/v1/logout"}, {"action", "drop"}, {"times", 5}});
    computer->run(Command::SignOut{});
    expect_signed_out();
}

TEST_F(SignOutTest, SignOutWaitsForARunningSyncRound) {
    add_entry("GitHub");
    backend.add_fault({{"path", "/rest/v1/rpc/pull_events"}, {"action", "delay"}, {"delay_ms", 800}});
    computer->send(Command::SyncNow{});
    // A round is running once its pull waits at the server. (A Syncing status alone may belong to the round
    // that the realtime channel's join asked for; the requested round could then still be on its way to the
    // sync lock and come after the sign-out.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backend.control("GET", "/faults")["fired"].empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(backend.control("GET", "/faults")["fired"].empty()) << "no round pulled";
    // Rounds hold the sync lock throughout, so no other pull runs now: the newest one is the waiting one.
    std::optional<double> pulled_at;
    for (auto& entry : backend.requests()) {
        if (entry["path"] == "/rest/v1/rpc/pull_events") pulled_at = entry["time"].get<double>();
    }
    computer->run(Command::SignOut{});
    expect_signed_out();

    // Sign-out told the backend only after the delayed round had its answer.
    auto logouts = test::requests_to(0, "POST", "/auth/v1/logout");
    ASSERT_TRUE(pulled_at);
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_GE(logouts[0]["time"].get<double>() - *pulled_at, 0.75);
    // That round pushed the entry (its pending rows are taken after its pull).
    EXPECT_EQ(backend.events(account.user_id)["rows"].size(), 1u);
}

TEST_F(SignOutTest, AnEditStillQueuedForTheFileIsNotWrittenAfterSignOutOrDeletion) {
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "account deleted" : "signed out");
        if (deletion) {
            backend.reset();
            account = backend.create_user("ana@example.com");
            computer.reset();
            computer = test::signed_in_with_vault("b", account);
        }
        add_entry("GitHub");
        // A favourite of the entry, sealed for `store` as the window hands it to its writer.
        const auto favourite = [&](std::shared_ptr<VaultStore> store) {
            return computer->with_state([&](SharedState& s) {
                std::vector<EventData> events;
                events.emplace_back(AccountFavorited{true, s.vault->accounts.begin()->first});
                return VaultWrite{store ? store : s.vault->store, s.vault->vault_key->clone(), s.vault->user_id,
                                  std::move(events)};
            });
        };
        // A first write held at its file holds the writer thread; the person's edit waits behind it.
        test::HeldWriter held;
        VaultWriter writer;
        // Let go before the writer goes, whatever stops the test (the writer waits for its thread).
        const struct Release {
            test::HeldWriter& held;
            ~Release() { held.release(); }
        } release_on_exit{held};
        static_cast<void>(writer.submit(favourite(std::make_shared<VaultStore>(Data{}, computer->dir() / "aside.json", held))));
        ASSERT_TRUE(held.wait_until_writing()) << "the writer thread never started its write";
        const std::uint64_t queued = writer.submit(favourite(nullptr));
        if (deletion) {
            computer->run(Command::DeleteAccount{});
        } else {
            computer->run(Command::SignOut{});
        }
        expect_signed_out();
        held.release();
        std::vector<VaultWriteDone> ends;
        ASSERT_TRUE(test::eventually([&] {
            for (VaultWriteDone& done : writer.take_done()) ends.push_back(std::move(done));
            return ends.size() == 2;
        }));
        EXPECT_FALSE(std::filesystem::exists(computer->vault_file())) << "the queued edit wrote the account's file again";
        EXPECT_EQ(ends[1].ticket, queued);
        EXPECT_FALSE(ends[1].result.has_value()) << "the wiped store took the edit";
    }
}

TEST(SignOutRefresh, NoRefreshedSessionSurvivesASignOut) {
    // Tokens that always need a refresh, and refreshes that are slow to answer: sign-out runs while the
    // realtime channel and a sync round are refreshing.
    auto& backend = LocalBackend::shared();
    backend.reset();
    auto account = backend.create_user("ana@example.com", 30);
    auto computer = test::signed_in("a", account);
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    ASSERT_EQ(computer->screen(), Screen::Codes);
    backend.add_fault({{"method", "POST"}, {"path", "/auth/v1/token"}, {"action", "delay"}, {"delay_ms", 700}, {"times", 4}});
    computer->send(Command::SyncNow{});
    computer->run(Command::SignOut{});
    EXPECT_EQ(computer->screen(), Screen::SignIn);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(computer->backend()->session());
    EXPECT_FALSE(std::filesystem::exists(computer->session_file()));
    EXPECT_FALSE(std::filesystem::exists(computer->vault_file()));
}

TEST_F(SignOutTest, AFailedWipeKeepsTheSessionAndTheFile) {
    // A non-empty directory where the emptied file's temporary copy would go makes the write fail.
    auto blocker = temporary_path_for(computer->vault_file());
    std::filesystem::create_directories(blocker / "x");
    const std::string before = *read_file(computer->vault_file());
    computer->run(Command::SignOut{});

    EXPECT_EQ(computer->screen(), Screen::Unlock);
    EXPECT_EQ(computer->message(), std::optional<std::string>("Não foi possível apagar os dados deste computador."));
    EXPECT_FALSE(computer->offline());
    EXPECT_EQ(*read_file(computer->vault_file()), before);
    EXPECT_TRUE(computer->backend()->session());
    EXPECT_TRUE(computer->with_state([](SharedState& s) { return !s.vault && s.store && !s.busy; }));
    std::filesystem::remove_all(blocker);
    computer->run(Command::UnlockWithPassword{SecretString("senha mestra longa")});
    EXPECT_EQ(computer->screen(), Screen::Codes);
}

TEST_F(SignOutTest, DeletingTheAccountNeedsTheOpenVault) {
    test::lock_vault(*computer);
    auto since = test::last_request_id();
    computer->run(Command::DeleteAccount{});
    EXPECT_EQ(computer->message(), std::optional<std::string>("Desbloqueie o Brenlow para excluir a conta."));
    EXPECT_TRUE(test::account_requests(since).empty());
}

TEST_F(SignOutTest, ADeletedAccountSignsOutWithAToast) {
    auto since = test::last_request_id();
    computer->run(Command::DeleteAccount{});
    expect_signed_out();
    EXPECT_EQ(computer->with_state([](SharedState& s) { return s.toast ? s.toast->text : std::string(); }),
              "Conta excluída.");
    auto deletions = test::requests_to(since, "POST", "/functions/v1/delete-account");
    ASSERT_EQ(deletions.size(), 1u);
    test::expect_request(deletions[0], {"POST", "/functions/v1/delete-account", "",
                                        test::bearer_headers(account.access_token, std::nullopt, false), ""});
    EXPECT_TRUE(backend.control("GET", "/users")["users"].empty());
}

TEST_F(SignOutTest, ASignInAgainThatFailsOnTheCodesScreenIsAToast) {
    backend.add_fault({{"method", "POST"}, {"path", "/auth/v1/otp"}, {"action", "drop"}, {"times", 5}});
    computer->run(Command::ResendCode{});
    backend.control("DELETE", "/faults");
    EXPECT_EQ(computer->screen(), Screen::Codes);
    EXPECT_EQ(computer->toast(), "Sem conexão. Verifique sua internet.");
    EXPECT_FALSE(computer->message()) << "no message line waits for a later screen";
    EXPECT_FALSE(computer->offline());
}

TEST_F(SignOutTest, AnUnconfirmedDeletionChangesNothing) {
    struct Row {
        const char* name;
        nlohmann::json fault;
        const char* message;
        bool offline;
    };
    const Row rows[] = {
        {"deleted false", {{"status", 200}, {"body", R"({"deleted":false})"}},
         "Não foi possível excluir a conta. Tente novamente.", false},
        {"deleted as text", {{"status", 200}, {"body", R"({"deleted":"true"})"}},
         "Não foi possível excluir a conta. Tente novamente.", false},
        {"not json", {{"status", 200}, {"body", "ok"}}, "Não foi possível excluir a conta. Tente novamente.", false},
        {"refused", {{"status", 500}, {"body", "{}"}}, "Não foi possível excluir a conta. Tente novamente.", false},
        {"no connection", {{"action", "drop"}, {"times", 5}}, "Sem conexão. Sua conta não foi excluída.", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json fault = row.fault;
        fault["path"] = "/functions/v1/delete-account";
        backend.add_fault(fault);
        computer->run(Command::DeleteAccount{});
        backend.control("DELETE", "/faults");
        // Shown in the open delete confirmation, and as a toast should the confirmation have closed.
        EXPECT_EQ(computer->message(), std::optional<std::string>(row.message));
        EXPECT_EQ(computer->offline(), row.offline);
        EXPECT_EQ(computer->toast(), row.message);
        EXPECT_EQ(computer->screen(), Screen::Codes);
        EXPECT_TRUE(std::filesystem::exists(computer->vault_file()));
        EXPECT_TRUE(computer->backend()->session());
    }
}

}  // namespace
}  // namespace brenlow
