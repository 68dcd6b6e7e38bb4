#pragma once
// The vault edits made from the window, sealed and stored off the GUI thread. Storing an edit rewrites the
// whole vault.json and flushes it to the disk, which for a large vault takes longer than a frame; the window
// hands the edit's events over and goes on drawing, and applies them to the vault once they are in the file
// (the file comes first, as for every change of the vault). Nothing here holds the shared state.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/shared_state.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

// One edit as the window hands it over: the data of its new events, and what they are sealed and stored
// with (a copy of the vault key, wiped when the edit is done).
struct VaultWrite {
    std::shared_ptr<VaultStore> store;
    Key32 key;
    Uuid user_id;
    std::vector<EventData> events;
};

// An edit whose write ended: its ticket, its store, and the sealed events now stored (for the window to
// apply) or why nothing was stored (the errors of store_new_events).
struct VaultWriteDone {
    std::uint64_t ticket = 0;
    std::shared_ptr<VaultStore> store;
    Result<std::vector<SealedEvent>, EditError> result;
};

// Seals and stores the edits handed over, one at a time in the order given, on a thread of its own
// ("brenlow-writes", started with the first edit for a file), and asks for a repaint when one ends.
class VaultWriter {
public:
    explicit VaultWriter(WakeUi wake = {});
    // Stores every edit handed over before it goes (an edit the person made is not dropped on exit).
    ~VaultWriter();
    VaultWriter(const VaultWriter&) = delete;
    VaultWriter& operator=(const VaultWriter&) = delete;

    // Hands an edit over and returns its ticket (1, 2, ...). An edit with nothing to write (a store in memory
    // only, or no events) is done at once on the calling thread; its end is ready for take_done.
    std::uint64_t submit(VaultWrite write);

    // The edits that ended since the last call, in the order they were handed over. Any thread.
    [[nodiscard]] std::vector<VaultWriteDone> take_done();

    // No edit is waiting or being stored, and every end has been taken.
    [[nodiscard]] bool idle() const;

private:
    struct Shared;
    static void run(Shared& shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace brenlow
