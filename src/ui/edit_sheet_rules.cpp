#include "ui/edit_sheet_rules.hpp"

#include "core/events.hpp"
#include "core/import/sites.hpp"
#include "core/vault.hpp"

namespace brenlow {

namespace {

std::string join_sites(const std::vector<std::string>& sites) {
    std::string out;
    for (const std::string& site : sites) {
        if (!out.empty()) out += ", ";
        out += site;
    }
    return out;
}

// Seals one event and appends it: the common end of a rename and a delete.
Result<VaultEditDone, EditError> record(Vault& vault, EventData data) {
    auto sealed = seal_vault_event(vault, std::move(data));
    if (!sealed) return fail(sealed.error());
    std::vector<SealedEvent> events;
    events.push_back(std::move(*sealed));
    if (auto appended = append_local_events(vault, std::move(events)); !appended) return fail(appended.error());
    return VaultEditDone{};
}

}  // namespace

EditSheet edit_sheet_from_account(const Account& account) {
    EditSheet sheet;
    sheet.issuer = account.issuer;
    sheet.label = account.label;
    sheet.sites = join_sites(parse_sites(join_sites(account.domains)));
    sheet.account_id = account.account_id;
    return sheet;
}

std::string delete_title(const Account* account) {
    if (account == nullptr) return {};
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

EditSaveResult save_edit_sheet(Vault* vault, EditSheet& sheet) {
    auto names = validate_issuer_label(sheet.issuer, sheet.label);
    auto sites = validate_sites(sheet.sites);
    if (!names || !sites) {
        sheet.error = !names ? std::move(names.error()) : std::move(sites.error());
        return {};
    }
    EditSaveResult result{.checked = true, .edit = std::nullopt};
    if (vault == nullptr) return result;
    if (!vault->vault_key) {
        result.edit = fail(EditError::Locked);
    } else if (!vault->accounts.contains(sheet.account_id)) {
        result.edit = fail(EditError::NotFound);
    } else if (!validate_account_fields(names->issuer, names->label, *sites)) {
        result.edit = fail(EditError::Invalid);
    } else {
        result.edit = record(*vault, AccountRenamed{std::move(names->issuer), std::move(names->label), std::move(*sites),
                                                    sheet.account_id});
    }
    return result;
}

VaultEditResult delete_entry(Vault* vault, const Uuid& account_id) {
    if (vault == nullptr) return std::nullopt;
    if (!vault->vault_key) return fail(EditError::Locked);
    if (!vault->accounts.contains(account_id)) return fail(EditError::NotFound);
    return record(*vault, AccountDeleted{account_id});
}

}  // namespace brenlow
