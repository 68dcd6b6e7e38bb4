/*
 * Tests the vault layer over the store. Events are sealed with the vault key and bound by
 * associated data to the user and the event id, then stored as rows. Replays rebuild the in-memory
 * accounts, applied event ids and deleted account ids from those rows. apply_vault_event enforces
 * the event rules. rebuild_vault_from_log, and replay_vault_log with install_vault_replay, rebuild
 * the collections in a fixed order and skip any row that cannot be read or opened. The editing
 * calls validate, seal and store before anything is shown, and their failures must leave file, log
 * and entries unchanged.
 */
#include "core/vault.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/seal.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::ScratchDir;
using testing::bytes_of;
using testing::key_of;
using testing::read_file;
using testing::uuid_text;

// Fixed account ids, so that events made separately can name the same entry.
const Uuid kAccountA = uuid_text("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kAccountB = uuid_text("bbbbbbbb-0000-4000-8000-000000000002");

// An AccountAdded with the given id and label and the secret "secret"; all other fields keep their
// defaults.
AccountAdded added(const Uuid& id, std::string label) {
    AccountAdded a;
    a.account_id = id;
    a.label = std::move(label);
    a.secret = SecretBytes(std::string_view("secret"));
    return a;
}

// Each call draws a fresh version 7 event id, so two events with the same data are still distinct
// events; the client id and created_at are fixed.
VaultEvent event_of(EventData data) {
    VaultEvent event;
    event.event_id = new_uuid_v7();
    event.client_id = uuid_text("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    event.created_at = 1000;
    event.data = std::move(data);
    return event;
}

// A stored row holding `event` sealed as this program does (or with a chosen key, user or row id).
Row sealed_row(const Vault& vault, const VaultEvent& event, std::optional<std::int64_t> seq, std::int64_t order,
               const Key32* key = nullptr, const Uuid* aad_user = nullptr) {
    // The associated data names the user (or aad_user) and the event's own id. Passing another key
    // or user therefore makes a row that parses as a sealed blob but fails to open.
    const std::string plaintext = event_plaintext(event);
    const SealedBlob blob = seal_blob(key ? *key : *vault.vault_key, byte_span(plaintext),
                                      event_aad(aad_user ? *aad_user : vault.user_id, event.event_id));
    // value() throws if the blob cannot be written as JSON.
    const std::string text = sealed_blob_to_json(blob).value();
    return Row{event.event_id, event.client_id, bytes_of(text), seq, order};
}

void set_rows(Vault& vault, std::vector<Row> rows) {
    // Replaces the log only; the vault's collections stay as they are until a replay.
    ASSERT_TRUE(update_store(*vault.store, [&](Data& d) { d.events = std::move(rows); }).has_value());
}

std::string label_of(const Vault& vault, const Uuid& id) {
    auto found = vault.accounts.find(id);
    return found == vault.accounts.end() ? "<none>" : found->second.label;
}

TEST(ApplyVaultEvent, EdgeCasesOfTheEventRules) {
    Vault vault = testing::unlocked_vault();
    const VaultEvent add_a = event_of(added(kAccountA, "first"));
    apply_vault_event(vault, add_a);
    apply_vault_event(vault, event_of(added(kAccountA, "second")));  // the first addition wins
    EXPECT_EQ(label_of(vault, kAccountA), "first");
    // A new entry is not a favorite.
    EXPECT_FALSE(vault.accounts.at(kAccountA).favorite);

    const VaultEvent rename = event_of(AccountRenamed{"iss", "renamed", {"x.org"}, kAccountA});
    apply_vault_event(vault, rename);
    apply_vault_event(vault, event_of(AccountRenamed{"iss", "again", {}, kAccountA}));
    apply_vault_event(vault, rename);  // applied before: nothing changes
    // The later rename wins and replaces the domains too; replaying the first rename is skipped by
    // its applied id, so the label stays "again".
    EXPECT_EQ(label_of(vault, kAccountA), "again");
    EXPECT_TRUE(vault.accounts.at(kAccountA).domains.empty());

    // Changes of a missing entry count as applied and change nothing.
    const VaultEvent favorite_b = event_of(AccountFavorited{true, kAccountB});
    apply_vault_event(vault, favorite_b);
    apply_vault_event(vault, event_of(AccountRenamed{"", "b", {}, kAccountB}));
    EXPECT_FALSE(vault.accounts.contains(kAccountB));
    // The id of an event that found no entry is still recorded as applied.
    EXPECT_TRUE(vault.applied_event_ids.contains(favorite_b.event_id));

    // A deletion before the addition: the id never comes back.
    apply_vault_event(vault, event_of(AccountDeleted{kAccountB}));
    // The addition comes after a deletion of the same id and is refused.
    apply_vault_event(vault, event_of(added(kAccountB, "late")));
    EXPECT_FALSE(vault.accounts.contains(kAccountB));
    EXPECT_TRUE(vault.deleted_account_ids.contains(kAccountB));

    apply_vault_event(vault, event_of(AccountFavorited{true, kAccountA}));
    EXPECT_TRUE(vault.accounts.at(kAccountA).favorite);
    apply_vault_event(vault, event_of(AccountDeleted{kAccountA}));
    // This event id was applied before, so nothing happens and the entry stays deleted.
    apply_vault_event(vault, add_a);  // applied before, and deleted since
    EXPECT_TRUE(vault.accounts.empty());
    // Ten distinct events were applied: every call above except the repeats of rename and add_a.
    EXPECT_EQ(vault.applied_event_ids.size(), 10u);
}

TEST(RebuildVault, SyncedRowsBySeqThenPendingRowsByLocalOrder) {
    Vault vault = testing::unlocked_vault();
    const Uuid a = new_uuid_v4(), b = new_uuid_v4(), c = new_uuid_v4(), d = new_uuid_v4();
    // The first addition of an id wins and the last rename wins, so the labels show the order of application.
    set_rows(vault, {
                        sealed_row(vault, event_of(added(b, "pending 2")), std::nullopt, 2),
                        sealed_row(vault, event_of(added(a, "seq 7")), 7, 1),
                        sealed_row(vault, event_of(added(c, "pending first in file")), std::nullopt, 9),
                        sealed_row(vault, event_of(added(a, "seq 5")), 5, 3),
                        sealed_row(vault, event_of(added(b, "pending 1")), std::nullopt, 1),
                        sealed_row(vault, event_of(added(c, "seq 9")), 9, 4),
                        sealed_row(vault, event_of(added(d, "d")), 1, 5),
                        sealed_row(vault, event_of(AccountRenamed{"", "renamed by pending 1", {}, d}), std::nullopt, 1),
                        sealed_row(vault, event_of(AccountRenamed{"", "renamed by seq 2", {}, d}), 2, 6),
                    });
    rebuild_vault_from_log(vault);
    // seq 5 comes before seq 7 in the replay even though it is stored after it.
    EXPECT_EQ(label_of(vault, a), "seq 5");
    EXPECT_EQ(label_of(vault, b), "pending 1");
    // c's synced addition applies before its pending one, even though the pending row sits earlier
    // in the file.
    EXPECT_EQ(label_of(vault, c), "seq 9");
    // The pending rename comes after every synced row, so it outlasts the synced rename at seq 2.
    EXPECT_EQ(label_of(vault, d), "renamed by pending 1");
    // All nine rows count as applied, including the additions that lost.
    EXPECT_EQ(vault.applied_event_ids.size(), 9u);
}

TEST(RebuildVault, ReplayIsIdempotentAndReplacesTheCollections) {
    Vault vault = testing::unlocked_vault();
    const Uuid a = new_uuid_v4(), b = new_uuid_v4();
    // b is deleted at seq 2 before its addition at seq 3, so b never shows.
    set_rows(vault, {
                        sealed_row(vault, event_of(added(a, "a")), 1, 1),
                        sealed_row(vault, event_of(AccountDeleted{b}), 2, 2),
                        sealed_row(vault, event_of(added(b, "b")), 3, 3),
                    });
    // Whatever the collections held before is replaced, not merged.
    apply_vault_event(vault, event_of(added(new_uuid_v4(), "stale")));
    // The stale entry added directly must be gone after this replay.
    rebuild_vault_from_log(vault);
    const auto accounts_once = vault.accounts.size();
    const auto applied_once = vault.applied_event_ids;
    // A second replay over the same rows must give the same collections.
    rebuild_vault_from_log(vault);
    EXPECT_EQ(accounts_once, 1u);
    EXPECT_EQ(vault.accounts.size(), 1u);
    EXPECT_EQ(label_of(vault, a), "a");
    EXPECT_EQ(vault.applied_event_ids, applied_once);
    // The deletion is kept in the replayed collections.
    EXPECT_EQ(vault.deleted_account_ids, std::unordered_set<Uuid>{b});
}

TEST(RebuildVault, UnreadableRowIsSkippedAloneAndTheRestApplies) {
    Vault vault = testing::unlocked_vault();
    const Key32 other_key = key_of(0x99);
    const Uuid other_user = new_uuid_v4();
    std::vector<Row> rows;
    std::vector<std::string> expected;
    // Each good row adds an entry with a fresh id and records its label as expected; local_order
    // follows the row's position.
    auto good = [&](std::string label) {
        expected.push_back(label);
        rows.push_back(sealed_row(vault, event_of(added(new_uuid_v4(), std::move(label))), std::nullopt,
                                  static_cast<std::int64_t>(rows.size()) + 1));
    };
    auto bad = [&](const char* name, Row row) {
        SCOPED_TRACE(name);
        // Each bad row takes the next local_order, so it sits between the good ones.
        row.local_order = static_cast<std::int64_t>(rows.size()) + 1;
        rows.push_back(std::move(row));
    };
    good("first");
    bad("blob not JSON", Row{new_uuid_v4(), new_uuid_v4(), bytes_of("{not json"), std::nullopt, 0});
    // Parses as JSON but not as a sealed blob.
    bad("blob JSON but no sealed blob", Row{new_uuid_v4(), new_uuid_v4(), bytes_of(R"({"alg":"x"})"), std::nullopt, 0});
    // These two are sealed correctly, but under another key or for another user, so opening fails.
    bad("sealed under another key", sealed_row(vault, event_of(added(new_uuid_v4(), "x")), std::nullopt, 0, &other_key));
    bad("sealed for another user", sealed_row(vault, event_of(added(new_uuid_v4(), "x")), std::nullopt, 0, nullptr, &other_user));
    {
        // The row claims another event id than the plaintext (its seal's associated data names the row's id).
        VaultEvent inner = event_of(added(new_uuid_v4(), "x"));
        Row row = sealed_row(vault, inner, std::nullopt, 0);
        const Uuid claimed = new_uuid_v7();
        const std::string plaintext = event_plaintext(inner);
        row.event_id = claimed;
        // Resealed with the claimed id in the associated data, so the blob opens and only the id
        // inside the plaintext disagrees with the row.
        row.blob = bytes_of(sealed_blob_to_json(seal_blob(*vault.vault_key, byte_span(plaintext),
                                                          event_aad(vault.user_id, claimed))).value());
        bad("plaintext names another event id", std::move(row));
    }
    {
        Row row = sealed_row(vault, event_of(added(new_uuid_v4(), "x")), std::nullopt, 0);
        // The row's client id no longer matches the one in the plaintext.
        row.client_id = new_uuid_v4();
        bad("row names another client id", std::move(row));
    }
    {
        Row row = sealed_row(vault, event_of(added(new_uuid_v4(), "x")), std::nullopt, 0);
        // Flipping one bit in the middle of the blob's text makes the row fail to parse or to
        // open.
        row.blob[row.blob.size() / 2] ^= 0x01;
        bad("one altered byte", std::move(row));
    }
    {
        // v 2 is read but not opened.
        VaultEvent e = event_of(added(new_uuid_v4(), "x"));
        const std::string plaintext = event_plaintext(e);
        SealedBlob blob = seal_blob(*vault.vault_key, byte_span(plaintext), event_aad(vault.user_id, e.event_id));
        // Only the version field changes after sealing.
        blob.v = 2;
        bad("version 2", Row{e.event_id, e.client_id, bytes_of(sealed_blob_to_json(blob).value()), std::nullopt, 0});
    }
    {
        VaultEvent e = event_of(added(new_uuid_v4(), "x"));
        // A plaintext with the right ids but a type that the event reader refuses.
        const std::string plaintext = R"({"event_id":")" + format_uuid(e.event_id) + R"(","client_id":")" +
                                      format_uuid(e.client_id) + R"(","type":"account.added.v9"})";
        const SealedBlob blob = seal_blob(*vault.vault_key, byte_span(plaintext), event_aad(vault.user_id, e.event_id));
        bad("plaintext not an event", Row{e.event_id, e.client_id, bytes_of(sealed_blob_to_json(blob).value()), std::nullopt, 0});
    }
    good("last");
    set_rows(vault, std::move(rows));
    rebuild_vault_from_log(vault);
    std::vector<std::string> labels;
    // Accounts are unordered, so both lists are sorted before comparing.
    for (const auto& [id, account] : vault.accounts) labels.push_back(account.label);
    std::sort(labels.begin(), labels.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
    // Only first and last apply; none of the bad rows counts as applied.
    EXPECT_EQ(vault.applied_event_ids.size(), 2u);
}

