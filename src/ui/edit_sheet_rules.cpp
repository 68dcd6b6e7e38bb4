/*
 * Turns the edit and delete sheets into vault events without drawing anything. edit_sheet_event
 * and delete_entry_event check the texts, the vault's key and whether the entry still exists, then
 * produce either an EditError or the AccountRenamed or AccountDeleted data. save_edit_sheet and
 * delete_entry go one step further and record that data in the vault at once through record.
 */
#include "ui/edit_sheet_rules.hpp"

#include "core/events.hpp"
#include "core/import/sites.hpp"
#include "core/vault.hpp"

namespace brenlow {

namespace {

// Joins with ", " and adds no separator at the end: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string join_sites(const std::vector<std::string>& sites) {
    std::string out;
    for (const std::string& site : sites) {
        if (!out.empty()) out += ", ";
        out += site;
    }
    return out;
}

// Records the event a save or a delete asked for, or passes its error on.
VaultEditResult record(Vault* vault, VaultEditEvent event) {
    // With no vault there is nothing to record; a failed check passes its error through unchanged.
    if (!event) return std::nullopt;
    if (!*event) return fail(event->error());
    if (auto recorded = record_vault_event(*vault, std::move(**event)); !recorded) return fail(recorded.error());
    return VaultEditDone{};
}

}  // namespace

EditSheet edit_sheet_from_account(const Account& account) {
    EditSheet sheet;
    sheet.issuer = account.issuer;
    sheet.label = account.label;
    // The stored domains are joined, passed through parse_sites as one text and joined again, so
    // the field starts with the text parse_sites makes of them.
    sheet.sites = join_sites(parse_sites(join_sites(account.domains)));
    sheet.account_id = account.account_id;
    return sheet;
}

std::string delete_title(const Account* account) {
    if (account == nullptr) return {};
    // Issuer "GitHub" with label "me" gives "GitHub (me)"; when one of them is empty, the other is
    // used alone.
    if (!account->issuer.empty() && !account->label.empty()) return account->issuer + " (" + account->label + ")";
    return account->issuer.empty() ? account->label : account->issuer;
}

DeleteSheet delete_sheet_for(const Vault* vault, const Uuid& account_id) {
    const Account* account = nullptr;
    if (vault != nullptr) {
        if (auto it = vault->accounts.find(account_id); it != vault->accounts.end()) account = &it->second;
    }
    return DeleteSheet{.account_id = account_id, .name = delete_title(account)};
}

EditSaveEvent edit_sheet_event(const Vault* vault, EditSheet& sheet) {
    auto names = validate_issuer_label(sheet.issuer, sheet.label);
    auto sites = validate_sites(sheet.sites);
    if (!names || !sites) {
        // When both checks fail, the issuer/label message is the one shown.
        sheet.error = !names ? std::move(names.error()) : std::move(sites.error());
        return {};
    }
    EditSaveEvent result{.checked = true, .edit = std::nullopt};
    if (vault == nullptr) return result;
    // The checks run in a fixed order: Locked comes before NotFound, which comes before Invalid.
    if (!vault->vault_key) {
        result.edit = fail(EditError::Locked);
    } else if (!vault->accounts.contains(sheet.account_id)) {
        result.edit = fail(EditError::NotFound);
    } else if (!validate_account_fields(names->issuer, names->label, *sites)) {
        result.edit = fail(EditError::Invalid);
    } else {
        result.edit = EventData(AccountRenamed{std::move(names->issuer), std::move(names->label), std::move(*sites),
                                               sheet.account_id});
    }
    return result;
}

VaultEditEvent delete_entry_event(const Vault* vault, const Uuid& account_id) {
    if (vault == nullptr) return std::nullopt;
    if (!vault->vault_key) return fail(EditError::Locked);
    if (!vault->accounts.contains(account_id)) return fail(EditError::NotFound);
    return EventData(AccountDeleted{account_id});
}

EditSaveResult save_edit_sheet(Vault* vault, EditSheet& sheet) {
    EditSaveEvent event = edit_sheet_event(vault, sheet);
    // record runs only for texts that passed their checks; otherwise the sheet's error was already
    // set and no edit result is given.
    return EditSaveResult{.checked = event.checked, .edit = event.checked ? record(vault, std::move(event.edit)) : std::nullopt};
}

VaultEditResult delete_entry(Vault* vault, const Uuid& account_id) {
    return record(vault, delete_entry_event(vault, account_id));
}

}  // namespace brenlow
