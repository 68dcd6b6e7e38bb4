#pragma once
// The local copy of the vault: the sealed event log with the server's sequence numbers, the owner, this
// computer's client id and the wrapped vault keys, kept in vault.json. The file is the authority: a change
// is written first and takes effect in memory only once the write succeeded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "core/vault_keys.hpp"

namespace brenlow {

// One stored event of the log.
struct Row {
    Uuid event_id;                    // the event's id
    Uuid client_id;                   // the computer that made the event
    std::vector<std::uint8_t> blob;   // the compact JSON text of the event's sealed blob
    std::optional<std::int64_t> seq;  // the server's sequence number; absent until pushed
    std::int64_t local_order = 0;     // order in which the row joined this computer's log

    friend bool operator==(const Row&, const Row&) = default;
};

// The content of vault.json.
struct Data {
    std::optional<Uuid> owner_user_id;        // the account this copy belongs to; absent until claimed
    std::optional<Uuid> client_id;            // this computer's id; absent until the first local event
    std::int64_t head_seq = 0;                // highest server sequence number merged into events
    std::map<std::string, std::string> meta;  // named texts ("wrapped_vault_keys"), in byte order of names
    std::vector<Row> events;                  // the log, in the order rows were added

    friend bool operator==(const Data&, const Data&) = default;
};

// The name in `meta` of the wrapped vault keys' JSON text.
inline constexpr std::string_view kWrappedVaultKeysMeta = "wrapped_vault_keys";

// Why vault.json could not be loaded. The file is never repaired or rewritten by a load.
enum class VaultFileError {
    Read,       // the file exists but could not be read
    Malformed,  // not a vault file: bad JSON, a member of the wrong type, a repeated member, trailing text
};

// The largest vault.json read, far beyond any real vault (a full log of tens of thousands of entries is a
// few tens of MiB). A change that would write a larger one is refused: the file could not be read back.
inline constexpr std::uint64_t kMaxVaultFileBytes = std::uint64_t{256} * 1024 * 1024;

// Reads vault.json. A missing file gives an empty Data (the first change creates it); any other read
// failure is Read (also a link, a named pipe or anything else that is not a regular file, and a file
// larger than kMaxVaultFileBytes), any fault of the content Malformed (nothing of such a file is used).
[[nodiscard]] Result<Data, VaultFileError> load_vault_file(const std::filesystem::path& path);

// Reads the text of a vault file (the rules of load_vault_file without the file). `diagnostic`, when
// given, receives a short English description of the first fault found.
[[nodiscard]] Result<Data, VaultFileError> parse_vault_file(std::string_view text, std::string* diagnostic = nullptr);

// The vault.json text of a Data: compact JSON, members in declaration order, UUIDs lower-case and
// hyphenated, blobs in padded standard base64, seq null while absent. Cannot fail.
[[nodiscard]] std::string serialize_vault_file(const Data& data);

// Copies of the parts of a row that are pushed to the server.
struct PendingRow {
    std::vector<std::uint8_t> blob;
    Uuid event_id;
    Uuid client_id;

    friend bool operator==(const PendingRow&, const PendingRow&) = default;
};

// The rows without seq, sorted by local_order ascending (stable: equal numbers keep their stored order),
// as copies of blob, event_id and client_id. Pure.
[[nodiscard]] std::vector<PendingRow> pending_rows_in_order(std::span<const Row> rows);

// The order of a replay: the rows with seq by seq ascending, then the rows without seq as
// pending_rows_in_order gives them (both sorts stable). Points into `rows`. Pure.
[[nodiscard]] std::vector<const Row*> rows_in_replay_order(std::span<const Row> rows);

// A mutex-guarded Data with the path of its file, shared by reference counting. A store without a path lives
// in memory only: its changes are installed without writing anything. Changes take a second mutex for their
// whole length (one change at a time, its write included), and the Data's own mutex only to take the
// current Data and to install the new one, so readers never wait for a file to be written. Lock order: the
// shared state's mutex, then a store's change mutex, then its Data mutex, never the other way round.
class VaultStore {
public:
    // An empty store in memory only.
    VaultStore() : data_(std::make_shared<const Data>()), writer_(&system_file_writer()) {}
    // A store over `data` in memory only.
    explicit VaultStore(Data data) : data_(std::make_shared<const Data>(std::move(data))), writer_(&system_file_writer()) {}
    // A store over `data`, written to `path` on every change (none: memory only) through `writer` (tests pass
    // one that fails; it must outlive the store). A change whose file would be longer than `max_file_bytes`
    // is refused (tests pass a small limit).
    VaultStore(Data data, std::optional<std::filesystem::path> path, FileWriter& writer = system_file_writer(),
               std::uint64_t max_file_bytes = kMaxVaultFileBytes)
        : data_(std::make_shared<const Data>(std::move(data))), writer_(&writer), max_file_bytes_(max_file_bytes) {
        if (path) path_.emplace(std::move(*path));
    }
    VaultStore(const VaultStore&) = delete;
    VaultStore& operator=(const VaultStore&) = delete;

