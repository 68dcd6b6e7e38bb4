// Two computers (two data directories, two workers) on one account: one vault, shared edits.
#include <gtest/gtest.h>

#include "account_test_support.hpp"
#include "core/vault.hpp"

namespace brenlow {
namespace {

using test::Computer;
using test::LocalBackend;

// Runs the e-mail code sign-in. SendCode leads the backend to put a message in the mailbox, and
// the code from the newest message is fed back through VerifyCode.
void sign_in_by_code(Computer& computer, const std::string& email) {
    computer.run(Command::SendCode{email});
    auto mail = LocalBackend::shared().mailbox(email);
    ASSERT_FALSE(mail.empty());
    computer.run(Command::VerifyCode{mail.back()["code"].get<std::string>()});
}

// Adds an entry directly to the unlocked vault, then asks the worker to sync soon. The ASSERT
// inside the lambda fails the test if add_account does not succeed.
void add_entry(Computer& computer, const std::string& issuer) {
    computer.with_state([&](SharedState& s) {
        NewAccount entry;
        entry.issuer = issuer;
        entry.label = "ana@example.com";
        entry.secret = SecretBytes(std::vector<std::uint8_t>(20, 5));
        ASSERT_TRUE(add_account(*s.vault, entry));
    });
    computer.send(Command::SyncSoon{});
}

// The names are sorted so the comparison does not depend on the order of the vault's accounts.
// With no vault, the list is empty.
std::vector<std::string> issuers(Computer& computer) {
    return computer.with_state([](SharedState& s) {
        std::vector<std::string> names;
        if (s.vault)
            for (const auto& [id, account] : s.vault->accounts) names.push_back(account.issuer);
        std::sort(names.begin(), names.end());
        return names;
    });
}

// The number of open realtime sockets joined to the user's channel.
std::size_t joined_sockets(const std::string& user_id) {
    // Closed sockets are skipped. An open socket counts once for each topic entry that matches the
    // user's channel.
    std::size_t count = 0;
    const auto sockets = LocalBackend::shared().control("GET", "/ws");
    for (const auto& connection : sockets["connections"]) {
        if (!connection["open"].get<bool>()) continue;
        for (const auto& topic : connection["topics"])
            if (topic == "realtime:vault:" + user_id) ++count;
    }
    return count;
}

TEST(TwoComputers, ShareOneVaultAndTheirEdits) {
    auto& backend = LocalBackend::shared();
    backend.reset();
    // Both computers ask for a sign-in e-mail to one address within a minute.
    backend.set_settings({{"email_min_interval", 0}});
    Computer a("a");
    sign_in_by_code(a, "ana@example.com");
    ASSERT_EQ(a.screen(), Screen::CreatePassword);
    a.run(Command::CreateVault{SecretString("senha mestra longa")});
    ASSERT_EQ(a.screen(), Screen::Codes);
    add_entry(a, "GitHub");
    add_entry(a, "Banco");
    const std::string user_id = a.backend()->session()->user_id;
    // Waits until both entries have reached the backend as events, so computer B finds them when
    // it pulls.
    ASSERT_TRUE(a.wait_until([&](SharedState&) { return backend.events(user_id)["rows"].size() == 2; }));

    Computer b("b");
    sign_in_by_code(b, "ana@example.com");
    // The account already has a vault, so B lands on Unlock rather than CreatePassword.
    EXPECT_EQ(b.screen(), Screen::Unlock);
    b.run(Command::UnlockWithPassword{SecretString("senha mestra longa")});
    ASSERT_EQ(b.screen(), Screen::Codes);
    ASSERT_TRUE(b.wait_until([](SharedState& s) { return s.vault && s.vault->accounts.size() == 2; }));
    EXPECT_EQ(issuers(b), (std::vector<std::string>{"Banco", "GitHub"}));

    // An entry added on B reaches A through the realtime push.
    ASSERT_TRUE(a.wait_until([&](SharedState&) { return joined_sockets(user_id) == 2; }));
    // Both sockets are joined before this edit, so the change B syncs can reach A through its
    // channel rather than through a sync A starts on its own.
    add_entry(b, "Correio");
    EXPECT_TRUE(a.wait_until([](SharedState& s) { return s.vault && s.vault->accounts.size() == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(issuers(a), (std::vector<std::string>{"Banco", "Correio", "GitHub"}));
}

}  // namespace
}  // namespace brenlow
