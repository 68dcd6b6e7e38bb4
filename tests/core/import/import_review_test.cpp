/*
 * Tests import_review_rows, which adds the selected, unrefused rows a person confirmed to a vault
 * and returns an ImportSummary. Across the cases, the summary's first number counts codes added
 * and its second counts codes already in the vault. The first test checks the summary and the
 * labels left behind. The second checks that a large import leaves the same log, file and
 * in-memory accounts as sealing each code separately and appending once. The third checks that a
 * locked vault, an invalid code or a failed write adds nothing.
 */
#include "core/import/import_review.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/seal.hpp"
#include "core/vault.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::new_account;

// A row for a code with no issuer; by default it is switched on and not marked as already in the
// vault.
ImportRow row(std::string label, std::string_view secret, bool selected = true, bool exists = false) {
    ImportRow r;
    r.account = new_account("", std::move(label), secret);
    r.selected = selected;
    r.exists = exists;
    return r;
}

// Sorted, so comparisons do not depend on the order in which the vault keeps its accounts.
std::vector<std::string> labels(const Vault& vault) {
    std::vector<std::string> out;
    for (const auto& [id, account] : vault.accounts) out.push_back(account.label);
    std::ranges::sort(out);
    return out;
}

TEST(ImportReviewRows, ImportsTheChosenRowsAndCountsWhatWasThere) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vault;  // label, secret already in the vault
        std::vector<ImportRow> rows;
        ImportSummary summary;
        std::vector<std::string> labels_after;
    };
    std::vector<Case> cases;
    {
        // {3, 1}: the three selected new rows are added, and the switched-off row marked as
        // existing still counts once as already there.
        Case c{"three new, one existing left off", {{"old", "s-old"}}, {}, {3, 1}, {"a", "b", "c", "old"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("b", "s-b"));
        c.rows.push_back(row("old again", "s-old", false, true));
        c.rows.push_back(row("c", "s-c"));
        cases.push_back(std::move(c));
    }
    {
        // {1, 1}: switching an existing row on adds no second copy; the row counts as already
        // there instead.
        Case c{"an existing row switched on is counted as already there", {{"old", "s-old"}}, {}, {1, 1},
               {"a", "old"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("old again", "s-old", true, true));
        cases.push_back(std::move(c));
    }
    {
        // {0, 1}: an import that adds nothing still returns a summary, not an error.
        Case c{"nothing new still succeeds", {{"old", "s-old"}}, {}, {0, 1}, {"old"}};
        c.rows.push_back(row("old again", "s-old", false, true));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a switched-off row is left out", {}, {}, {1, 0}, {"a"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("b", "s-b", false));
        cases.push_back(std::move(c));
    }
    {
        // {1, 2}: 'b' is not marked as existing, but the vault holds its secret under 'synced', so
        // the import finds it and counts it. 'a twice' repeats the secret of 'a' and is counted
        // the same way instead of added.
        Case c{"a code the vault gained meanwhile, and a repeat among the chosen", {{"synced", "s-b"}}, {}, {1, 2},
               {"a", "synced"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("b", "s-b"));
        c.rows.push_back(row("a twice", "s-a"));
        cases.push_back(std::move(c));
    }
    {
        // {1, 0}: a row with a refusal reason is skipped and not counted, even though it is
        // selected.
        Case c{"refused rows never go in", {}, {}, {1, 0}, {"a"}};
        c.rows.push_back(row("a", "s-a"));
        ImportRow refused = row(std::string(257, 'n'), "s-n");
        refused.refused = std::string(name_too_long_reason);
        c.rows.push_back(std::move(refused));
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vault vault = testing::unlocked_vault();
        // The vault's codes are added before the import, so each row's exists flag is whatever the
        // case set, not something the vault worked out.
        for (const auto& [label, secret] : c.vault) ASSERT_TRUE(add_account(vault, new_account("", label, secret)));
        auto result = import_review_rows(vault, c.rows);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.summary);
        EXPECT_EQ(labels(vault), c.labels_after);
    }
}

// What a code's entry holds besides its random account id.
std::string entry_text(const AccountAdded& a) {
    // Both overloads build the same text, so an AccountAdded event can be compared with the
    // account it produced; domains are compared only by count.
    return a.issuer + "|" + a.label + "|" + std::string(a.secret.view()) + "|" + std::to_string(a.digits) + "|" +
           std::to_string(a.period) + "|" + std::string(otp_algorithm_text(a.algorithm)) + "|" +
           std::to_string(a.domains.size());
}
std::string entry_text(const Account& a) {
    return a.issuer + "|" + a.label + "|" + std::string(a.secret.view()) + "|" + std::to_string(a.digits) + "|" +
           std::to_string(a.period) + "|" + std::string(otp_algorithm_text(a.algorithm)) + "|" +
           std::to_string(a.domains.size());
}

// The entries of a vault, without their ids, in order.
std::vector<std::string> entries(const Vault& vault) {
    std::vector<std::string> out;
    for (const auto& [id, account] : vault.accounts) out.push_back(entry_text(account));
    std::ranges::sort(out);
    return out;
}

// A file-backed vault of `count` entries.
Vault large_vault(const std::filesystem::path& path, int count) {
    // Every event is sealed first and then appended with one call. Each account gets a fresh id,
    // issuer 'Serviço', label i and secret 'v-i', and .value() expects each seal to succeed.
    Vault vault = testing::unlocked_vault(path);
    std::vector<SealedEvent> events;
    for (int i = 0; i < count; ++i) {
        events.push_back(
            seal_vault_event(vault, clone_account(new_uuid_v4(), new_account("Serviço", std::to_string(i), "v-" + std::to_string(i))))
                .value());
    }
    EXPECT_TRUE(append_local_events(vault, std::move(events)).has_value());
    return vault;
}

// Many codes into a vault of many entries: the rows the import stores, the file and the entries are those of
// sealing each code on its own and appending them all at once, and the entries in memory are what a replay of
// the file gives.
TEST(ImportReviewRows, ManyCodesIntoALargeVaultStoreWhatSealingEachCodeStores) {
    testing::ScratchDir dir;
    std::vector<ImportRow> rows;
    for (int i = 0; i < 400; ++i) rows.push_back(row("novo " + std::to_string(i), "n-" + std::to_string(i)));
    rows.push_back(row("again", "v-7", false, true));  // listed as in the vault already
    rows.push_back(row("twice", "n-3"));               // a repeat among the chosen

    // 2000 existing accounts with secrets v-0 to v-1999, so the 'again' row with v-7 does match
    // the vault.
    Vault imported = large_vault(dir / "a.json", 2000);
    const Data before = imported.store->snapshot();
    auto summary = import_review_rows(imported, rows);
    ASSERT_TRUE(summary.has_value());
    // {400, 2}: the 400 new codes are added, while the existing 'again' and the repeat 'twice'
    // each count as already there.
    EXPECT_EQ(*summary, (ImportSummary{400, 2}));

    // Each code sealed on its own, then appended with one call, into a vault of the same rows.
    Vault one_by_one(std::make_shared<VaultStore>(before, dir / "b.json"), imported.user_id, imported.vault_key->clone());
    // Rebuilding from the copied log gives this vault the same 2000 accounts before its 400 codes
    // are sealed.
    rebuild_vault_from_log(one_by_one);
    std::vector<SealedEvent> sealed;
    // Only the first 400 rows are sealed, leaving out the two rows the import counted as already
    // there.
    for (int i = 0; i < 400; ++i) sealed.push_back(seal_vault_event(one_by_one, clone_account(new_uuid_v4(), rows[static_cast<std::size_t>(i)].account)).value());
    ASSERT_TRUE(append_local_events(one_by_one, std::move(sealed)).has_value());

    const Data a = imported.store->snapshot();
    const Data b = one_by_one.store->snapshot();
    EXPECT_EQ(parse_vault_file(testing::read_file(dir / "a.json")).value(), a);
    // Both logs must hold 2000 + 400 events, so the import wrote as many events as sealing one
    // code at a time does.
    ASSERT_EQ(a.events.size(), b.events.size());
    EXPECT_EQ(a.client_id, b.client_id);
    EXPECT_TRUE(std::equal(before.events.begin(), before.events.end(), a.events.begin()));
    // Opens a row's blob with the vault key and an AAD built from the user id and the row's event
    // id, then parses the event; each .value() expects its step to succeed.
    const auto opened = [&](const Row& row) {
        auto blob = parse_sealed_blob(row.blob).value();
        auto plaintext = open_blob(blob, *imported.vault_key, event_aad(imported.user_id, row.event_id)).value();
        return parse_vault_event(plaintext.span()).value();
    };
    // Only the new events are compared. Event ids are random, so order, sequence number and client
    // id are compared directly, and the content through entry_text.
    for (std::size_t i = before.events.size(); i < a.events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.events[i].local_order, b.events[i].local_order);
        EXPECT_EQ(a.events[i].seq, b.events[i].seq);
        EXPECT_EQ(a.events[i].client_id, b.events[i].client_id);
        const VaultEvent ea = opened(a.events[i]);
        const VaultEvent eb = opened(b.events[i]);
        EXPECT_EQ(ea.event_id, a.events[i].event_id);
        EXPECT_EQ(ea.client_id, eb.client_id);
        EXPECT_EQ(entry_text(std::get<AccountAdded>(ea.data)), entry_text(std::get<AccountAdded>(eb.data)));
    }
    EXPECT_EQ(entries(imported), entries(one_by_one));
    // Reopening the import's file and replaying it must give the same accounts and applied event
    // ids as the vault the import updated in memory.
    Vault replayed(VaultStore::open(dir / "a.json").value(), imported.user_id, imported.vault_key->clone());
    rebuild_vault_from_log(replayed);
    EXPECT_EQ(entries(replayed), entries(imported));
    EXPECT_EQ(replayed.applied_event_ids, imported.applied_event_ids);
}