TEST(RebuildVault, BlobTextsInOtherSpellingsReadAsTheGeneralReaderReadsThem) {
    Vault vault = testing::unlocked_vault();
    struct Case {
        const char* name;
        std::string (*respell)(const SealedBlob&);
        bool applies;
    };
    // Each case writes the same sealed blob in another text, and applies tells whether the row
    // must read like the written form.
    const Case cases[] = {
        {"as written", [](const SealedBlob& b) { return sealed_blob_to_json(b).value(); }, true},
        {"white space after",
         [](const SealedBlob& b) { return sealed_blob_to_json(b).value() + " \n"; }, true},
        {"members in another order",
         [](const SealedBlob& b) {
             // Members in the order v, nonce, ct, alg.
             return R"({"v":1,"nonce":")" + encode_base64(b.nonce) + R"(","ct":")" + encode_base64(b.ct) +
                    R"(","alg":"xchacha20poly1305"})";
         },
         true},
        {"an array",
         [](const SealedBlob& b) {
             // The array form takes alg, ct, nonce and v by position.
             return R"(["xchacha20poly1305",")" + encode_base64(b.ct) + R"(",")" + encode_base64(b.nonce) + R"(",1])";
         },
         true},
        {"an escaped letter in alg",
         [](const SealedBlob& b) {
             return R"({"alg":"xchacha20poly130\u0035","ct":")" + encode_base64(b.ct) + R"(","nonce":")" +
                    encode_base64(b.nonce) + R"(","v":1})";
         },
         true},
        {"v with a leading zero",
         [](const SealedBlob& b) {
             std::string text = sealed_blob_to_json(b).value();
             // The written text ends with the v digit and the closing brace, so size() - 2 is that
             // digit; replacing it gives "v":01.
             text.replace(text.size() - 2, 1, "01");
             return text;
         },
         false},
        {"v 1.0",
         [](const SealedBlob& b) {
             std::string text = sealed_blob_to_json(b).value();
             // Replacing the same digit gives "v":1.0.
             text.replace(text.size() - 2, 1, "1.0");
             return text;
         },
         false},
        {"trailing letter",
         [](const SealedBlob& b) { return sealed_blob_to_json(b).value() + "x"; }, false},
    };
    std::vector<Row> rows;
    std::vector<Uuid> ids;
    for (const auto& c : cases) {
        const Uuid id = new_uuid_v4();
        ids.push_back(id);
        const VaultEvent event = event_of(added(id, c.name));
        const std::string plaintext = event_plaintext(event);
        const SealedBlob blob = seal_blob(*vault.vault_key, byte_span(plaintext), event_aad(vault.user_id, event.event_id));
        // One row per case, with local_order given by its position.
        rows.push_back(Row{event.event_id, event.client_id, bytes_of(c.respell(blob)), std::nullopt,
                           static_cast<std::int64_t>(rows.size()) + 1});
    }
    set_rows(vault, std::move(rows));
    rebuild_vault_from_log(vault);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(vault.accounts.contains(ids[i]), cases[i].applies);
    }
}

