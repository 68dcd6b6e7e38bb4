#include "core/sync.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace brenlow {

namespace {

SyncError store_error() {
    return SyncError{SyncErrorKind::LocalStore, {}};
}

// Where rows sit in a log, by event id and by seq; built once per merge of a page or chunk.
struct LogIndex {
    std::unordered_map<Uuid, std::size_t> by_event;
    std::unordered_map<std::int64_t, std::size_t> by_seq;

    explicit LogIndex(const std::vector<Row>& rows) {
        by_event.reserve(rows.size());
        by_seq.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            by_event.emplace(rows[i].event_id, i);
            if (rows[i].seq) by_seq.emplace(*rows[i].seq, i);
        }
    }
};

// Merges one checked page into a copy of the store's data. False on a clash with the local log.
bool merge_page(Data& data, const std::vector<PulledRow>& page) {
    LogIndex index(data.events);
    std::int64_t largest_order = 0;
    for (const Row& row : data.events) largest_order = std::max(largest_order, row.local_order);

    for (const PulledRow& pulled : page) {
        const auto local = index.by_event.find(pulled.event_id);
        if (local != index.by_event.end()) {
            Row& row = data.events[local->second];
            if (row.seq) {
                if (*row.seq != pulled.seq) return false;
                continue;  // already merged: the head is not moved by it
            }
            // Our own pending row came back numbered (a push whose confirmation was lost).
            if (index.by_seq.contains(pulled.seq)) return false;
            row.seq = pulled.seq;
            index.by_seq.emplace(pulled.seq, local->second);
        } else {
            if (index.by_seq.contains(pulled.seq)) return false;
            // A log whose numbers already reach the top of the range cannot take another row.
            if (largest_order == std::numeric_limits<std::int64_t>::max()) return false;
            data.events.push_back(Row{pulled.event_id, pulled.client_id, pulled.blob, pulled.seq, ++largest_order});
            index.by_event.emplace(pulled.event_id, data.events.size() - 1);
            index.by_seq.emplace(pulled.seq, data.events.size() - 1);
        }
        data.head_seq = std::max(data.head_seq, pulled.seq);
    }
    return true;
}

// Gives the rows of an accepted chunk their seq in a copy of the store's data. False on a clash.
bool confirm_chunk(Data& data, std::span<const PendingRow> chunk, std::int64_t expected_head) {
    LogIndex index(data.events);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const std::int64_t seq = expected_head + static_cast<std::int64_t>(i) + 1;
        const auto local = index.by_event.find(chunk[i].event_id);
        if (local == index.by_event.end() || data.events[local->second].seq || index.by_seq.contains(seq)) {
            return false;
        }
        data.events[local->second].seq = seq;
        index.by_seq.emplace(seq, local->second);
    }
    data.head_seq = std::max(data.head_seq, expected_head + static_cast<std::int64_t>(chunk.size()));
    return true;
}

// Runs a change of the store that may find a clash: LocalStore on the clash or on a failed write; the store
// is then as it was.
Result<void, SyncError> change_store(VaultStore& store, const std::function<bool(Data&)>& change) {
    bool clash = false;
    auto written = update_store_if(store, [&](Data& data) {
        clash = !change(data);
        return !clash;
    });
    if (!written || clash) return fail(store_error());
    return {};
}

}  // namespace

SyncStep SyncRound::start() {
    return begin_attempt();
}

SyncStep SyncRound::begin_attempt() {
    if (attempts_ >= kSyncMaxAttempts) return SyncOutcome(fail(SyncError{SyncErrorKind::TooManyConflicts, {}}));
    ++attempts_;
    new_rows_ = false;
    return next_pull();
}

SyncStep SyncRound::next_pull() {
    after_seq_ = store_.read([](const Data& data) { return data.head_seq; });
    return SyncPull{after_seq_, kSyncPageSize};
}

SyncStep SyncRound::on_pulled(Result<std::vector<PulledRow>, SyncError> page) {
    if (!page) return SyncOutcome(fail(std::move(page.error())));
    if (page->empty()) return end_pull_phase();

    for (std::size_t i = 0; i < page->size(); ++i) {
        // Compared by subtraction from the row's seq so that no sum can overflow.
        const std::int64_t seq = (*page)[i].seq;
        if (seq <= after_seq_ || static_cast<std::uint64_t>(seq) - static_cast<std::uint64_t>(after_seq_) != i + 1) {
            return SyncOutcome(fail(SyncError{SyncErrorKind::SeqMismatch, {}}));
        }
    }

    bool brought_new = false;
    auto merged = change_store(store_, [&](Data& data) {
        LogIndex index(data.events);
        brought_new = std::any_of(page->begin(), page->end(),
                                  [&](const PulledRow& row) { return !index.by_event.contains(row.event_id); });
        return merge_page(data, *page);
    });
    if (!merged) return SyncOutcome(fail(std::move(merged.error())));
    new_rows_ = new_rows_ || brought_new;

    if (static_cast<std::int64_t>(page->size()) >= kSyncPageSize) return next_pull();
    return end_pull_phase();
}

SyncStep SyncRound::end_pull_phase() {
    changed_ = changed_ || new_rows_;
    pending_ = store_.read([](const Data& data) { return pending_rows_in_order(data.events); });
    chunk_begin_ = 0;
    chunk_size_ = 0;
    if (pending_.empty()) return SyncOutcome(changed_);
    return next_push();
}

SyncStep SyncRound::next_push() {
    chunk_begin_ += chunk_size_;
    if (chunk_begin_ >= pending_.size()) return SyncOutcome(changed_);
    chunk_size_ = std::min(kSyncChunkSize, pending_.size() - chunk_begin_);
    expected_head_ = store_.read([](const Data& data) { return data.head_seq; });
    return SyncPush{expected_head_, std::span<const PendingRow>(pending_).subspan(chunk_begin_, chunk_size_)};
}

SyncStep SyncRound::on_pushed(Result<PushReply, SyncError> reply) {
    if (!reply) return SyncOutcome(fail(std::move(reply.error())));
    // Someone else pushed first: the unsent chunks stay pending for the next attempt, which pulls first.
    if (reply->conflict) return begin_attempt();

    const auto size = static_cast<std::int64_t>(chunk_size_);
    if (expected_head_ > INT64_MAX - size || reply->head != expected_head_ + size) {
        return SyncOutcome(fail(SyncError{SyncErrorKind::SeqMismatch, {}}));
    }
    const auto chunk = std::span<const PendingRow>(pending_).subspan(chunk_begin_, chunk_size_);
    auto confirmed = change_store(store_, [&](Data& data) { return confirm_chunk(data, chunk, expected_head_); });
    if (!confirmed) return SyncOutcome(fail(std::move(confirmed.error())));
    return next_push();
}

SyncOutcome sync_round(SyncBackend& backend, VaultStore& store) {
    SyncRound round(store);
    SyncStep step = round.start();
    for (;;) {
        if (const auto* pull = std::get_if<SyncPull>(&step)) {
            step = round.on_pulled(backend.pull_events(pull->after_seq, pull->max_count));
        } else if (const auto* push = std::get_if<SyncPush>(&step)) {
            step = round.on_pushed(backend.push_events(push->expected_head, push->events));
        } else {
            return std::get<SyncOutcome>(std::move(step));
        }
    }
}

}  // namespace brenlow
