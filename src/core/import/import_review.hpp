#pragma once
// Importing the rows of the import review into the vault: every chosen code becomes an added event,
// all appended with one write of the local log.
#include <cstddef>
#include <span>
#include <vector>

#include "core/events.hpp"
#include "core/import/import_session.hpp"
#include "core/result.hpp"
#include "core/vault_record.hpp"

namespace brenlow {

// What an import did: events appended, and codes the vault held already (rows listed as existing, and
// chosen codes whose secret the vault or an earlier chosen code already has).
struct ImportSummary {
    std::size_t imported = 0;
    std::size_t already = 0;

    friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// What an import will add: the added events' data of the chosen codes, in row order, each with a new
// account id, and the count of codes the vault holds already (as ImportSummary::already counts them).
struct ImportPlan {
    std::vector<EventData> added;
    std::size_t already = 0;
};

// The plan of an import of the selected, switchable rows. Locked: no vault key; Invalid: a chosen code fails
// the checks of add_account. Changes nothing.
[[nodiscard]] Result<ImportPlan, EditError> plan_import(const Vault& vault, std::span<const ImportRow> rows);

// Imports the selected, switchable rows in order: the plan's events sealed in one pass and stored with one
// write of the local log (store_new_events), then applied. Locked: no vault key; Invalid: a chosen code fails the
// checks of add_account; then the errors of sealing and appending. On any failure nothing is appended.
[[nodiscard]] Result<ImportSummary, EditError> import_review_rows(Vault& vault, std::span<const ImportRow> rows);

}  // namespace brenlow