TEST(RebuildVault, NonCanonicalBase64InABlobIsSkipped) {
    // A ciphertext whose length leaves one or two bytes in the last base64 group: its padded text applies, while
    // the same text without padding, or with a unused bit set, is refused like the general reader refuses it.
    Vault vault = testing::unlocked_vault();
    std::vector<Row> rows;
    std::vector<std::pair<Uuid, bool>> expected;
    for (std::size_t remainder : {1u, 2u}) {
        for (int variant = 0; variant < 3; ++variant) {
            const Uuid id = new_uuid_v4();
            std::string label = "x";
            VaultEvent event = event_of(added(id, label));
            // Grows the label one character at a time until the ciphertext leaves remainder bytes
            // in its last base64 group; the ciphertext is taken as 16 bytes longer than the
            // plaintext. A remainder of 1 gives two padding characters, and 2 gives one.
            while ((event_plaintext(event).size() + 16) % 3 != remainder) {
                label += "x";
                event = event_of(added(id, label));
            }
            const std::string plaintext = event_plaintext(event);
            const SealedBlob blob = seal_blob(*vault.vault_key, byte_span(plaintext), event_aad(vault.user_id, event.event_id));
            std::string ct = encode_base64(blob.ct);
            // The index of the last character before the padding; padding is present because
            // remainder is 1 or 2.
            const std::size_t last = ct.find('=') - 1;
            if (variant == 1) ct.erase(ct.find('='));  // padding missing
            // The last character of a short group carries unused low bits, and flipping its lowest
            // bit sets one; 'A' is mapped to 'B' because 'A' ^ 1 is not a base64 character.
            if (variant == 2) ct[last] = ct[last] == 'A' ? 'B' : static_cast<char>(ct[last] ^ 0x01);  // a stray bit
            const std::string text = R"({"alg":"xchacha20poly1305","ct":")" + ct + R"(","nonce":")" +
                                     encode_base64(blob.nonce) + R"(","v":1})";
            rows.push_back(Row{event.event_id, event.client_id, bytes_of(text), std::nullopt,
                               static_cast<std::int64_t>(rows.size()) + 1});
            // Only the untouched spelling must apply.
            expected.emplace_back(id, variant == 0);
        }
    }
    set_rows(vault, std::move(rows));
    rebuild_vault_from_log(vault);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vault.accounts.contains(expected[i].first), expected[i].second);
    }
}

