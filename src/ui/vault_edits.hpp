#pragma once
// The vault edits made from the window. Each edit's events go to the writer (App::vault_writer), which seals
// them and stores them in vault.json off the GUI thread; the first frame after the write ended applies them
// to the vault and reports the edit (apply_edit_result), so the window keeps drawing while a large vault's
// file is written, and an edit shows only once it is in the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace brenlow {

// Starts an edit: without a vault nothing happens; a locked vault reports Locked at once; otherwise the events
// go to the writer and the edit's ticket comes back. When the write ends, apply_edit_result reports the edit
// with `success_text` (or its error). An edit with nothing to write (a store in memory only, no events) ends
// at once, in this call. The caller holds the shared state's lock.
std::optional<std::uint64_t> start_vault_edit(App& app, SharedState& state, std::vector<EventData> events,
                                              std::string success_text);

// The same for one event, or for the error that stopped it before anything was written (reported at once).
std::optional<std::uint64_t> start_vault_edit(App& app, SharedState& state, Result<EventData, EditError> event,
                                              std::string success_text);

// At the start of a frame's drawing, with the lock held: forgets the previous frame's ends, then takes the
// edits whose writes ended, applies their events to the vault (when it is still the vault of their store and
// holds its key; otherwise the next replay of the log shows them) and reports each.
void finish_vault_edits(App& app, SharedState& state);

// How the edit of `ticket` ended, when it ended in this frame; none while it runs.
[[nodiscard]] std::optional<EditEnd> edit_end(const App& app, std::uint64_t ticket);

}  // namespace brenlow
