// Unlocking with the master password or the recovery key, with the one fresh look at the server's keys.
#include <gtest/gtest.h>

#include "account_test_support.hpp"
#include "core/base32.hpp"
#include "core/json.hpp"
#include "net/backend_client.hpp"

namespace brenlow {
namespace {

using test::Computer;
using test::LocalBackend;

// Each test starts from a fresh account whose vault was created on one computer and then locked,
// so the Unlock screen is showing.
class UnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.reset();
        account = backend.create_user("ana@example.com");
        computer = test::signed_in_with_vault("a", account);
        test::lock_vault(*computer);
    }

    LocalBackend& backend = LocalBackend::shared();
    test::BackendAccount account;
    std::unique_ptr<Computer> computer;
};

TEST_F(UnlockTest, AWrongPasswordLooksAtTheServerOnce) {
    // A mark in the request log, so only requests made by the unlock attempt are counted
    // afterwards.
    auto since = test::last_request_id();
    computer->run(Command::UnlockWithPassword{SecretString("senha errada!")});
    EXPECT_EQ(computer->screen(), Screen::Unlock);
    EXPECT_EQ(computer->message(), std::optional<std::string>("Senha mestra incorreta."));
    EXPECT_FALSE(computer->offline());
    auto log = test::account_requests(since);
    // A wrong password leads to exactly one fetch of the stored key row, carrying the account's
    // bearer token, and to no further requests.
    ASSERT_EQ(log.size(), 1u);
    test::expect_request(log[0], {"GET", "/rest/v1/vault_keys", test::kKeysQuery,
                                  test::bearer_headers(account.access_token, std::nullopt, false), ""});
}

TEST_F(UnlockTest, AWrongPasswordWhileOfflineKeepsItsOwnMessage) {
    // Drops the key fetch up to five times, so the fresh look cannot reach the server.
    backend.add_fault({{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}});
    computer->run(Command::UnlockWithPassword{SecretString("senha errada!")});
    // The message stays the wrong-password one rather than an offline notice, and the offline flag
    // stays clear.
    EXPECT_EQ(computer->message(), std::optional<std::string>("Senha mestra incorreta."));
    EXPECT_FALSE(computer->offline());
}

TEST_F(UnlockTest, APasswordChangedOnAnotherComputerOpensAfterTheFreshLook) {
    // Another computer re-wraps the same vault key under a new password and updates the row.
    const Uuid user = *parse_uuid(account.user_id);
    // The keys the computer holds are unwrapped with the old password and then wrapped again with
    // a new salt and password. The vault key itself does not change.
    auto old_keys = computer->stored_keys();
    ASSERT_TRUE(old_keys);
    auto vault_key = unlock_with_password("senha mestra longa", *old_keys, user);
    ASSERT_TRUE(vault_key);
    WrappedVaultKeys changed = *old_keys;
    changed.password_kdf.salt.assign(kKdfSaltBytes, 7);
    auto password_key = derive_password_key("nova senha mestra", changed.password_kdf);
    ASSERT_TRUE(password_key);
    changed.wrapped_by_password = wrap_vault_key(*vault_key, *password_key, kPasswordWrapLabel, user);
    // The PATCH goes straight to the backend as the same user, so the computer's stored copy of
    // the keys is now out of date.
    auto reply = backend.request("PATCH", "/rest/v1/vault_keys?user_id=eq." + account.user_id,
                                 canonical_json(vault_keys_row_json(user, changed, 0)),
                                 {{"apikey", backend.apikey()},
                                  {"Authorization", "Bearer " + account.access_token},
                                  {"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 204) << reply.body;

    // The new password opens the vault only through the changed row fetched from the server, and
    // the computer then keeps that row as its stored keys.
    computer->run(Command::UnlockWithPassword{SecretString("nova senha mestra")});
    EXPECT_EQ(computer->screen(), Screen::Codes);
    EXPECT_EQ(computer->stored_keys(), changed);
}

TEST_F(UnlockTest, RecoveryKeysThatAreNoKeysAreRefusedWithoutARequest) {
    struct Row {
        const char* name;
        std::string typed;
        const char* message;
        std::size_t requests;
    };
    // 31 and 33 bytes are one short of and one over 32 bytes. The 32-byte value has the right form
    // but is not this account's key.
    std::vector<std::uint8_t> bytes31(31, 1), bytes33(33, 1), bytes32(32, 1);
    const Row rows[] = {
        {"31 bytes", base32_encode(bytes31), "Essa não é uma chave de recuperação válida.", 0},
        {"33 bytes", base32_encode(bytes33), "Essa não é uma chave de recuperação válida.", 0},
        {"not base32", "ABCD-1890-!!!!", "Essa não é uma chave de recuperação válida.", 0},
        {"another key", base32_encode(bytes32), "Chave de recuperação incorreta.", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto since = test::last_request_id();
        computer->run(Command::UnlockWithRecoveryKey{SecretString(row.typed)});
        EXPECT_EQ(computer->message(), std::optional<std::string>(row.message));
        EXPECT_EQ(computer->screen(), Screen::Unlock);
        // Malformed input is refused before any request. Only the well-formed key costs a request:
        // the single fresh look at the keys.
        EXPECT_EQ(test::account_requests(since).size(), row.requests);
    }
}

TEST_F(UnlockTest, UnlockingOnAnotherScreenDoesNothing) {
    // Forces another screen. The unlock command must then be ignored, leaving no message and no
    // vault key.
    computer->with_state([](SharedState& s) { s.screen = Screen::CreatePassword; });
    computer->run(Command::UnlockWithPassword{SecretString("senha mestra longa")});
    EXPECT_EQ(computer->screen(), Screen::CreatePassword);
    EXPECT_FALSE(computer->message());
    EXPECT_FALSE(computer->with_state([](SharedState& s) { return s.vault && s.vault->vault_key; }));
}

}  // namespace
}  // namespace brenlow