TEST(RebuildVault, LockedVaultIsLeftAlone) {
    Vault vault = testing::unlocked_vault();
    set_rows(vault, {sealed_row(vault, event_of(added(kAccountA, "a")), 1, 1)});
    // Dropping the key locks the vault, while the rows stay in the store.
    vault.vault_key.reset();
    rebuild_vault_from_log(vault);
    // With no key, nothing is replayed.
    EXPECT_TRUE(vault.accounts.empty());
}

// A replay made apart from the vault goes in only while it is the replay of what the store holds: an edit
// stored after it was taken (and applied to the vault) would otherwise vanish until the next replay.
TEST(RebuildVault, AReplayMadeApartGoesInOnlyWhileTheStoreHoldsWhatItReplayed) {
    Vault vault = testing::unlocked_vault();
    set_rows(vault, {sealed_row(vault, event_of(added(kAccountA, "a")), 1, 1)});
    // Taken from a snapshot while the store holds only A's row.
    VaultReplay taken = replay_vault_log(vault.store->shared_snapshot(), *vault.vault_key, vault.user_id);
    EXPECT_EQ(taken.accounts.size(), 1u);
    // add_account stores a row and applies it, so the store no longer matches the snapshot. The
    // vault now shows only b, because A's row was never applied.
    const Uuid b = add_account(vault, testing::new_account("b", "b")).value();
    const std::uint64_t revision = vault.revision;
    // Refused, because installing would replace b's entry with a replay that lacks it.
    EXPECT_FALSE(install_vault_replay(vault, taken));
    EXPECT_EQ(vault.revision, revision);
    EXPECT_TRUE(vault.accounts.contains(b)) << "the edit stored after the replay was taken stays";

    VaultReplay fresh = replay_vault_log(vault.store->shared_snapshot(), *vault.vault_key, vault.user_id);
    // Taken after b's row was stored, so it matches the store and is installed.
    ASSERT_TRUE(install_vault_replay(vault, fresh));
    // The vault held only b before, so after the exchange the replay holds that one entry.
    EXPECT_EQ(fresh.accounts.size(), 1u) << "the previous entries are left to the replay, to be freed later";
    EXPECT_NE(vault.revision, revision);
    EXPECT_EQ(label_of(vault, kAccountA), "a");
    EXPECT_TRUE(vault.accounts.contains(b));
    // Two rows in the store, and both are applied.
    EXPECT_EQ(vault.applied_event_ids.size(), 2u);

    VaultReplay before_lock = replay_vault_log(vault.store->shared_snapshot(), *vault.vault_key, vault.user_id);
    reset_vault(vault);
    EXPECT_FALSE(install_vault_replay(vault, before_lock)) << "a locked vault stays empty";
    EXPECT_TRUE(vault.accounts.empty());
}

