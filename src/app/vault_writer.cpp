/*
 * Stores the window's vault edits one at a time on a worker thread and hands their results back.
 * submit gives each edit a ticket under the mutex. Edits with nothing to write are done at once;
 * the others are queued, and the first one starts the thread. run takes each queued edit and
 * stores it outside the lock, then moves the result to `done` and calls the wake. take_done
 * collects the results, and idle checks the queue, the edit in progress and the uncollected
 * results under the same mutex. The destructor sets `ending` and joins, but run drains the queue
 * before it returns.
 */
#include "app/vault_writer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/vault.hpp"

namespace brenlow {

// The worker thread holds a reference to this object, which stays valid until the destructor has
// joined the thread.
struct VaultWriter::Shared {
    WakeUi wake;
    mutable std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::pair<std::uint64_t, VaultWrite>> waiting;
    std::vector<VaultWriteDone> done;
    std::uint64_t last_ticket = 0;
    // Covers the edit already taken off `waiting` but not yet in `done`, so idle() does not report
    // true in between.
    bool storing = false;
    bool ending = false;
    std::thread thread;
};

namespace {

VaultWriteDone store_write(std::uint64_t ticket, VaultWrite write) {
    // Starts as a Storage failure, so a caught exception leaves that result.
    Result<std::vector<SealedEvent>, EditError> stored = fail(EditError::Storage);
    try {
        stored = store_new_events(*write.store, write.key, write.user_id, std::move(write.events));
    } catch (const std::exception&) {
        // Out of memory for the copy or the file's text: nothing was stored.
    }
    // The key copy is wiped whether or not the store succeeded.
    write.key.wipe();
    return VaultWriteDone{ticket, std::move(write.store), std::move(stored)};
}

}  // namespace

VaultWriter::VaultWriter(WakeUi wake) : shared_(std::make_unique<Shared>()) { shared_->wake = std::move(wake); }

VaultWriter::~VaultWriter() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->ending = true;
    }
    shared_->queued.notify_all();
    // The thread is joinable only if some edit for a file was ever queued.
    if (shared_->thread.joinable()) shared_->thread.join();
}

std::uint64_t VaultWriter::submit(VaultWrite write) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t ticket = ++shared_->last_ticket;
    if (!write.store->path() || write.events.empty()) {
        // The lock is released during the store, so the worker thread and take_done are not
        // blocked by it.
        lock.unlock();
        VaultWriteDone done = store_write(ticket, std::move(write));
        lock.lock();
        shared_->done.push_back(std::move(done));
        return ticket;
    }
    shared_->waiting.emplace_back(ticket, std::move(write));
    if (!shared_->thread.joinable()) {
        shared_->thread = std::thread([&shared = *shared_] {
            pthread_setname_np(pthread_self(), "brenlow-writes");
            run(shared);
        });
    }
    lock.unlock();
    shared_->queued.notify_one();
    return ticket;
}

std::vector<VaultWriteDone> VaultWriter::take_done() {
    std::lock_guard lock(shared_->mutex);
    // The vector is left empty, so each result is returned exactly once.
    return std::exchange(shared_->done, {});
}

bool VaultWriter::idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting.empty() && !shared_->storing && shared_->done.empty();
}

void VaultWriter::run(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
        // The wait stops on `ending` only after the queue is empty, so edits queued before the
        // destructor are still stored.
        shared.queued.wait(lock, [&] { return shared.ending || !shared.waiting.empty(); });
        if (shared.waiting.empty()) return;  // ending, with every edit stored
        auto [ticket, write] = std::move(shared.waiting.front());
        shared.waiting.pop_front();
        shared.storing = true;
        lock.unlock();
        VaultWriteDone done = store_write(ticket, std::move(write));
        lock.lock();
        shared.storing = false;
        shared.done.push_back(std::move(done));
        if (shared.wake) {
            // The wake is called without the lock, so it may call take_done or idle without
            // deadlocking on the mutex.
            lock.unlock();
            shared.wake();
            lock.lock();
        }
    }
}

}  // namespace brenlow
