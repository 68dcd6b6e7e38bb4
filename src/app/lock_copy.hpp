#pragma once

#include <string>

#include "app/app.hpp"

// Locking the vault and copying codes, on the GUI thread.
namespace brenlow {

// Clears the clipboard code, wipes the vault key and a recovery key waiting to be saved (noting it, so
// that the next unlock says the kit was not saved, and turning the kit's switch off), turns Codes into
// Unlock, closes the sheets (a pending settings confirmation stays for when they open again),
// zero-fills and empties the password, confirmation and recovery-key fields, empties the search and drops
// the codes list's entries and last codes. The caller holds the shared state's lock.
void lock_vault(App& app, SharedState& state);

// Copies a code to the clipboard, marks it pending, notes the copy, posts the toast and starts the
// timer that clears it; on failure only the toast "Não foi possível copiar.". The caller holds the
// shared state's lock.
void copy_code(App& app, const Uuid& account_id, const std::string& code, SharedState& state);

// Clears the clipboard at once when it still holds the code this program copied last.
void clear_clipboard_if_ours(PendingCopySlot& slot);

}  // namespace brenlow