TEST(AddAccount, InvalidFieldsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        void (*change)(NewAccount&);
        bool valid;
    };
    const std::string four_byte(4, '\0');
    // Each case changes one field of a valid account. Digits 8 pass but 7 fail, period 60 passes
    // but 45 fails, and the secret must not be empty. Issuer and label may hold up to 256
    // characters, counted as characters, and there may be up to 32 domains of up to 253
    // characters.
    const Case cases[] = {
        {"7 digits", [](NewAccount& a) { a.digits = 7; }, false},
        {"period 45", [](NewAccount& a) { a.period = 45; }, false},
        {"empty secret", [](NewAccount& a) { a.secret = SecretBytes(); }, false},
        {"issuer of 257 characters", [](NewAccount& a) { a.issuer.assign(257, 'i'); }, false},
        {"label of 257 characters", [](NewAccount& a) { a.label.assign(257, 'l'); }, false},
        {"33 domains", [](NewAccount& a) { a.domains.assign(33, "d"); }, false},
        {"a domain of 254 characters", [](NewAccount& a) { a.domains = {std::string(254, 'd')}; }, false},
        {"issuer of 256 four-byte characters",
         [](NewAccount& a) {
             a.issuer.clear();
             // Four bytes each, 1024 bytes in all, but still only 256 characters.
             for (int i = 0; i < 256; ++i) a.issuer += "\xF0\x9F\x94\x91";
         },
         true},
        {"8 digits, 60 seconds, 32 domains of 253", [](NewAccount& a) {
             a.digits = 8;
             a.period = 60;
             a.domains.assign(32, std::string(253, 'd'));
         }, true},
        {"empty issuer and label", [](NewAccount& a) { a.issuer.clear(); a.label.clear(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // A fresh directory per case, so that a file from an earlier case cannot pass for a write.
        Vault vault = testing::unlocked_vault(dir / "vault.json");
        NewAccount account = testing::new_account("Issuer", "label");
        c.change(account);
        auto id = add_account(vault, account);
        if (c.valid) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(vault.accounts.at(*id).issuer, account.issuer);
            // New account ids are version 4 UUIDs.
            EXPECT_EQ(uuid_version(*id), 4u);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), EditError::Invalid);
            // A refused add leaves no file behind.
            EXPECT_FALSE(std::filesystem::exists(dir / "vault.json"));
        }
    }
}

TEST(AddAccount, EntryIsStoredThenShownAndSurvivesAReplay) {
    ScratchDir dir;
    Vault vault = testing::unlocked_vault(dir / "vault.json");
    NewAccount account = testing::new_account("GitHub", "me@example.com");
    account.domains = {"github.com"};
    account.algorithm = OtpAlgorithm::SHA512;
    auto id = add_account(vault, account);
    ASSERT_TRUE(id.has_value());
    const Account& shown = vault.accounts.at(*id);
    // The shown entry carries the secret and the algorithm from NewAccount, and favorite starts
    // false.
    EXPECT_EQ(shown.secret, account.secret);
    EXPECT_EQ(shown.algorithm, OtpAlgorithm::SHA512);
    EXPECT_FALSE(shown.favorite);

    // A new vault over the file alone finds the same entry.
    auto store = VaultStore::open(dir / "vault.json").value();
    // key_of(0x42) is the key the fixture's rows are sealed under, so this second Vault can read
    // the entry from the file alone.
    Vault reopened(store, vault.user_id, key_of(0x42));
    rebuild_vault_from_log(reopened);
    ASSERT_TRUE(reopened.accounts.contains(*id));
    EXPECT_EQ(reopened.accounts.at(*id).label, "me@example.com");
    EXPECT_EQ(reopened.accounts.at(*id).domains, std::vector<std::string>{"github.com"});
}

TEST(SetFavorite, ChecksLockAndEntryAndAlwaysWritesAnEvent) {
    Vault vault = testing::unlocked_vault();
    const Uuid id = add_account(vault, testing::new_account("i", "l")).value();
    // A random id names no entry.
    auto missing = set_favorite(vault, new_uuid_v4(), true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), EditError::NotFound);

    ASSERT_TRUE(set_favorite(vault, id, true).has_value());
    EXPECT_TRUE(vault.accounts.at(id).favorite);
    ASSERT_TRUE(set_favorite(vault, id, true).has_value());  // the same flag still writes an event
    // Three rows: the addition and both favorites.
    EXPECT_EQ(vault.store->snapshot().events.size(), 3u);

    vault.vault_key.reset();
    // The locked refusal comes before any write, so the count stays 3.
    auto locked = set_favorite(vault, id, false);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), EditError::Locked);
    EXPECT_EQ(vault.store->snapshot().events.size(), 3u);
}

