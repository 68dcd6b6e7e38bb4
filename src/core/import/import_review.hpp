#pragma once
// Importing the rows of the import review into the vault: every chosen code becomes an added event,
// all appended with one write of the local log.
#include <cstddef>
#include <span>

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

// Imports the selected, switchable rows in order. Locked: no vault key; Invalid: a chosen code fails the
// checks of add_account; then the errors of sealing and appending. On any failure nothing is appended.
[[nodiscard]] Result<ImportSummary, EditError> import_review_rows(Vault& vault, std::span<const ImportRow> rows);

}  // namespace brenlow
