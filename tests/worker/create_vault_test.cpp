// Creating the vault and renewing its recovery kit against the local backend.
#include <gtest/gtest.h>

#include <regex>

#include "account_test_support.hpp"
#include "core/base32.hpp"
#include "core/json.hpp"
#include "core/kit_mark.hpp"
#include "net/backend_client.hpp"

namespace brenlow {
namespace {

using test::Computer;
using test::LocalBackend;

// The server's copy of the account's row.
std::optional<WrappedVaultKeys> server_row(const std::string& user_id) {
    // The row is read through the backend's control interface rather than the REST API, so the
    // check needs no session of its own; an account without a row comes back as a null "row"
    // member.
    auto row = LocalBackend::shared().control("GET", "/vault_keys?user_id=" + user_id)["row"];
    if (row.is_null()) return std::nullopt;
    // The row is dumped back to text and parsed with the worker's own parser, so a row that fails
    // to parse also gives nullopt, and a comparison with stored keys then fails.
    auto keys = parse_wrapped_vault_keys_text(row.dump());
    if (!keys) return std::nullopt;
    return *keys;
}

// A logged vault_keys body must be the row of these keys written by the worker (members in ascending
// order), with an updated_at of whole seconds.
void expect_row_body(const nlohmann::json& entry, const std::string& user_id, const WrappedVaultKeys& keys) {
    std::string body = entry["body_text"];
    auto parsed = nlohmann::json::parse(body);
    // updated_at depends on the clock, so it is taken from the logged body; the pattern only
    // accepts a timestamp whose milliseconds are exactly 000.
    std::string updated_at = parsed["updated_at"];
    EXPECT_TRUE(std::regex_match(updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)"))) << updated_at;
    // The expected row is built from the keys with the third argument 0, then given the logged
    // updated_at, so every other member must match exactly.
    JsonValue expected = vault_keys_row_json(*parse_uuid(user_id), keys, 0);
    expected["updated_at"] = updated_at;
    // The raw text is compared with the canonical form, so member order and spacing count, not
    // just the values.
    EXPECT_EQ(body, canonical_json(expected));
}

// Turns a key into the typed recovery form: base32 of its bytes, lowercased, in groups of four
// joined by hyphens.
std::string recovery_text(const Key32& key) {
    std::string plain = base32_encode(key.span());
    std::string grouped;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // A hyphen goes before every character whose index is a nonzero multiple of four, never at
        // the start or end: "ABCDEFGHI" gives "abcd-efgh-i".
        if (i > 0 && i % 4 == 0) grouped += "-";
        // The cast to unsigned char keeps tolower away from negative values, which it does not
        // accept.
        grouped += static_cast<char>(std::tolower(static_cast<unsigned char>(plain[i])));
    }
    return grouped;
}

class CreateVaultTest : public ::testing::Test {
protected:
    // Every test in the process shares one backend, so it is reset before each test to drop
    // accounts, faults and logged requests from earlier ones.
    void SetUp() override { backend.reset(); }
    LocalBackend& backend = LocalBackend::shared();
};

TEST_F(CreateVaultTest, CreatesWithTheRealParametersThenUnlocksWithPasswordAndRecoveryKey) {
    auto account = backend.create_user("ana@example.com");
    // The KDF cost is given explicitly as a default KdfCost, and the stored parameters are checked
    // below against the new-vault limits.
    auto computer = test::signed_in("a", account, {.kdf = KdfCost{}});
    ASSERT_EQ(computer->screen(), Screen::CreatePassword);

    computer->run(Command::CreateVault{SecretString("curta")});
    // A five-character password is turned down with the length message before any key is made.
    EXPECT_EQ(computer->message(), std::optional<std::string>("A senha mestra precisa ter pelo menos 10 caracteres."));

    // The mark is taken after the rejected attempt, so the single insert counted below belongs to
    // the accepted one.
    auto since = test::last_request_id();
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    ASSERT_EQ(computer->screen(), Screen::Codes);
    EXPECT_FALSE(computer->message());
    // busy must be cleared by the time run returns, or the interface would stay blocked on the
    // codes screen.
    EXPECT_FALSE(computer->with_state([](SharedState& s) { return s.busy; }));

    auto stored = computer->stored_keys();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password_kdf.opslimit, kNewVaultOpslimit);
    EXPECT_EQ(stored->password_kdf.memlimit, kNewVaultMemlimit);
    // The local copy and the server's row must hold the same wrapped keys, or a later unlock on
    // another computer would use different ones.
    EXPECT_EQ(server_row(account.user_id), stored);
    auto inserts = test::requests_to(since, "POST", "/rest/v1/vault_keys");
    ASSERT_EQ(inserts.size(), 1u);
    // The body expected is the request's own, so this check covers method, path and headers; the
    // body is checked by expect_row_body on the next line.
    test::expect_request(inserts[0], {"POST", "/rest/v1/vault_keys", "",
                                      test::bearer_headers(account.access_token, "return=minimal", true),
                                      inserts[0]["body_text"]});
    expect_row_body(inserts[0], account.user_id, *stored);

