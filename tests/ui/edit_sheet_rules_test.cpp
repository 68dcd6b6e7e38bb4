/*
 * Tests the edit-sheet rules against an in-memory vault. Each test makes its own vault, adds
 * accounts through add_account, then builds edit or delete sheets from those accounts and saves or
 * deletes through the rule functions. The checks cover how sites appear in the field, the delete
 * title, failed text checks that leave the vault untouched, and the errors returned when an entry
 * is gone, the vault is locked or there is no vault.
 */
#include "ui/edit_sheet_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault.hpp"
#include "core/vault_store.hpp"

namespace brenlow {
namespace {

// Any fixed 32 bytes will do; LockedAndAbsentVaults resets the key to get the Locked error.
Key32 test_key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// The store starts from empty data, so every test begins with no accounts and no events.
Vault memory_vault() {
    return Vault(std::make_shared<VaultStore>(Data{}, std::nullopt), new_uuid_v4(), test_key());
}

// Every account gets the same secret; only issuer, label and domains vary. The result is unwrapped
// with value(), so each add is assumed to succeed.
Uuid add(Vault& vault, std::string issuer, std::string label, std::vector<std::string> domains = {}) {
    NewAccount account;
    account.issuer = std::move(issuer);
    account.label = std::move(label);
    account.secret = SecretBytes(std::string_view("12345678901234567890"));
    account.domains = std::move(domains);
    return add_account(vault, account).value();
}

TEST(EditSheetRules, SitesOfAnEntryAsTheFieldShowsThem) {
    Vault vault = memory_vault();
    const Uuid id = add(vault, "GitHub", "ana", {"GitHub.com", "https://www.GitHub.com/login", "github.com"});
    const EditSheet sheet = edit_sheet_from_account(vault.accounts.at(id));
    EXPECT_EQ(sheet.issuer, "GitHub");
    EXPECT_EQ(sheet.label, "ana");
    EXPECT_EQ(sheet.sites, "github.com, www.github.com");
    EXPECT_FALSE(sheet.error);
    EXPECT_EQ(sheet.account_id, id);
}

TEST(EditSheetRules, DeleteTitle) {
    struct Row {
        const char* name;
        std::string issuer, label, title;
    };
    for (const Row& row : {Row{"both", "GitHub", "ana", "GitHub (ana)"}, Row{"service only", "GitHub", "", "GitHub"},
                           Row{"account only", "", "ana", "ana"}}) {
        SCOPED_TRACE(row.name);
        Vault vault = memory_vault();
        const Uuid id = add(vault, row.issuer, row.label);
        const DeleteSheet sheet = delete_sheet_for(&vault, id);
        EXPECT_EQ(sheet.name, row.title);
        EXPECT_EQ(sheet.account_id, id);
    }
    // With no vault there is no title, just an empty string.
    EXPECT_EQ(delete_title(nullptr), "");
}

TEST(EditSheetRules, SaveChecksTheTextsThenRenames) {
    Vault vault = memory_vault();
    const Uuid id = add(vault, "GitHub", "ana");
    EditSheet sheet = edit_sheet_from_account(vault.accounts.at(id));

    // A blank issuer counts as empty, so with an empty label the check fails and sets the sheet's
    // error.
    sheet.issuer = " ";
    sheet.label = "";
    EditSaveResult result = save_edit_sheet(&vault, sheet);
    EXPECT_FALSE(result.checked);
    EXPECT_EQ(sheet.error, "Informe o serviço ou a conta.");
    EXPECT_EQ(vault.accounts.at(id).issuer, "GitHub") << "a failed check touches nothing";

    sheet.label = "ana@example.com";
    sheet.sites = "a_b";
    EXPECT_FALSE(save_edit_sheet(&vault, sheet).checked);
    EXPECT_EQ(sheet.error, "Verifique os sites informados.");

    // The scheme and path are dropped and the case lowered, leaving "github.com".
    sheet.sites = "HTTPS://GitHub.com/login";
    result = save_edit_sheet(&vault, sheet);
    ASSERT_TRUE(result.checked);
    ASSERT_TRUE(result.edit.has_value());
    // The outer optional says an edit was attempted; the inner has_value says it succeeded.
    EXPECT_TRUE(result.edit->has_value());
    const Account& renamed = vault.accounts.at(id);
    EXPECT_EQ(renamed.issuer, "") << "the service emptied, the account kept";
    EXPECT_EQ(renamed.label, "ana@example.com");
    EXPECT_EQ(renamed.domains, std::vector<std::string>{"github.com"});
}

TEST(EditSheetRules, AnEntryThatVanishedIsNotFoundAndNothingChanges) {
    Vault vault = memory_vault();
    const Uuid id = add(vault, "GitHub", "ana");
    const Uuid other = add(vault, "Other", "bob");
    EditSheet sheet = edit_sheet_from_account(vault.accounts.at(id));
    // The event count is taken after this delete, so the later comparison shows the failed save
    // and delete recorded nothing.
    ASSERT_TRUE(delete_entry(&vault, id).value().has_value());  // deleted elsewhere meanwhile
    const std::size_t rows_before = vault.store->snapshot().events.size();

    const EditSaveResult saved = save_edit_sheet(&vault, sheet);
    ASSERT_TRUE(saved.edit.has_value());
    EXPECT_EQ(saved.edit->error(), EditError::NotFound);
    const VaultEditResult deleted = delete_entry(&vault, id);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->error(), EditError::NotFound);
    EXPECT_EQ(vault.store->snapshot().events.size(), rows_before);
    EXPECT_EQ(vault.accounts.size(), 1u);
    EXPECT_TRUE(vault.accounts.contains(other));
}

TEST(EditSheetRules, LockedAndAbsentVaults) {
    Vault vault = memory_vault();
    const Uuid id = add(vault, "GitHub", "ana");
    EditSheet sheet = edit_sheet_from_account(vault.accounts.at(id));
    // Resetting the key locks the vault.
    vault.vault_key.reset();
    EXPECT_EQ(save_edit_sheet(&vault, sheet).edit->error(), EditError::Locked);
    EXPECT_EQ(delete_entry(&vault, id)->error(), EditError::Locked);

    // With no vault the texts still pass the check, but no edit is attempted.
    const EditSaveResult no_vault = save_edit_sheet(nullptr, sheet);
    EXPECT_TRUE(no_vault.checked);
    EXPECT_FALSE(no_vault.edit.has_value());
    EXPECT_FALSE(delete_entry(nullptr, id).has_value());
}

}  // namespace
}  // namespace brenlow
