#pragma once
// One sync round of the local log with the server: pull every row after the local head and merge it, then
// push the rows without seq in chunks, naming the head they build on; a conflict starts a new attempt with a
// pull. The round moves sealed bytes only and never opens an event. The store changes only by whole-state
// replacement after a successful write, so a failed round leaves the log as its last successful step left it.
//
// The round is a state machine (`SyncRound`) that says which request to send next and takes the reply, so
// the same logic runs over a blocking backend (`sync_round`) and over an asynchronous client.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

// Why a round failed.
enum class SyncErrorKind {
    Offline,           // no answer from the backend
    NotAuthenticated,  // no session, or the backend rejected the token
    TooManyConflicts,  // the fifth push of the round was answered "conflict"
    SeqMismatch,       // pulled rows not numbered right after the head, or a push confirmed an unexpected head
    LocalStore,        // a row clashes with the local log, or vault.json could not be written
    Other              // any other backend failure or a malformed reply; `text` says which
};

// A failed round: the kind, and for Other the text of the failure.
struct SyncError {
    SyncErrorKind kind = SyncErrorKind::Other;
    std::string text;

    friend bool operator==(const SyncError&, const SyncError&) = default;
};

// A row as the server returns it.
struct PulledRow {
    Uuid event_id;
    Uuid client_id;
    std::int64_t seq = 0;
    std::vector<std::uint8_t> blob;
};

// The server's answer to a push: accepted (the new head) or a conflict (someone pushed first).
struct PushReply {
    bool conflict = false;
    std::int64_t head = 0;
};

// Rows per pull page, rows per push chunk, and push attempts per round.
inline constexpr std::int64_t kSyncPageSize = 500;
inline constexpr std::size_t kSyncChunkSize = 500;
inline constexpr int kSyncMaxAttempts = 5;

// The next request of a round: pull the page after `after_seq` ...
struct SyncPull {
    std::int64_t after_seq = 0;
    std::int64_t max_count = kSyncPageSize;
};

// ... or push a chunk of pending rows on top of `expected_head` (the rows live in the round) ...
struct SyncPush {
    std::int64_t expected_head = 0;
    std::span<const PendingRow> events;
};

// ... or the round is over: whether the pull brought rows the local log did not have, or the failure.
using SyncOutcome = Result<bool, SyncError>;
using SyncStep = std::variant<SyncPull, SyncPush, SyncOutcome>;

// One round over a store: call start(), send what each step asks for and hand the reply to on_pulled or
// on_pushed, until a step is a SyncOutcome. The store's mutex is taken only inside these calls, never across
// a request. Not copyable: SyncPush refers to rows kept in the round.
class SyncRound {
public:
    explicit SyncRound(VaultStore& store) : store_(store) {}
    SyncRound(const SyncRound&) = delete;
    SyncRound& operator=(const SyncRound&) = delete;

    // The first step: the first pull.
    [[nodiscard]] SyncStep start();
    // Takes the reply to the last SyncPull (rows in reply order, or the failure of the request).
    [[nodiscard]] SyncStep on_pulled(Result<std::vector<PulledRow>, SyncError> page);
    // Takes the reply to the last SyncPush.
    [[nodiscard]] SyncStep on_pushed(Result<PushReply, SyncError> reply);

private:
    SyncStep begin_attempt();
    SyncStep next_pull();
    SyncStep end_pull_phase();
    SyncStep next_push();

    VaultStore& store_;
    int attempts_ = 0;
    bool changed_ = false;
    bool new_rows_ = false;
    std::int64_t after_seq_ = 0;
    std::vector<PendingRow> pending_;
    std::size_t chunk_begin_ = 0;
    std::size_t chunk_size_ = 0;
    std::int64_t expected_head_ = 0;
};

// The two requests of a round, answered by a blocking backend (tests, tools).
class SyncBackend {
public:
    virtual ~SyncBackend() = default;
    // The rows after `after_seq`, at most `max_count`, in the server's order.
    [[nodiscard]] virtual Result<std::vector<PulledRow>, SyncError> pull_events(std::int64_t after_seq,
                                                                              std::int64_t max_count) = 0;
    // Pushes the rows on top of `expected_head`.
    [[nodiscard]] virtual Result<PushReply, SyncError> push_events(std::int64_t expected_head,
                                                                   std::span<const PendingRow> events) = 0;
};

// Runs a whole round against a blocking backend; see SyncRound for the result.
[[nodiscard]] SyncOutcome sync_round(SyncBackend& backend, VaultStore& store);

}  // namespace brenlow