TEST(AppendLocalEvents, LocalOrderContinuesAfterTheLargestRow) {
    Vault vault = testing::unlocked_vault();
    ASSERT_TRUE(append_local_events(vault, {}).has_value());  // an empty list writes nothing
    // No client id is drawn while nothing is written.
    EXPECT_FALSE(vault.store->snapshot().client_id.has_value());

    // seal_vault_event seals without storing; the test appends the results itself.
    auto seal = [&] { return seal_vault_event(vault, AccountDeleted{new_uuid_v4()}).value(); };
    std::vector<SealedEvent> one;
    one.push_back(seal());
    ASSERT_TRUE(append_local_events(vault, std::move(one)).has_value());
    // The first row of an empty log gets local_order 1.
    EXPECT_EQ(vault.store->snapshot().events.back().local_order, 1);

    // A sync left only pushed rows, numbered up to 12.
    ASSERT_TRUE(update_store(*vault.store, [](Data& d) {
                    d.events.front().seq = 1;
                    // Rows with a seq still count, so the largest local_order is 12, not 7, even
                    // though a synced row holds it.
                    d.events.push_back(Row{new_uuid_v4(), new_uuid_v4(), bytes_of("x"), 2, 12});
                    d.events.push_back(Row{new_uuid_v4(), new_uuid_v4(), bytes_of("y"), 3, 7});
                }).has_value());
    std::vector<SealedEvent> three;
    for (int i = 0; i < 3; ++i) three.push_back(seal());
    ASSERT_TRUE(append_local_events(vault, std::move(three)).has_value());
    const Data data = vault.store->snapshot();
    ASSERT_EQ(data.events.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        // The new rows get 12 + 1, 12 + 2 and 12 + 3, and each one is pending.
        EXPECT_EQ(data.events[3 + i].local_order, 13 + i);
        EXPECT_FALSE(data.events[3 + i].seq.has_value());
    }

    // A file whose rows are numbered 0 and below (written elsewhere or by hand): the count still starts at 1.
    ASSERT_TRUE(update_store(*vault.store, [](Data& d) {
                    // Every row gets local_order -6, because the log holds six rows.
                    for (Row& row : d.events) row.local_order = -static_cast<std::int64_t>(d.events.size());
                }).has_value());
    std::vector<SealedEvent> after_negative;
    after_negative.push_back(seal());
    ASSERT_TRUE(append_local_events(vault, std::move(after_negative)).has_value());
    // With no positive number in the log, the next row starts at 1.
    EXPECT_EQ(vault.store->snapshot().events.back().local_order, 1);

    // A log numbered up to the top of the signed 64-bit range takes no new row instead of wrapping round.
    ASSERT_TRUE(update_store(*vault.store, [](Data& d) {
                    // The next number would overflow int64, so the append is refused as Storage
                    // and the log stays unchanged.
                    d.events.front().local_order = std::numeric_limits<std::int64_t>::max();
                }).has_value());
    const Data full = vault.store->snapshot();
    std::vector<SealedEvent> past_the_top;
    past_the_top.push_back(seal());
    auto refused = append_local_events(vault, std::move(past_the_top));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EditError::Storage);
    EXPECT_EQ(vault.store->snapshot(), full);
}

TEST(AppendLocalEvents, RefusalsLeaveLogFileAndEntriesUnchanged) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    Vault vault = testing::unlocked_vault(path);
    // One entry is stored; the file and data taken here are the baseline that every case must
    // leave untouched.
    const Uuid kept = add_account(vault, testing::new_account("kept", "k")).value();
    const std::string file_before = read_file(path);
    const Data data_before = vault.store->snapshot();

    struct Case {
        const char* name;
        std::function<std::vector<SealedEvent>()> events;
        bool block_write;
    };
    auto sealed_add = [&](std::string label) {
        return seal_vault_event(vault, added(new_uuid_v4(), std::move(label))).value();
    };
    const Case cases[] = {
        {"an event id already in the log",
         [&] {
             std::vector<SealedEvent> v;
             v.push_back(sealed_add("new"));
             v.push_back(sealed_add("dup"));
             // The second event takes the id of a row already stored.
             v.back().event_id = data_before.events.front().event_id;
             return v;
         },
         false},
        {"an event id twice in the list",
         [&] {
             std::vector<SealedEvent> v;
             v.push_back(sealed_add("one"));
             v.push_back(sealed_add("two"));
             // Both events share one id.
             v.back().event_id = v.front().event_id;
             return v;
         },
         false},
        {"the write fails",
         [&] {
             std::vector<SealedEvent> v;
             v.push_back(sealed_add("lost"));
             return v;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = c.events();
        if (c.block_write) testing::block_writes_of(path);
        // The whole list is refused, including its valid first event.
        auto result = append_local_events(vault, std::move(events));
        if (c.block_write) testing::unblock_writes_of(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), EditError::Storage);
        EXPECT_EQ(read_file(path), file_before);
        EXPECT_EQ(vault.store->snapshot(), data_before);
        // kept stays the only entry, so nothing of a refused list is applied.
        ASSERT_EQ(vault.accounts.size(), 1u);
        EXPECT_TRUE(vault.accounts.contains(kept));
    }
    // The same kind of edit through add_account reports the failed write as Storage too.
    testing::block_writes_of(path);
    auto failed = add_account(vault, testing::new_account("x", "y"));
    testing::unblock_writes_of(path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EditError::Storage);
    EXPECT_EQ(vault.accounts.size(), 1u);
    EXPECT_EQ(read_file(path), file_before);

    // A vault.json longer than a start reads back would lose the vault there: with a limit of the file as it
    // is, any row more is refused as too large.
    vault.store = std::make_shared<VaultStore>(data_before, path, system_file_writer(), file_before.size());
    // Any row added to the log passes that limit, so the favorite is refused as TooLarge and is
    // not applied.
    auto favourite = set_favorite(vault, kept, true);
    ASSERT_FALSE(favourite.has_value());
    EXPECT_EQ(favourite.error(), EditError::TooLarge);
    auto added = add_account(vault, testing::new_account("new", "n"));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EditError::TooLarge);
    EXPECT_EQ(read_file(path), file_before);
    EXPECT_EQ(vault.store->snapshot(), data_before);
    ASSERT_EQ(vault.accounts.size(), 1u);
    EXPECT_FALSE(vault.accounts.at(kept).favorite);
}

