#pragma once
// What the edit sheet and the delete confirmation decide without drawing: the sheet made from an
// entry, the name in the delete question, and the rename and delete edits of the vault.
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/vault_record.hpp"

namespace brenlow {

inline constexpr std::string_view entry_gone_message = "Este código não existe mais.";
inline constexpr std::string_view changes_saved_toast = "Alterações salvas.";
inline constexpr std::string_view code_deleted_toast = "Código apagado.";

// The edit sheet of an entry: its issuer and label, and its sites as the sites field shows them (the
// stored names joined with ", ", cleaned by parse_sites and joined again), no error.
[[nodiscard]] EditSheet edit_sheet_from_account(const Account& account);

// How the delete question names an entry: "{issuer} ({label})" with both, else the one that is there
// (empty for an entry that is gone).
[[nodiscard]] std::string delete_title(const Account* account);

// The delete confirmation of the edit sheet's entry ("Apagar…").
[[nodiscard]] DeleteSheet delete_sheet_for(const Vault* vault, const Uuid& account_id);

// What a save or a delete asks of the vault: nothing (no vault loaded), an edit error, or the data of the
// event that makes it.
using VaultEditEvent = std::optional<Result<EventData, EditError>>;

// The checks of a save: a failing check of the texts puts its message in the sheet's error and gives no
// result at all (nothing is asked of the vault); otherwise none when no vault is loaded, Locked, NotFound,
// Invalid, or the rename event of the entry with the cleaned texts.
struct EditSaveEvent {
    bool checked = false;   // the texts passed their checks
    VaultEditEvent edit;    // what the vault is asked (only when checked)
};
[[nodiscard]] EditSaveEvent edit_sheet_event(const Vault* vault, EditSheet& sheet);

// The checks of a delete: none without a vault, Locked, NotFound (it vanished meanwhile), or its event.
[[nodiscard]] VaultEditEvent delete_entry_event(const Vault* vault, const Uuid& account_id);

// What a save or a delete did to the vault: nothing (no vault loaded), an edit error, or success.
struct VaultEditDone {};
using VaultEditResult = std::optional<Result<VaultEditDone, EditError>>;

// Saves the edit sheet at once (edit_sheet_event, then the rename sealed and appended): the checks' results,
// or the errors of sealing and appending.
struct EditSaveResult {
    bool checked = false;   // the texts passed their checks
    VaultEditResult edit;   // what the vault did (only when checked)
};
[[nodiscard]] EditSaveResult save_edit_sheet(Vault* vault, EditSheet& sheet);

// Deletes an entry at once: the checks of delete_entry_event, or the errors of sealing and appending.
[[nodiscard]] VaultEditResult delete_entry(Vault* vault, const Uuid& account_id);

}  // namespace brenlow