// Each block checks the error kind and, where it applies, that neither the accounts nor the stored
// events changed.
TEST(ImportReviewRows, FailuresImportNothing) {
    testing::ScratchDir dir;
    const auto path = dir / "vault.json";
    std::vector<ImportRow> rows;
    rows.push_back(row("a", "s-a"));
    rows.push_back(row("b", "s-b"));
    {
        SCOPED_TRACE("locked");
        Vault vault = testing::unlocked_vault();
        vault.vault_key.reset();
        auto result = import_review_rows(vault, rows);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), EditError::Locked);
    }
    {
        SCOPED_TRACE("a chosen code with 7 digits");
        Vault vault = testing::unlocked_vault();
        std::vector<ImportRow> odd;
        odd.push_back(row("a", "s-a"));
        odd.push_back(row("b", "s-b"));
        // 7 digits makes only the second row invalid, yet the valid first row must not be stored
        // either: the import is all or nothing.
        odd[1].account.digits = 7;
        auto result = import_review_rows(vault, odd);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), EditError::Invalid);
        EXPECT_TRUE(vault.accounts.empty());
        EXPECT_TRUE(vault.store->snapshot().events.empty());
    }
    {
        SCOPED_TRACE("the log cannot be written");
        Vault vault = testing::unlocked_vault(path);
        ASSERT_TRUE(add_account(vault, new_account("", "old", "s-old")));
        // Writes to the vault file are blocked after one code has been stored, so the import fails
        // when it appends.
        testing::block_writes_of(path);
        auto result = import_review_rows(vault, rows);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), EditError::Storage);
        // Memory and the store both stay at the one earlier code; nothing from the failed import
        // remains.
        EXPECT_EQ(labels(vault), std::vector<std::string>{"old"});
        EXPECT_EQ(vault.store->snapshot().events.size(), 1u);
        testing::unblock_writes_of(path);
    }
}

}  // namespace
}  // namespace brenlow