    // The key is cloned inside with_state so the copy outlives the lambda; nullopt means no kit is
    // waiting to be shown.
    auto recovery = computer->with_state([](SharedState& s) {
        return s.fresh_recovery_key ? std::optional<Key32>(s.fresh_recovery_key->clone()) : std::nullopt;
    });
    ASSERT_TRUE(recovery);

    // Locking and unlocking again with each secret shows both the password wrap and the recovery
    // wrap open the same vault.
    test::lock_vault(*computer);
    computer->run(Command::UnlockWithPassword{SecretString("senha mestra longa")});
    EXPECT_EQ(computer->screen(), Screen::Codes);

    test::lock_vault(*computer);
    // The recovery text is padded with a space on each side, and the unlock must still succeed.
    computer->run(Command::UnlockWithRecoveryKey{SecretString(" " + recovery_text(*recovery) + " ")});
    EXPECT_EQ(computer->screen(), Screen::Codes);
}

TEST_F(CreateVaultTest, ThePasswordLengthCountsCharactersNotBytes) {
    auto account = backend.create_user("ana@example.com");
    auto computer = test::signed_in("a", account);
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "\u00e9";
    computer->run(Command::CreateVault{SecretString(nine)});
    EXPECT_EQ(computer->message(), std::optional<std::string>("A senha mestra precisa ter pelo menos 10 caracteres."));
    EXPECT_EQ(computer->screen(), Screen::CreatePassword);
    // Ten characters (20 bytes) reach the minimum and the vault is created.
    computer->run(Command::CreateVault{SecretString(nine + "\u00e9")});
    EXPECT_EQ(computer->screen(), Screen::Codes);
}

TEST_F(CreateVaultTest, ARetryAfterALostConnectionSendsTheSameKeys) {
    auto account = backend.create_user("ana@example.com");
    auto computer = test::signed_in("a", account);
    // The insert is dropped up to five times, enough for this attempt to fail as offline.
    backend.add_fault({{"method", "POST"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}});
    auto since = test::last_request_id();
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    EXPECT_EQ(computer->message(), std::optional<std::string>("Sem conexão. Verifique sua internet."));
    EXPECT_TRUE(computer->offline());
    EXPECT_EQ(computer->screen(), Screen::CreatePassword);
    // Clearing the faults lets the retry reach the server.
    backend.control("DELETE", "/faults");

    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    ASSERT_EQ(computer->screen(), Screen::Codes);
    auto inserts = test::requests_to(since, "POST", "/rest/v1/vault_keys");
    // Dropped inserts are logged too, so there are at least two: one or more failed attempts and
    // the one that went through.
    ASSERT_GE(inserts.size(), 2u);
    // Each insert body, the dropped ones included, must be the row finally stored, so the retry
    // sent the keys of the first attempt rather than new ones.
    for (const auto& insert : inserts) expect_row_body(insert, account.user_id, *server_row(account.user_id));
}

TEST_F(CreateVaultTest, AVaultCreatedElsewhereFirstSendsToUnlock) {
    struct Row {
        const char* name;
        bool earlier_attempt;
        const char* message;
    };
    // Each row says whether the second computer had an earlier insert lost before the first
    // computer created the vault, and which message it then shows.
    const Row rows[] = {
        {"another computer", false, "Este cofre já foi criado em outro dispositivo. Digite a senha mestra dele."},
        {"an earlier attempt here", true,
         "Este cofre já foi criado. Digite a senha mestra usada na primeira tentativa."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.reset();
        auto account = backend.create_user("ana@example.com");
        auto first = test::signed_in("a", account);
        auto second = test::signed_in("b", account);
        ASSERT_EQ(second->screen(), Screen::CreatePassword);
        // For the earlier-attempt case, the second computer's insert with another password is
        // dropped first, so it has already made keys of its own.
        if (row.earlier_attempt) {
            backend.add_fault({{"method", "POST"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}});
            second->run(Command::CreateVault{SecretString("primeira senha longa")});
            backend.control("DELETE", "/faults");
        }
        first->run(Command::CreateVault{SecretString("senha do primeiro")});
        ASSERT_EQ(first->screen(), Screen::Codes);

        // The second insert finds the vault already created, so the second computer must end on
        // the unlock screen instead of creating a second vault.
        second->run(Command::CreateVault{SecretString("senha do segundo")});
        EXPECT_EQ(second->screen(), Screen::Unlock);
        EXPECT_EQ(second->message(), std::optional<std::string>(row.message));
        // The second computer keeps the server's keys, not its own, so only the first computer's
        // password can open it.
        EXPECT_EQ(second->stored_keys(), server_row(account.user_id));
        second->run(Command::UnlockWithPassword{SecretString("senha do primeiro")});
        EXPECT_EQ(second->screen(), Screen::Codes);
    }
}

// Each test starts from a reset backend with one new account, and old_recovery holds the kit key
// made with the vault.
class RecoveryKitTest : public CreateVaultTest {
protected:
    void SetUp() override {
        CreateVaultTest::SetUp();
        account = backend.create_user("ana@example.com");
    }
    // A computer with a freshly created vault whose first kit was confirmed.
    std::unique_ptr<Computer> with_vault(test::ComputerOptions options = {}) {
        auto computer = test::signed_in("a", account, std::move(options));
        computer->run(Command::CreateVault{SecretString("senha mestra longa")});
        // A function that returns a value cannot use ASSERT_*, so a failed creation throws and
        // fails the test that way.
        if (computer->screen() != Screen::Codes) throw std::runtime_error("vault not created");
        // The first key is copied and then cleared from the state, which stands for the user
        // having confirmed the first kit; after this, fresh_key is only set by a new kit.
        old_recovery = computer->with_state([](SharedState& s) {
            auto key = s.fresh_recovery_key->clone();
            s.fresh_recovery_key.reset();
            return key;
        });
        return computer;
    }
    static std::optional<Key32> fresh_key(Computer& computer) {
        return computer.with_state([](SharedState& s) {
            return s.fresh_recovery_key ? std::optional<Key32>(s.fresh_recovery_key->clone()) : std::nullopt;
        });
    }
    // Checks the renewal against the server's row: the old kit key must fail with
    // WrongRecoveryKey, the new one and the unchanged password must both open it, and the local
    // copy must match it.
    void expect_renewed(Computer& computer) {
        auto fresh = fresh_key(computer);
        ASSERT_TRUE(fresh);
        auto row = server_row(account.user_id);
        ASSERT_TRUE(row);
        const Uuid user = *parse_uuid(account.user_id);
        EXPECT_EQ(unlock_with_recovery_key(recovery_text(old_recovery), *row, user).error(),
                  UnwrapError::WrongRecoveryKey);
        EXPECT_TRUE(unlock_with_recovery_key(recovery_text(*fresh), *row, user));
        EXPECT_TRUE(unlock_with_password("senha mestra longa", *row, user));
        EXPECT_EQ(computer.stored_keys(), row);
        EXPECT_FALSE(computer.message());
    }

    test::BackendAccount account;
    // Stays default-constructed until with_vault stores the first kit's key.
    Key32 old_recovery;
};

TEST_F(RecoveryKitTest, ANewKitReplacesTheRecoveryWrapOnly) {
    auto computer = with_vault();
    auto since = test::last_request_id();
    computer->run(Command::NewRecoveryKit{});
    expect_renewed(*computer);

    auto log = test::account_requests(since);
    // Exactly two requests: the keys are read first, then replaced with a PATCH filtered on this
    // account's user_id.
    ASSERT_EQ(log.size(), 2u);
    test::expect_request(log[0], {"GET", "/rest/v1/vault_keys", test::kKeysQuery,
                                  test::bearer_headers(account.access_token, std::nullopt, false), ""});
    // The Prefer header asks for return=representation, so the reply carries the rows the PATCH
    // changed.
    test::expect_request(log[1], {"PATCH", "/rest/v1/vault_keys", "user_id=eq." + account.user_id,
                                  test::bearer_headers(account.access_token, "return=representation", true),
                                  log[1]["body_text"]});
    expect_row_body(log[1], account.user_id, *server_row(account.user_id));
}

// The key of a new kit lives only in memory: the data directory keeps a mark of it for the account, which
// outlives a quit or a signal before the kit is saved.
TEST_F(RecoveryKitTest, EveryNewKeyLeavesTheAccountsMarkInTheDataDirectory) {
    auto computer = test::signed_in("a", account);
    const Uuid user = *parse_uuid(account.user_id);
    EXPECT_FALSE(kit_mark_names(computer->dir(), user));
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    // Creating the vault leaves a fresh key in memory and the mark on disk together.
    ASSERT_TRUE(fresh_key(*computer));
    EXPECT_TRUE(kit_mark_names(computer->dir(), user)) << "the first kit";

    // Removing the mark and clearing the key is how these tests stand for a confirmed kit.
    remove_kit_mark(computer->dir());  // the kit was confirmed
    // The comma expression resets the key and then yields 0, which is discarded.
    computer->with_state([](SharedState& s) { return s.fresh_recovery_key.reset(), 0; });
    computer->run(Command::NewRecoveryKit{});
    ASSERT_TRUE(fresh_key(*computer));
    EXPECT_TRUE(kit_mark_names(computer->dir(), user)) << "a new kit";

    remove_kit_mark(computer->dir());
    computer->with_state([](SharedState& s) { return s.fresh_recovery_key.reset(), 0; });
    // With the PATCH dropped, no new kit is applied, and the test checks that neither a key nor a
    // mark is left behind.
    backend.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}});
    computer->run(Command::NewRecoveryKit{});
    EXPECT_FALSE(fresh_key(*computer));
    EXPECT_FALSE(kit_mark_names(computer->dir(), user)) << "no mark when no new key came";
}

