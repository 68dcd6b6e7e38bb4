// Files written by earlier versions that every later version must still read: a small vault.json and a
// session.bin, with the keys that open them. The fixtures were made once by the disabled test at the end
// (run it with --gtest_also_run_disabled_tests only when a new fixture is wanted, never to "fix" a failure).
#include <gtest/gtest.h>

#include "core/base32.hpp"
#include "core/device_key.hpp"
#include "core/seal.hpp"
#include "core/session_file.hpp"
#include "core/vault.hpp"
#include "core/vault_fixtures.hpp"
#include "core/vault_keys.hpp"

namespace brenlow {
namespace {

using testing::bytes_of;
using testing::read_file;
using testing::uuid_text;

const std::filesystem::path kFixtures = std::filesystem::path(BRENLOW_TEST_FIXTURES) / "vault";

// Byte i is first + i, so the three keys below hold 0x00–0x1F, 0x40–0x5F and 0xA0–0xBF. The ranges
// never overlap, so the keys all differ.
Key32 counting_key(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// These keys must stay equal to the ones DISABLED_Regenerate sealed the committed fixtures with,
// or every golden test fails to open them.
Key32 vault_key() { return counting_key(0x00); }
Key32 recovery_key() { return counting_key(0x40); }
Key32 device_key_bytes() { return counting_key(0xA0); }
constexpr std::string_view kPassword = "senha de teste";
const Uuid kUser = uuid_text("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
const Uuid kClient = uuid_text("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const Uuid kAccountA = uuid_text("a0000000-0000-4000-8000-00000000000a");
const Uuid kAccountB = uuid_text("b0000000-0000-4000-8000-00000000000b");
const Uuid kAccountC = uuid_text("c0000000-0000-4000-8000-00000000000c");

// Must match field for field what DISABLED_Regenerate sealed into session.bin, because
// SessionFileOpensWithTheDeviceKey compares the loaded session with it.
Session golden_session() {
    Session s;
    s.access_token = SecretString("eyJhbGciOiJIUzI1NiJ9.golden.access");
    s.refresh_token = SecretString("golden-refresh-token");
    s.expires_at = 1798761600;
    s.user_id = format_uuid(kUser);
    s.email = "cofre@example.com";
    return s;
}

TEST(VaultGoldenFiles, VaultFileReadsWritesBackIdenticallyAndReplays) {
    const std::string text = read_file(kFixtures / "vault.json");
    ASSERT_FALSE(text.empty());
    auto store = VaultStore::open(kFixtures / "vault.json");
    ASSERT_TRUE(store.has_value());
    const Data data = (*store)->snapshot();
    // Writing the loaded snapshot back must reproduce the committed bytes exactly, so any change
    // to member order, spacing or escaping of the file format fails here. The unknown meta key
    // "other" must survive the load.
    EXPECT_EQ(serialize_vault_file(data), text);
    EXPECT_EQ(data.owner_user_id, kUser);
    EXPECT_EQ(data.client_id, kClient);
    // head_seq 2 matches the two rows written with seq 1 and 2. The other four rows carry none.
    EXPECT_EQ(data.head_seq, 2);
    EXPECT_EQ(data.meta.at("other"), "kept");

    Vault vault(*store, kUser, vault_key());
    // The six events replay as: A added, B added, A renamed, B favorited, C added, C deleted. That
    // leaves two accounts, with C remembered as deleted.
    rebuild_vault_from_log(vault);
    EXPECT_EQ(vault.applied_event_ids.size(), 6u);
    EXPECT_EQ(vault.deleted_account_ids, std::unordered_set<Uuid>{kAccountC});
    ASSERT_EQ(vault.accounts.size(), 2u);
    const Account& a = vault.accounts.at(kAccountA);
    EXPECT_EQ(a.issuer, "Exemplo Ltda.");
    EXPECT_EQ(a.label, "renomeada \"com\" aspas");
    // The rename replaced A's label and domain list, so the added event's single domain is gone.
    EXPECT_EQ(a.domains, (std::vector<std::string>{"exemplo.com.br", "conta.exemplo.com.br"}));
    EXPECT_EQ(a.secret, SecretBytes(std::string_view("12345678901234567890")));
    // A was written without digits, period or algorithm, so these values are whatever the added
    // event held when it was made. Reading must still yield them.
    EXPECT_EQ(a.digits, 6u);
    EXPECT_EQ(a.period, 30u);
    EXPECT_EQ(a.algorithm, OtpAlgorithm::SHA1);
    EXPECT_FALSE(a.favorite);
    const Account& b = vault.accounts.at(kAccountB);
    EXPECT_EQ(b.issuer, "Banco");
    EXPECT_EQ(b.label, "ação");
    EXPECT_EQ(b.digits, 8u);
    EXPECT_EQ(b.period, 60u);
    EXPECT_EQ(b.algorithm, OtpAlgorithm::SHA512);
    EXPECT_TRUE(b.favorite);
    EXPECT_TRUE(b.domains.empty());

    // Both wrapped copies stored in the file's meta must open to the same vault key. The recovery
    // key goes in as the base32 text a user would type.
    auto keys = load_wrapped_keys(**store);
    ASSERT_TRUE(keys.has_value());
    auto by_recovery = unlock_with_recovery_key(base32_encode(recovery_key().span()), *keys, kUser);
    ASSERT_TRUE(by_recovery.has_value());
    EXPECT_EQ(*by_recovery, vault_key());
    auto by_password = unlock_with_password(kPassword, *keys, kUser);
    ASSERT_TRUE(by_password.has_value());
    EXPECT_EQ(*by_password, vault_key());
}

TEST(VaultGoldenFiles, SessionFileOpensWithTheDeviceKey) {
    // The cache is cleared on both sides so that no key cached elsewhere is used and the fixed
    // provider does not reach later tests. The provider ignores its flag.
    clear_device_key_cache();
    set_device_key_provider([](bool) -> std::optional<Key32> { return device_key_bytes(); });
    auto session = load_session_from(kFixtures);
    set_device_key_provider({});
    clear_device_key_cache();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(*session, golden_session());
    // The sealed file must be exactly the session JSON plus 44 bytes of fixed overhead, so a
    // change to how the session is serialized or sealed fails here.
    EXPECT_EQ(read_file(kFixtures / "session.bin").size(), session_to_json(golden_session())->size() + 44);
}

// Writes the fixtures above into the source tree. Their bytes are then committed and never regenerated.
TEST(VaultGoldenFiles, DISABLED_Regenerate) {
    // Writes into the source tree, not a scratch directory, so running this replaces the committed
    // fixtures.
    const auto dir = std::filesystem::path(BRENLOW_SOURCE_DIR) / "tests" / "fixtures" / "vault";
    std::filesystem::create_directories(dir);

    // created_at is the base time plus one second per position of the event's alternative in
    // EventData, so the three AccountAdded events share one timestamp.
    auto event = [](std::string_view id, EventData data) {
        VaultEvent e;
        e.event_id = uuid_text(id);
        e.client_id = kClient;
        e.created_at = 1767225600000 + static_cast<std::int64_t>(data.index()) * 1000;
        e.data = std::move(data);
        return e;
    };
    AccountAdded a;
    a.issuer = "Exemplo Ltda.";
    a.label = "conta@exemplo.com.br";
    a.secret = SecretBytes(std::string_view("12345678901234567890"));
    a.domains = {"exemplo.com.br"};
    a.account_id = kAccountA;
    AccountAdded b;
    b.issuer = "Banco";
    b.label = "ação";
    b.secret = SecretBytes(std::string_view("abcdefghijklmnopqrstuvwxyz012345"));
    b.account_id = kAccountB;
    b.digits = 8;
    b.period = 60;
    b.algorithm = OtpAlgorithm::SHA512;
    AccountAdded c;
    c.label = "apagada";
    c.secret = SecretBytes(std::string_view("x"));
    c.account_id = kAccountC;

    // seq is set only on the first two rows, in step with head_seq 2. local_order runs 1 to 6 in
    // the order the events are appended.
    struct Stored {
        VaultEvent event;
        std::optional<std::int64_t> seq;
        std::int64_t local_order;
    };
    std::vector<Stored> stored;
    stored.push_back({event("01940000-0000-7000-8000-000000000001", std::move(a)), 1, 1});
    stored.push_back({event("01940000-0000-7000-8000-000000000002", std::move(b)), 2, 2});
    stored.push_back({event("01940000-0000-7000-8000-000000000003",
                            AccountRenamed{"Exemplo Ltda.", "renomeada \"com\" aspas",
                                           {"exemplo.com.br", "conta.exemplo.com.br"}, kAccountA}),
                      std::nullopt, 3});
    stored.push_back({event("01940000-0000-7000-8000-000000000004", AccountFavorited{true, kAccountB}), std::nullopt, 4});
    stored.push_back({event("01940000-0000-7000-8000-000000000005", std::move(c)), std::nullopt, 5});
    stored.push_back({event("01940000-0000-7000-8000-000000000006", AccountDeleted{kAccountC}), std::nullopt, 6});

    Data data;
    data.owner_user_id = kUser;
    data.client_id = kClient;
    data.head_seq = 2;
    data.meta["other"] = "kept";
    // Each event is turned into plaintext and sealed with the vault key under an AAD that binds
    // the user and the event id. The sealed blob's JSON is stored as the row's bytes.
    for (const auto& s : stored) {
        const std::string plaintext = event_plaintext(s.event);
        const SealedBlob blob = seal_blob(vault_key(), byte_span(plaintext), event_aad(kUser, s.event.event_id));
        data.events.push_back(Row{s.event.event_id, kClient, bytes_of(sealed_blob_to_json(blob).value()), s.seq,
                                  s.local_order});
    }
    // One pass at the smallest accepted memory keeps regeneration and the unlock in the test fast.
    // The salt bytes count up from 0x10.
    KdfParams kdf{std::string(kKdfAlg), {}, 1, kKdfMemlimitMin};
    for (std::uint8_t i = 0; i < kKdfSaltBytes; ++i) kdf.salt.push_back(static_cast<std::uint8_t>(0x10 + i));
    const Key32 password_key = derive_password_key(kPassword, kdf).value();
    // The order is password wrap, its KDF parameters, then recovery wrap. Each wrap carries its
    // own label and the user id.
    const WrappedVaultKeys keys{wrap_vault_key(vault_key(), password_key, kPasswordWrapLabel, kUser), kdf,
                                wrap_vault_key(vault_key(), recovery_key(), kRecoveryWrapLabel, kUser)};
    data.meta[std::string(kWrappedVaultKeysMeta)] = wrapped_vault_keys_to_json(keys).value();
    ASSERT_TRUE(atomic_write(dir / "vault.json", serialize_vault_file(data)).has_value());

    const auto session = seal_session_file(golden_session(), device_key_bytes()).value();
    ASSERT_TRUE(atomic_write(dir / "session.bin", session).has_value());
}

}  // namespace
}  // namespace brenlow
