#include "core/import/import_review.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/events.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"

namespace brenlow {

namespace {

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

Result<ImportSummary, EditError> import_review_rows(Vault& vault, std::span<const ImportRow> rows) {
    if (!vault.vault_key) return fail(EditError::Locked);
    std::vector<const NewAccount*> chosen;
    std::size_t present = 0;
    for (const ImportRow& row : rows) {
        if (row.exists && !row.selected) ++present;
        if (row.selected && row_switchable(row)) chosen.push_back(&row.account);
    }
    if (!std::ranges::all_of(chosen, [](const NewAccount* a) { return account_fits(*a); })) {
        return fail(EditError::Invalid);
    }

    std::set<std::span<const std::uint8_t>, SecretLess> vault_secrets;
    for (const auto& [id, account] : vault.accounts) vault_secrets.insert(account.secret.span());
    std::set<std::span<const std::uint8_t>, SecretLess> taken;
    std::size_t skipped = 0;
    std::vector<SealedEvent> events;
    for (const NewAccount* account : chosen) {
        // The vault may have gained a code since the rows were listed (a sync meanwhile).
        if (vault_secrets.contains(account->secret.span()) || !taken.insert(account->secret.span()).second) {
            ++skipped;
            continue;
        }
        auto sealed = seal_vault_event(vault, clone_account(new_uuid_v4(), *account));
        if (!sealed) return fail(sealed.error());
        events.push_back(std::move(*sealed));
    }
    const std::size_t imported = events.size();
    if (auto appended = append_local_events(vault, std::move(events)); !appended) return fail(appended.error());
    return ImportSummary{imported, skipped + present};
}

}  // namespace brenlow
