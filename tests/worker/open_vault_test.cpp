// Opening the signed-in account's vault: the local file tied to the account, then the next screen.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "account_test_support.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using test::Computer;
using test::LocalBackend;

class OpenVaultTest : public ::testing::Test {
protected:
    // The backend is shared by every test, so it is reset first.
    void SetUp() override { backend.reset(); }

    // Writes vault.json into the computer's directory before its worker opens it.
    static void write_vault_file(const Computer& computer, const Data& data) {
        // ASSERT_TRUE works here because the function returns void; a failed write ends the
        // calling test.
        ASSERT_TRUE(atomic_write(computer.vault_file(), serialize_vault_file(data)));
    }
    static std::string read_text(const std::filesystem::path& path) {
        auto text = read_file(path);
        // A missing or unreadable file reads as empty, so the before-and-after comparisons still
        // work.
        return text ? *text : std::string();
    }

    LocalBackend& backend = LocalBackend::shared();
};

TEST_F(OpenVaultTest, FirstStartClaimsTheFileAndEndsOnCreatePassword) {
    auto account = backend.create_user("ana@example.com");
    auto since = test::last_request_id();
    // signed_in also opens the vault, so every request from here on belongs to the first start.
    auto computer = test::signed_in("a", account);

    EXPECT_EQ(computer->screen(), Screen::CreatePassword);
    EXPECT_FALSE(computer->message());
    Data data = computer->vault_data();
    // The new file is claimed for this account and starts with no events.
    EXPECT_EQ(data.owner_user_id, parse_uuid(account.user_id));
    EXPECT_TRUE(data.events.empty());
    EXPECT_EQ(computer->with_state([](SharedState& s) { return s.account_email; }),
              std::optional<std::string>("ana@example.com"));
    auto log = test::account_requests(since);
    // The only request is the read of the keys; the account has none yet, so the worker goes to
    // the password creation screen.
    ASSERT_EQ(log.size(), 1u);
    test::expect_request(log[0], {"GET", "/rest/v1/vault_keys", test::kKeysQuery,
                                  test::bearer_headers(account.access_token, std::nullopt, false), ""});
}

TEST_F(OpenVaultTest, AnotherAccountsFileSendsBackToSignIn) {
    auto account = backend.create_user("ana@example.com");
    // Building the Computer directly with a session, not through signed_in, lets the file be
    // written before any OpenVault runs.
    Computer computer("a", {.session = test::session_of(account)});
    Data other;
    // A random owner makes the file belong to some other account.
    other.owner_user_id = new_uuid_v4();
    write_vault_file(computer, other);
    const std::string before = read_text(computer.vault_file());
    auto since = test::last_request_id();
    computer.run(Command::OpenVault{});

    EXPECT_EQ(computer.screen(), Screen::SignIn);
    EXPECT_EQ(computer.message(),
              std::optional<std::string>("Este computador já tem um cofre de outra conta. Saia dela primeiro."));
    EXPECT_FALSE(computer.offline());
    // The other account's file must stay byte for byte as it was, with no store opened and no
    // request sent.
    EXPECT_EQ(read_text(computer.vault_file()), before);
    EXPECT_FALSE(computer.with_state([](SharedState& s) { return s.store != nullptr; }));
    EXPECT_TRUE(test::account_requests(since).empty());
}

TEST_F(OpenVaultTest, AnUnreadableFileIsLeftAlone) {
    auto account = backend.create_user("ana@example.com");
    Computer computer("a", {.session = test::session_of(account)});
    // The text is cut off mid-object, so it cannot be parsed; the file must be kept as written,
    // not overwritten.
    ASSERT_TRUE(atomic_write(computer.vault_file(), std::string_view("{\"owner_user_id\":")));
    computer.run(Command::OpenVault{});
    EXPECT_EQ(computer.screen(), Screen::SignIn);
    EXPECT_EQ(computer.message(), std::optional<std::string>("Não foi possível abrir o cofre neste computador."));
    EXPECT_EQ(read_text(computer.vault_file()), "{\"owner_user_id\":");
}