    // Loads the file at `path` (missing: empty) into a new shared store written back to the same path.
    [[nodiscard]] static Result<std::shared_ptr<VaultStore>, VaultFileError> open(
        const std::filesystem::path& path, FileWriter& writer = system_file_writer());

    // The file behind the store, if any.
    [[nodiscard]] const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

    // Runs `reader` on the Data with the store's mutex held and returns what it returns.
    template <class Reader>
    auto read(Reader&& reader) const {
        std::lock_guard lock(mutex_);
        return std::forward<Reader>(reader)(*data_);
    }

    // A copy of the whole Data, taken under the mutex.
    [[nodiscard]] Data snapshot() const {
        std::lock_guard lock(mutex_);
        return *data_;
    }

    // The current Data itself, shared: a change installs a new one and never alters it, so it stays as it was
    // taken after the mutex is released, without copying every row.
    [[nodiscard]] std::shared_ptr<const Data> shared_snapshot() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

    // The number of rows not yet pushed (no seq), counted under the mutex.
    [[nodiscard]] std::size_t pending_count() const;

    // The store was wiped (wipe_store): it refuses every change. Any thread.
    [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    friend Result<bool, std::error_code> update_store_if(VaultStore&, const std::function<bool(Data&)>&);
    friend Result<void, std::error_code> wipe_store(VaultStore&);

    mutable std::mutex mutex_;   // guards data_
    std::mutex change_mutex_;    // held by a change from its copy to its install
    std::shared_ptr<const Data> data_;  // never null; replaced whole by each change
    std::optional<std::filesystem::path> path_;
    FileWriter* writer_;
    std::uint64_t max_file_bytes_ = kMaxVaultFileBytes;
    std::atomic<bool> closed_ = false;  // set under the change mutex, once
};

// Changes a store, one change at a time: runs `change` on a copy of the Data; when it returns true, writes the
// copy with atomic_write (a store without a path writes nothing) and installs it only if the write
// succeeded. Result: true when the copy was installed, false when `change` abandoned it (nothing written),
// file_too_large when the copy's file would be longer than the store's limit (nothing written),
// operation_canceled when the store was wiped (nothing written, `change` not run), or the
// operating-system error of the failed write (memory and file then keep their previous state). Readers go
// on reading the previous Data while the file is written.
[[nodiscard]] Result<bool, std::error_code> update_store_if(VaultStore& store, const std::function<bool(Data&)>& change);

// update_store_if for a change that always goes ahead: success, or the write's error with nothing changed.
[[nodiscard]] Result<void, std::error_code> update_store(VaultStore& store, const std::function<void(Data&)>& change);

// Empties the store, deletes its file and closes the store for good, after the change being written (if any)
// ended: every later change is refused, so a change handed to another thread before the wipe can never
// bring the file back. A failed write of the empty file leaves the Data, the file and the store as they were
// and returns the write's error.
[[nodiscard]] Result<void, std::error_code> wipe_store(VaultStore& store);

// Stores the wrapped keys' compact JSON text in meta "wrapped_vault_keys" (through update_store). A failed
// write is dropped: the store keeps its previous keys in memory and on disk.
void store_wrapped_keys(VaultStore& store, const WrappedVaultKeys& keys);

// The wrapped keys kept in meta, or none when absent or when their text does not read.
[[nodiscard]] std::optional<WrappedVaultKeys> load_wrapped_keys(const VaultStore& store);

}  // namespace brenlow