// A counter of the files an atomic write puts in place.
class CountingWriter final : public FileWriter {
public:
    // Counts each rename, one for each file the atomic write installs; every other call goes
    // straight to the system writer.
    int renames = 0;
    int open(const char* path, int flags, unsigned mode) override { return system_file_writer().open(path, flags, mode); }
    long write(int fd, const void* data, std::size_t size) override { return system_file_writer().write(fd, data, size); }
    int fsync(int fd) override { return system_file_writer().fsync(fd); }
    int close(int fd) override { return system_file_writer().close(fd); }
    int rename(const char* from, const char* to) override {
        ++renames;
        return system_file_writer().rename(from, to);
    }
};

// The events of the rows, opened and read, in log order.
std::vector<VaultEvent> opened_events(const Data& data, const Key32& key, const Uuid& user_id) {
    std::vector<VaultEvent> out;
    for (const Row& row : data.events) {
        // Each step throws on failure, so a row that fails to parse, open or read fails the test.
        auto blob = parse_sealed_blob(row.blob).value();
        auto plaintext = open_blob(blob, key, event_aad(user_id, row.event_id)).value();
        out.push_back(parse_vault_event(plaintext.span()).value());
    }
    return out;
}

// New events sealed and stored in one pass: one write of vault.json (a client id drawn with the rows, not in a
// write of its own), rows numbered on from the log, each opening to its event under the store's client id, and
// nothing applied until the caller applies the events it gets back.
TEST(StoreNewEvents, SealsAndStoresTheEventsWithOneWrite) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    CountingWriter writer;
    // The store starts empty with no client id, and CountingWriter counts its writes.
    Vault vault(std::make_shared<VaultStore>(Data{}, path, writer), uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"),
                key_of(0x42));
    std::vector<EventData> data;
    for (int i = 0; i < 3; ++i) data.emplace_back(added(new_uuid_v4(), "entry " + std::to_string(i)));
    data.emplace_back(AccountDeleted{kAccountA});
    // Three additions and a deletion are sealed and stored in one call; the vault's entries are
    // not changed.
    auto stored = store_new_events(*vault.store, *vault.vault_key, vault.user_id, std::move(data));
    ASSERT_TRUE(stored.has_value());
    // One rename: the client id and all four rows go out in the same write.
    EXPECT_EQ(writer.renames, 1);
    EXPECT_TRUE(vault.accounts.empty());

    const Data written = parse_vault_file(read_file(path)).value();
    EXPECT_EQ(written, vault.store->snapshot());
    ASSERT_TRUE(written.client_id.has_value());
    ASSERT_EQ(written.events.size(), 4u);
    ASSERT_EQ(stored->size(), 4u);
    const std::vector<VaultEvent> opened = opened_events(written, *vault.vault_key, vault.user_id);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Rows are numbered 1 to 4 in list order, and none has a seq.
        EXPECT_EQ(written.events[i].local_order, static_cast<std::int64_t>(i) + 1);
        EXPECT_FALSE(written.events[i].seq.has_value());
        EXPECT_EQ(written.events[i].client_id, *written.client_id);
        EXPECT_EQ(written.events[i].event_id, (*stored)[i].event_id);
        EXPECT_EQ(written.events[i].blob, (*stored)[i].blob);
        // The stored event and the event opened from the file give the same plaintext.
        EXPECT_EQ(event_plaintext(opened[i]), event_plaintext((*stored)[i].event));
    }
    // The caller applies the events: three additions make three entries, and the deletion names no
    // entry.
    for (SealedEvent& sealed : *stored) apply_vault_event(vault, std::move(sealed.event));
    EXPECT_EQ(vault.accounts.size(), 3u);

    // The next events reuse the client id; an empty list writes nothing.
    std::vector<EventData> more;
    more.emplace_back(AccountDeleted{kAccountB});
    auto again = store_new_events(*vault.store, *vault.vault_key, vault.user_id, std::move(more));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->front().client_id, *written.client_id);
    // Numbering continues after the four rows.
    EXPECT_EQ(vault.store->snapshot().events.back().local_order, 5);
    ASSERT_TRUE(store_new_events(*vault.store, *vault.vault_key, vault.user_id, {}).has_value());
    // Two writes in all, because the empty list added none.
    EXPECT_EQ(writer.renames, 2);
}

