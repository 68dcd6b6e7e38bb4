#include "core/import/import_review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::new_account;

ImportRow row(std::string label, std::string_view secret, bool selected = true, bool exists = false) {
    ImportRow r;
    r.account = new_account("", std::move(label), secret);
    r.selected = selected;
    r.exists = exists;
    return r;
}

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
        Case c{"three new, one existing left off", {{"old", "s-old"}}, {}, {3, 1}, {"a", "b", "c", "old"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("b", "s-b"));
        c.rows.push_back(row("old again", "s-old", false, true));
        c.rows.push_back(row("c", "s-c"));
        cases.push_back(std::move(c));
    }
    {
        Case c{"an existing row switched on is counted as already there", {{"old", "s-old"}}, {}, {1, 1},
               {"a", "old"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("old again", "s-old", true, true));
        cases.push_back(std::move(c));
    }
    {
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
        Case c{"a code the vault gained meanwhile, and a repeat among the chosen", {{"synced", "s-b"}}, {}, {1, 2},
               {"a", "synced"}};
        c.rows.push_back(row("a", "s-a"));
        c.rows.push_back(row("b", "s-b"));
        c.rows.push_back(row("a twice", "s-a"));
        cases.push_back(std::move(c));
    }
    {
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
        for (const auto& [label, secret] : c.vault) ASSERT_TRUE(add_account(vault, new_account("", label, secret)));
        auto result = import_review_rows(vault, c.rows);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.summary);
        EXPECT_EQ(labels(vault), c.labels_after);
    }
}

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
        testing::block_writes_of(path);
        auto result = import_review_rows(vault, rows);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), EditError::Storage);
        EXPECT_EQ(labels(vault), std::vector<std::string>{"old"});
        EXPECT_EQ(vault.store->snapshot().events.size(), 1u);
        testing::unblock_writes_of(path);
    }
}

}  // namespace
}  // namespace brenlow