TEST_F(RecoveryKitTest, AReplyLostAfterTheServerAppliedTheUpdateCountsAsSuccess) {
    // The update waits longer than the client's time-out and is applied after it; the row is read again
    // (slowly enough to see the update) and holds the new keys.
    HttpClientOptions api;
    api.user_agent = "Brenlow-Windows/1.0.0";
    // The whole request, waiting included, must finish within 1000 ms.
    api.total_timeout = std::chrono::milliseconds(1000);
    auto computer = with_vault({.api_client = api});
    // Each GET is held 600 ms and the PATCH 1300 ms: the client gives up on the PATCH at about
    // 1000 ms, and its re-read is answered only after the server has applied it at about 1300 ms.
    backend.add_fault(nlohmann::json::array(
        {{{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"action", "delay"}, {"delay_ms", 600}, {"times", 2}},
         {{"method", "PATCH"}, {"path", "/rest/v1/vault_keys"}, {"action", "delay"}, {"delay_ms", 1300}}}));
    computer->run(Command::NewRecoveryKit{});
    expect_renewed(*computer);
    // A request that timed out but was settled by the re-read must not leave the computer marked
    // offline.
    EXPECT_FALSE(computer->offline());
}

// The update reached the server but its answer did not come back, and the row cannot be read again: nobody
// knows which kit the server holds, so the user is told to make a new one, never that nothing changed.
TEST_F(RecoveryKitTest, AnUpdateWhoseOutcomeCannotBeConfirmedSaysSo) {
    HttpClientOptions api;
    api.user_agent = "Brenlow-Windows/1.0.0";
    // The 1000 ms limit is shorter than the 1300 ms the PATCH is held below, so the client always
    // gives up on it.
    api.total_timeout = std::chrono::milliseconds(1000);
    auto computer = with_vault({.api_client = api});
    auto before = server_row(account.user_id);
    // The PATCH outlasts the time-out, and GETs to the keys are also set to be dropped, so the
    // re-read that would settle the outcome cannot succeed.
    backend.add_fault(nlohmann::json::array(
        {{{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"action", "delay"}, {"delay_ms", 1}},
         {{"method", "PATCH"}, {"path", "/rest/v1/vault_keys"}, {"action", "delay"}, {"delay_ms", 1300}},
         {{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}}}));
    computer->run(Command::NewRecoveryKit{});
    // On the codes screen the failure is a toast; no message line waits for the unlock screen.
    EXPECT_EQ(computer->toast(), "Sem conexão. Não foi possível confirmar se o kit foi alterado. Gere um novo kit.");
    EXPECT_FALSE(computer->message());
    EXPECT_FALSE(computer->offline());
    // The key of a kit that may not be on the server is not offered to the user.
    EXPECT_FALSE(fresh_key(*computer));
    // The server applies the late update a moment after the client gave up on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_row(account.user_id) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(server_row(account.user_id), before) << "the server did apply the update";
}