TEST(StoreNewEvents, FailuresStoreNothing) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    Vault vault = testing::unlocked_vault(path);
    ASSERT_TRUE(add_account(vault, testing::new_account("kept", "k")).has_value());
    const std::string file_before = read_file(path);
    const Data data_before = vault.store->snapshot();
    const auto two_events = [] {
        std::vector<EventData> data;
        data.emplace_back(added(new_uuid_v4(), "a"));
        data.emplace_back(added(new_uuid_v4(), "b"));
        return data;
    };
    struct Case {
        const char* name;
        std::function<std::vector<EventData>()> data;
        std::uint64_t limit;
        bool block_write;
        EditError error;
    };
    // Each case sets its own limit: two additions do not fit within 100 bytes over the current
    // file, and a blocked write reports Storage.
    const Case cases[] = {
        {"an event seals too large",
         [&] {
             // Two valid events, then a rename carrying 300 domains of 200 characters, 60000
             // characters in domains alone, which is refused as TooLarge.
             std::vector<EventData> data = two_events();
             AccountRenamed huge{"issuer", "label", {}, kAccountA};
             huge.domains.assign(300, std::string(200, 'd'));
             data.emplace_back(std::move(huge));
             return data;
         },
         kMaxVaultFileBytes, false, EditError::TooLarge},
        {"the file would pass its limit", two_events, file_before.size() + 100, false, EditError::TooLarge},
        {"the write fails", two_events, kMaxVaultFileBytes, true, EditError::Storage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case over the same data and file, with the case's limit.
        VaultStore store(data_before, path, system_file_writer(), c.limit);
        if (c.block_write) testing::block_writes_of(path);
        auto stored = store_new_events(store, *vault.vault_key, vault.user_id, c.data());
        if (c.block_write) testing::unblock_writes_of(path);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.error);
        EXPECT_EQ(read_file(path), file_before);
        // No case stores any of its events, not even the valid ones before a failing one.
        EXPECT_EQ(store.snapshot(), data_before);
    }
}

TEST(ResetVault, DropsKeyAndEntriesButKeepsStoreAndUser) {
    Vault vault = testing::unlocked_vault();
    ASSERT_TRUE(add_account(vault, testing::new_account("i", "l")).has_value());
    // The store pointer and user id are kept, to compare with after the reset.
    const auto store = vault.store;
    const Uuid user = vault.user_id;
    reset_vault(vault);
    EXPECT_FALSE(vault.vault_key.has_value());
    EXPECT_TRUE(vault.accounts.empty());
    EXPECT_TRUE(vault.applied_event_ids.empty());
    EXPECT_TRUE(vault.deleted_account_ids.empty());
    EXPECT_EQ(vault.store, store);
    EXPECT_EQ(vault.user_id, user);
    // The log itself is untouched, and a locked vault refuses edits.
    EXPECT_EQ(store->snapshot().events.size(), 1u);
    auto locked = add_account(vault, testing::new_account("i", "l"));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), EditError::Locked);
}

// Every change of the entries renews the revision, to a number no other vault has; an event applied
// before, which changes nothing, leaves it.
TEST(VaultRevision, RenewedByEveryChangeOfTheEntriesAndNothingElse) {
    Vault vault = testing::unlocked_vault();
    // Two vaults made the same way must differ in revision.
    EXPECT_NE(vault.revision, testing::unlocked_vault().revision) << "two vaults";
    std::uint64_t seen = vault.revision;
    // Checks that the revision changed since the last step, then records it.
    const auto renewed = [&](const char* step) {
        EXPECT_NE(vault.revision, seen) << step;
        seen = vault.revision;
    };
    const VaultEvent add = event_of(added(kAccountA, "a"));
    apply_vault_event(vault, add);
    renewed("an added entry");
    apply_vault_event(vault, add);
    EXPECT_EQ(vault.revision, seen) << "the same event again";
    apply_vault_event(vault, event_of(AccountFavorited{true, kAccountA}));
    renewed("a favourite");
    apply_vault_event(vault, event_of(AccountDeleted{kAccountA}));
    renewed("a deletion");
    // A replay replaces the collections, and so renews the revision.
    rebuild_vault_from_log(vault);
    renewed("a replay");
    reset_vault(vault);
    renewed("locking");
}

TEST(ValidateAccountFields, CountsCharactersNotBytes) {
    std::string accented;
    // 256 two-byte characters: 512 bytes, but 256 characters, which is the limit.
    for (int i = 0; i < 256; ++i) accented += "\xC3\xA9";
    EXPECT_TRUE(validate_account_fields(accented, accented, std::vector<std::string>{}).has_value());
    // One more character, 257 in all, is refused.
    EXPECT_FALSE(validate_account_fields(accented + "x", "", std::vector<std::string>{}).has_value());
}

TEST(AddedEventData, CopiesEveryFieldOfTheNewAccount) {
    NewAccount account = testing::new_account("iss", "lab", "sekret");
    account.domains = {"a", "b"};
    account.digits = 8;
    account.period = 60;
    account.algorithm = OtpAlgorithm::SHA256;
    const Uuid id = new_uuid_v4();
    // clone_account builds the AccountAdded data for a NewAccount under the given id.
    const AccountAdded data = clone_account(id, account);
    EXPECT_EQ(data.account_id, id);
    EXPECT_EQ(data.issuer, "iss");
    EXPECT_EQ(data.label, "lab");
    EXPECT_EQ(data.secret, account.secret);
    EXPECT_EQ(data.domains, account.domains);
    EXPECT_EQ(data.digits, 8u);
    EXPECT_EQ(data.period, 60u);
    EXPECT_EQ(data.algorithm, OtpAlgorithm::SHA256);
}

}  // namespace
}  // namespace brenlow