// A vault.json that is not what it seems is refused at once with the same message and left as it is: a named
// pipe must not hold the worker, a link must not be followed, a huge file must not be read.
TEST_F(OpenVaultTest, ALinkAPipeOrAHugeFileIsRefusedAtOnce) {
    auto account = backend.create_user("ana@example.com");
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& file, std::optional<test::NamedPipe>& pipe)> make;
    };
    const Row rows[] = {
        {"named pipe", [](const std::filesystem::path& file, auto& pipe) { pipe.emplace(file, 15s); }},
        {"link to this account's vault",
         [&](const std::filesystem::path& file, auto&) {
             Data own;
             own.owner_user_id = parse_uuid(account.user_id);
             const auto elsewhere = file.parent_path() / "elsewhere.json";
             ASSERT_TRUE(atomic_write(elsewhere, serialize_vault_file(own)));
             // The link points to a file that would be valid for this account, so only the fact
             // that it is a link can cause the refusal.
             std::filesystem::create_symlink(elsewhere, file);
         }},
        {"larger than any vault",
         [](const std::filesystem::path& file, auto&) {
             std::ofstream(file).put('{');
             // The file starts with '{' and is then grown to one byte past kMaxVaultFileBytes.
             std::filesystem::resize_file(file, kMaxVaultFileBytes + 1);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Computer computer("a", {.session = test::session_of(account)});
        std::optional<test::NamedPipe> pipe;
        row.make(computer.vault_file(), pipe);
        // The file's type is read without following links and compared afterwards, so a link must
        // still be a link when the test ends.
        const auto status = std::filesystem::symlink_status(computer.vault_file());
        const auto started = std::chrono::steady_clock::now();
        computer.run(Command::OpenVault{});
        // Ten seconds is well under the time the pipe may wait for a writer, so blocking on the
        // pipe would fail this check.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(computer.screen(), Screen::SignIn);
        EXPECT_EQ(computer.message(), std::optional<std::string>("Não foi possível abrir o cofre neste computador."));
        EXPECT_FALSE(computer.with_state([](SharedState& s) { return s.store != nullptr; }));
        EXPECT_EQ(std::filesystem::symlink_status(computer.vault_file()).type(), status.type());
    }
}

TEST_F(OpenVaultTest, WrappedKeysStoredLocallyMeanNoRequestAtAll) {
    auto account = backend.create_user("ana@example.com");
    const Uuid user = *parse_uuid(account.user_id);
    Computer computer("a", {.session = test::session_of(account)});
    // The test KDF cost keeps key creation quick.
    auto keys = create_vault_keys("senha mestra longa", user, test::kTestKdf);
    ASSERT_TRUE(keys);
    // The store writes the owner and the wrapped keys into the vault file before the worker opens
    // it.
    VaultStore store(Data{}, computer.vault_file());
    ASSERT_TRUE(update_store(store, [&](Data& d) { d.owner_user_id = user; }));
    store_wrapped_keys(store, keys->wrapped);
    auto since = test::last_request_id();
    computer.run(Command::OpenVault{});

    EXPECT_EQ(computer.screen(), Screen::Unlock);
    EXPECT_FALSE(computer.message());
    // Keys found on disk lead straight to the unlock screen without asking the server.
    EXPECT_TRUE(test::account_requests(since).empty());
}

TEST_F(OpenVaultTest, AFailedDownloadEndsOnUnlockWithItsMessage) {
    struct Row {
        const char* name;
        nlohmann::json fault;
        const char* message;
        bool offline;
    };
    const Row rows[] = {
        {"no connection", {{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"action", "drop"}, {"times", 5}},
         "Sem conexão. Conecte-se para baixar seu cofre.", true},
        {"server error", {{"method", "GET"}, {"path", "/rest/v1/vault_keys"}, {"status", 500}},
         "Não foi possível baixar seu cofre. Tente novamente.", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.reset();
        auto account = backend.create_user("ana@example.com");
        // The fault is set before sign-in, so the first read of the keys is the one that fails.
        backend.add_fault(row.fault);
        auto computer = test::signed_in("a", account);
        EXPECT_EQ(computer->screen(), Screen::Unlock);
        EXPECT_EQ(computer->message(), std::optional<std::string>(row.message));
        // Only a dropped connection marks the computer offline; a 500 reply does not.
        EXPECT_EQ(computer->offline(), row.offline);
        backend.control("DELETE", "/faults");

        // Unlocking downloads the keys again; the account has no vault, so it goes on to create one.
        computer->run(Command::UnlockWithPassword{SecretString("qualquer senha")});
        EXPECT_EQ(computer->screen(), Screen::CreatePassword);
    }
}

TEST_F(OpenVaultTest, ASecondAccountForgetsTheFirstAccountsOpenVault) {
    auto ana = backend.create_user("ana@example.com");
    auto computer = test::signed_in("a", ana);
    computer->run(Command::CreateVault{SecretString("senha mestra longa")});
    ASSERT_EQ(computer->screen(), Screen::Codes);

    // The same account again (a re-sign-in): the vault is still open.
    computer->with_state([](SharedState& s) { s.resign_in = true; });
    computer->run(Command::OpenVault{});
    EXPECT_EQ(computer->screen(), Screen::Codes);
    EXPECT_FALSE(computer->with_state([](SharedState& s) { return s.resign_in; }));

    auto bia = backend.create_user("bia@example.com");
    // Changing the session to a second account makes the open vault and its store belong to the
    // wrong account, so both are dropped and the worker goes back to sign-in.
    computer->backend()->set_session(test::session_of(bia));
    computer->run(Command::OpenVault{});
    EXPECT_EQ(computer->screen(), Screen::SignIn);
    EXPECT_FALSE(computer->with_state([](SharedState& s) { return s.vault != nullptr || s.store != nullptr; }));
}

}  // namespace
}  // namespace brenlow
