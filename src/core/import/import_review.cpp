/*
 * Turns the review rows into added events. plan_import checks the chosen rows and drops any whose
 * secret the vault, or an earlier chosen row, already holds. import_review_rows then seals and
 * stores the plan's events in one call and afterwards applies each stored event to the in-memory
 * vault. Planning changes nothing, so a failed check leaves the vault as it was.
 */
#include "core/import/import_review.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/events.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"

namespace brenlow {

namespace {

// Mirrors the add checks: 6 or 8 digits, a 30 or 60 second period, a non-empty secret and names
// that pass validate_account_fields. One failing chosen row fails the whole plan.
bool account_fits(const NewAccount& a) {
    return (a.digits == 6 || a.digits == 8) && (a.period == 30 || a.period == 60) && !a.secret.empty() &&
           validate_account_fields(a.issuer, a.label, a.domains).has_value();
}

struct SecretLess {
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
        return std::ranges::lexicographical_compare(a, b);
    }
};

}  // namespace

Result<ImportPlan, EditError> plan_import(const Vault& vault, std::span<const ImportRow> rows) {
    if (!vault.vault_key) return fail(EditError::Locked);
    std::vector<const NewAccount*> chosen;
    ImportPlan plan;
    for (const ImportRow& row : rows) {
        // A row already in the vault that stays off counts as already there; if it is switched on,
        // it is counted below when its secret is found in the vault.
        if (row.exists && !row.selected) ++plan.already;
        if (row.selected && row_switchable(row)) chosen.push_back(&row.account);
    }
    if (!std::ranges::all_of(chosen, [](const NewAccount* a) { return account_fits(*a); })) {
        return fail(EditError::Invalid);
    }

    // The vault may have gained a code since the rows were listed (a sync meanwhile): the chosen secrets
    // are sorted once and each of the vault's looked up among them, so a large vault costs one pass and no
    // set of its own.
    std::vector<std::span<const std::uint8_t>> sorted;
    sorted.reserve(chosen.size());
    for (const NewAccount* account : chosen) sorted.push_back(account->secret.span());
    std::ranges::sort(sorted, SecretLess{});
    std::set<std::span<const std::uint8_t>, SecretLess> in_vault;
    for (const auto& [id, account] : vault.accounts) {
        const auto secret = account.secret.span();
        const auto found = std::ranges::lower_bound(sorted, secret, SecretLess{});
        if (found != sorted.end() && std::ranges::equal(*found, secret)) in_vault.insert(*found);
    }
    // Secrets of earlier chosen codes, so equal bytes add once: rows A, B, A give two adds and
    // already 1.
    std::set<std::span<const std::uint8_t>, SecretLess> taken;
    plan.added.reserve(chosen.size());
    for (const NewAccount* account : chosen) {
        if (in_vault.contains(account->secret.span()) || !taken.insert(account->secret.span()).second) {
            ++plan.already;
            continue;
        }
        plan.added.emplace_back(clone_account(new_uuid_v4(), *account));
    }
    return plan;
}

Result<ImportSummary, EditError> import_review_rows(Vault& vault, std::span<const ImportRow> rows) {
    auto plan = plan_import(vault, rows);
    if (!plan) return fail(plan.error());
    const ImportSummary summary{plan->added.size(), plan->already};
    // With nothing to add no store is needed, and the summary reports only the already count.
    if (plan->added.empty()) return summary;
    if (!vault.store) return fail(EditError::Storage);
    auto stored = store_new_events(*vault.store, *vault.vault_key, vault.user_id, std::move(plan->added));
    if (!stored) return fail(stored.error());
    for (SealedEvent& sealed : *stored) apply_vault_event(vault, std::move(sealed.event));
    return summary;
}

}  // namespace brenlow