TEST_F(RecoveryKitTest, AnUpdateThatNeverArrivedIsReportedAndChangesNothing) {
    auto computer = with_vault();
    auto before = server_row(account.user_id);
    // The PATCH is dropped, so the server never sees it and nothing may change on either side.
    backend.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}});
    computer->run(Command::NewRecoveryKit{});
    // On the codes screen the failure is a toast; no message line waits for the unlock screen.
    EXPECT_EQ(computer->toast(), "Sem conexão. O kit não foi alterado.");
    EXPECT_FALSE(computer->message());
    EXPECT_FALSE(computer->offline());
    EXPECT_FALSE(fresh_key(*computer));
    EXPECT_EQ(server_row(account.user_id), before);
    EXPECT_EQ(computer->stored_keys(), before);
}

TEST_F(RecoveryKitTest, AnUpdateMatchingNoRowOffersNoKit) {
    auto computer = with_vault();
    // A 200 reply with an empty list means the update matched no row.
    backend.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/vault_keys"}, {"status", 200}, {"body", "[]"}});
    computer->run(Command::NewRecoveryKit{});
    EXPECT_EQ(computer->toast(), "Não foi possível gerar um novo kit agora.");
    EXPECT_FALSE(computer->message());
    EXPECT_FALSE(fresh_key(*computer));

    // Once the vault is locked, the same failure is shown on the message line instead of a toast.
    test::lock_vault(*computer);
    auto since = test::last_request_id();
    computer->run(Command::NewRecoveryKit{});
    EXPECT_EQ(computer->message(), std::optional<std::string>("Não foi possível gerar um novo kit agora."));
    // No request at all follows the locked attempt.
    EXPECT_TRUE(test::account_requests(since).empty());
}

}  // namespace
}  // namespace brenlow
