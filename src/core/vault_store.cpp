/*
 * Converts vault.json text to a Data and back, orders the stored rows for replay and for pushing,
 * and carries out the store's change protocol. Reading goes through RecordReader with fixed member
 * lists; read_row checks each row, and any fault rejects the whole file. Writing builds compact
 * JSON by hand and puts all rows into one buffer sized in advance. A change copies the current
 * Data under change_mutex_, writes the copy's file, and only then swaps the shared pointer under
 * mutex_, so readers keep the old Data until the swap.
 */
#include "core/vault_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace brenlow {
namespace {

// Positions in the name list passed to RecordReader::open in read_data; they must follow that
// list's order.
constexpr std::size_t kTopOwner = 0, kTopClient = 1, kTopHead = 2, kTopMeta = 3, kTopEvents = 4;
// Positions in the name list passed to RecordReader::open in read_row; they must follow that
// list's order.
constexpr std::size_t kRowEvent = 0, kRowClient = 1, kRowBlob = 2, kRowSeq = 3, kRowOrder = 4;

// Carries the first fault found while reading, for the diagnostic.
struct Fault {
    std::string message;
};

// Fails with a message naming `what` when the value is not a string or does not parse as a UUID.
Result<Uuid, Fault> read_uuid(const JsonValue& value, std::string_view what) {
    if (!value.is_string()) return fail(Fault{std::string(what) + " is not a string"});
    auto id = parse_uuid(value.get_ref<const std::string&>());
    if (!id) return fail(Fault{std::string(what) + " is not a UUID"});
    return *id;
}

// An absent member and a JSON null both read as an empty optional, so a missing owner and a null
// owner load the same way.
Result<std::optional<Uuid>, Fault> read_optional_uuid(const JsonValue* value, std::string_view what) {
    if (value == nullptr || value->is_null()) return std::optional<Uuid>();
    auto id = read_uuid(*value, what);
    if (!id) return fail(id.error());
    return std::optional<Uuid>(*id);
}

// Moves a JsonError's message into a Fault and passes a success value through unchanged.
template <class T>
Result<T, Fault> lift(Result<T, JsonError> r) {
    if (!r) return fail(Fault{std::move(r.error().message)});
    return std::move(*r);
}

// Both UUIDs must be present and well-formed; any failing field ends the row with a Fault that
// names it.
Result<Row, Fault> read_row(const JsonValue& value) {
    // Object: the four required members plus an optional seq. Array: all five values.
    auto opened = RecordReader::open(value, {"event_id", "client_id", "blob", "seq", "local_order"});
    if (!opened) return fail(Fault{"row: " + opened.error().message});
    const RecordReader& r = *opened;
    Row row;
    const JsonValue* event_id = r.find(kRowEvent);
    const JsonValue* client_id = r.find(kRowClient);
    if (event_id == nullptr) return fail(Fault{"row: event_id is missing"});
    if (client_id == nullptr) return fail(Fault{"row: client_id is missing"});
    auto e = read_uuid(*event_id, "row event_id");
    if (!e) return fail(e.error());
    row.event_id = *e;
    auto c = read_uuid(*client_id, "row client_id");
    if (!c) return fail(c.error());
    row.client_id = *c;
    auto blob = lift(r.base64(kRowBlob));
    if (!blob) return fail(blob.error());
    row.blob = std::move(*blob);
    // An absent seq and a null seq both leave the row unpushed, which matches the null that
    // append_rows writes for it.
    if (!r.is_absent_or_null(kRowSeq)) {
        auto seq = lift(r.integer(kRowSeq));
        if (!seq) return fail(seq.error());
        row.seq = *seq;
    }
    auto order = lift(r.integer(kRowOrder));
    if (!order) return fail(order.error());
    row.local_order = *order;
    return row;
}

// Each part of the file is optional: a missing head_seq keeps 0, and a missing meta or events
// leaves them empty.
Result<Data, Fault> read_data(std::string_view text) {
    // Members the file does not name are skipped whatever they hold, so duplicates among them are no fault;
    // the record reader refuses a repeated named member itself.
    auto parsed = parse_json(text, DuplicateMembers::Keep);
    if (!parsed) return fail(Fault{parsed.error().message});
    auto opened = RecordReader::open(*parsed, {"owner_user_id", "client_id", "head_seq", "meta", "events"}, 0);
    if (!opened) return fail(Fault{opened.error().message});
    const RecordReader& r = *opened;

    Data data;
    auto owner = read_optional_uuid(r.find(kTopOwner), "owner_user_id");
    if (!owner) return fail(owner.error());
    data.owner_user_id = *owner;
    auto client = read_optional_uuid(r.find(kTopClient), "client_id");
    if (!client) return fail(client.error());
    data.client_id = *client;

    if (r.find(kTopHead) != nullptr) {
        auto head = lift(r.integer(kTopHead));
        if (!head) return fail(head.error());
        data.head_seq = *head;
    }
    if (const JsonValue* meta = r.find(kTopMeta)) {
        if (!meta->is_object()) return fail(Fault{"meta is not an object"});
        // Document order, so a repeated name keeps its later value.
        for (const auto& [name, value] : meta->items()) {
            if (!value.is_string()) return fail(Fault{"meta \"" + excerpt(name) + "\" is not a string"});
            data.meta[name] = value.get_ref<const std::string&>();
        }
    }
    // The first bad row fails the whole file, so no part of a malformed log is ever returned.
    if (const JsonValue* events = r.find(kTopEvents)) {
        if (!events->is_array()) return fail(Fault{"events is not an array"});
        data.events.reserve(events->size());
        for (const JsonValue& element : *events) {
            auto row = read_row(element);
            if (!row) return fail(row.error());
            data.events.push_back(std::move(*row));
        }
    }
    return data;
}

void append_uuid(std::string& out, const Uuid& id) {
    out += '"';
    out += format_uuid(id);
    out += '"';
}

void append_optional_uuid(std::string& out, const std::optional<Uuid>& id) {
    if (id) {
        append_uuid(out, *id);
    } else {
        out += "null";
    }
}

// Writes the text as a quoted JSON string, escaped by write_json.
void append_json_string(std::string& out, const std::string& text) {
    auto written = write_json(JsonValue(text));
    if (written) {
        out += *written;
        return;
    }
    // Only ill-formed UTF-8 fails, which no text read from a file or written by this program holds.
    out += JsonValue(text).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// The rows are nearly all of a large vault's text: they are written straight into room made once for all of
// them, the blobs with a table (they are sealed, so the constant-time care of the general encoder buys
// nothing here).
constexpr std::string_view kRowOpen = "{\"event_id\":\"";
constexpr std::string_view kBeforeClient = "\",\"client_id\":\"";
constexpr std::string_view kBeforeBlob = "\",\"blob\":\"";
constexpr std::string_view kBeforeSeq = "\",\"seq\":";
constexpr std::string_view kBeforeOrder = ",\"local_order\":";
// Twenty characters hold any int64, including the sign of the minimum, so the to_chars call in
// put_integer always has room.
constexpr std::size_t kLongestInteger = 20;  // "-9223372036854775808"

// The caller must already have made room; this copies the text and returns the position just after
// it.
char* put(char* at, std::string_view text) noexcept {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* put_uuid(char* at, const Uuid& id) noexcept {
    format_uuid_to(id, std::span<char, kUuidTextLength>(at, kUuidTextLength));
    return at + kUuidTextLength;
}

// The range always fits any int64, so the returned pointer is the end of the digits.
char* put_integer(char* at, std::int64_t value) noexcept { return std::to_chars(at, at + kLongestInteger, value).ptr; }

// Padded standard base64. Example: the single byte 0x4D gives group 0x4D0000, with index 19 'T'
// and index 16 'Q', so the output is "TQ==". Every 3 input bytes, or fewer at the end, become 4
// characters.
char* put_base64(char* at, std::span<const std::uint8_t> bytes) noexcept {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, in += 3) {
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        at[0] = alphabet[group >> 18];
        at[1] = alphabet[(group >> 12) & 0x3F];
        at[2] = alphabet[(group >> 6) & 0x3F];
        at[3] = alphabet[group & 0x3F];
        at += 4;
    }
    if (left != 0) {
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
        at[0] = alphabet[group >> 18];
        at[1] = alphabet[(group >> 12) & 0x3F];
        at[2] = left == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        at[3] = '=';
        at += 4;
    }
    return at;
}

// The room is an upper bound. Each row counts the fixed text, two UUIDs, two integers at full
// width, a '}' and a ','. The blob adds (n+2)/3*4 characters, so a 5-byte blob adds 8.
void append_rows(std::string& out, std::span<const Row> rows) {
    constexpr std::size_t fixed = kRowOpen.size() + kBeforeClient.size() + kBeforeBlob.size() + kBeforeSeq.size() +
                                  kBeforeOrder.size() + 2 * kUuidTextLength + 2 * kLongestInteger + 2;  // '}' and ','
    std::size_t room = 0;
    for (const Row& row : rows) room += fixed + (row.blob.size() + 2) / 3 * 4;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + room, [&](char* text, std::size_t) {
        char* at = text + start;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            if (i != 0) *at++ = ',';
            at = put(at, kRowOpen);
            at = put_uuid(at, row.event_id);
            at = put(at, kBeforeClient);
            at = put_uuid(at, row.client_id);
            at = put(at, kBeforeBlob);
            at = put_base64(at, row.blob);
            at = put(at, kBeforeSeq);
            // The 4 characters of "null" fit within the 20 counted for seq.
            at = row.seq ? put_integer(at, *row.seq) : put(at, "null");
            at = put(at, kBeforeOrder);
            at = put_integer(at, row.local_order);
            *at++ = '}';
        }
        // The returned length becomes the string's size, dropping the unused part of the estimate,
        // such as the first row's comma that was never written.
        return static_cast<std::size_t>(at - text);
    });
}

}  // namespace

// The diagnostic is written only when parsing fails.
Result<Data, VaultFileError> parse_vault_file(std::string_view text, std::string* diagnostic) {
    auto data = read_data(text);
    if (!data) {
        if (diagnostic != nullptr) *diagnostic = std::move(data.error().message);
        return fail(VaultFileError::Malformed);
    }
    return std::move(*data);
}

Result<Data, VaultFileError> load_vault_file(const std::filesystem::path& path) {
    auto text = read_file(path, kMaxVaultFileBytes);
    if (!text) {
        // A missing file is a fresh vault, not an error; the first change creates the file.
        if (text.error() == std::errc::no_such_file_or_directory) return Data{};
        return fail(VaultFileError::Read);
    }
    return parse_vault_file(*text);
}

// Members appear in the order read_data expects, so the output of this function parses back to an
// equal Data.
std::string serialize_vault_file(const Data& data) {
    std::string out = "{\"owner_user_id\":";
    append_optional_uuid(out, data.owner_user_id);
    out += ",\"client_id\":";
    append_optional_uuid(out, data.client_id);
    out += ",\"head_seq\":";
    out += std::to_string(data.head_seq);
    out += ",\"meta\":{";
    bool first = true;
    for (const auto& [name, value] : data.meta) {  // std::map: ascending byte order of the names
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
    }
    out += "},\"events\":[";
    append_rows(out, data.events);
    out += "]}";
    return out;
}

namespace {

// Appends the rows without seq in ascending local_order (stable).
void append_pending_in_order(std::span<const Row> rows, std::vector<const Row*>& out) {
    // Pending rows go after whatever `out` already holds, and only that tail is sorted, so a
    // seq-sorted head placed there by rows_in_replay_order stays in place.
    const auto first = out.size();
    for (const auto& row : rows) {
        if (!row.seq) out.push_back(&row);
    }
    const auto by_local_order = [](const Row* a, const Row* b) { return a->local_order < b->local_order; };
    // Rows are normally stored in this order already; a sorted list needs no sorting.
    const auto pending = out.begin() + static_cast<std::ptrdiff_t>(first);
    if (!std::is_sorted(pending, out.end(), by_local_order)) std::stable_sort(pending, out.end(), by_local_order);
}

}  // namespace

// The pointers are used only inside this call; the copies returned do not depend on `rows` living
// on.
std::vector<PendingRow> pending_rows_in_order(std::span<const Row> rows) {
    std::vector<const Row*> pending;
    append_pending_in_order(rows, pending);
    std::vector<PendingRow> out;
    out.reserve(pending.size());
    for (const Row* row : pending) out.push_back(PendingRow{row->blob, row->event_id, row->client_id});
    return out;
}

// Example: rows with seq 5, pending with order 2, seq 3, and pending with order 1 come out as seq
// 3, seq 5, order 1, order 2. The pointers stay valid only while `rows` is alive and unchanged.
std::vector<const Row*> rows_in_replay_order(std::span<const Row> rows) {
    std::vector<const Row*> order;
    order.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.seq) order.push_back(&row);
    }
    const auto by_seq = [](const Row* a, const Row* b) { return *a->seq < *b->seq; };
    if (!std::is_sorted(order.begin(), order.end(), by_seq)) std::stable_sort(order.begin(), order.end(), by_seq);
    append_pending_in_order(rows, order);
    return order;
}

// A missing file opens an empty store that is still bound to `path`.
Result<std::shared_ptr<VaultStore>, VaultFileError> VaultStore::open(const std::filesystem::path& path,
                                                                     FileWriter& writer) {
    auto data = load_vault_file(path);
    if (!data) return fail(data.error());
    return std::make_shared<VaultStore>(std::move(*data), path, writer);
}

// Uses the same test as the ordering functions, no seq, so the count equals the size of
// pending_rows_in_order.
std::size_t VaultStore::pending_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(data_->events.begin(), data_->events.end(), [](const Row& row) { return !row.seq; }));
}

Result<bool, std::error_code> update_store_if(VaultStore& store, const std::function<bool(Data&)>& change) {
    std::lock_guard one_change(store.change_mutex_);
    // wipe_store sets closed while holding this same change mutex, so a change either finished
    // before the wipe or is refused here.
    if (store.closed()) return fail(std::make_error_code(std::errc::operation_canceled));
    // Only changes replace the Data, and this one holds the change mutex: the Data taken here stays current.
    Data copy = *store.shared_snapshot();
    if (!change(copy)) return false;
    // A store in memory only skips both the size check and the write.
    if (store.path_) {
        const std::string text = serialize_vault_file(copy);
        // A file that the next start could not read would lose the whole vault there.
        if (text.size() > store.max_file_bytes_) return fail(std::make_error_code(std::errc::file_too_large));
        auto written = atomic_write(*store.path_, std::string_view(text), *store.writer_);
        if (!written) return fail(written.error());
    }
    // Before the swap, `previous` holds the new Data; after it, `previous` holds the old one.
    std::shared_ptr<const Data> previous = std::make_shared<const Data>(std::move(copy));
    {
        std::lock_guard lock(store.mutex_);
        store.data_.swap(previous);
    }
    return true;  // the previous Data is freed here, with no mutex held, unless a reader still holds it
}

Result<void, std::error_code> update_store(VaultStore& store, const std::function<void(Data&)>& change) {
    // Wraps the change so that it always asks for the copy to be installed.
    auto done = update_store_if(store, [&](Data& data) {
        change(data);
        return true;
    });
    if (!done) return fail(done.error());
    return {};
}

// Runs in four steps: write an empty file, install an empty Data, set closed, then remove the
// file. A failed write returns before any of the later steps, so the store stays open and
// unchanged.
Result<void, std::error_code> wipe_store(VaultStore& store) {
    std::lock_guard one_change(store.change_mutex_);
    if (store.path_) {
        // Emptied first: should the removal fail, what is left holds nothing of the account.
        auto written = atomic_write(*store.path_, std::string_view(serialize_vault_file(Data{})), *store.writer_);
        if (!written) return fail(written.error());
    }
    std::shared_ptr<const Data> previous = std::make_shared<const Data>();
    {
        std::lock_guard lock(store.mutex_);
        store.data_.swap(previous);
    }
    // Set while the change mutex is still held, so no waiting change can run against the emptied
    // store.
    store.closed_.store(true, std::memory_order_release);
    if (store.path_) {
        std::error_code ignored;
        // A failed removal is ignored: the file left behind already holds only an empty Data.
        std::filesystem::remove(*store.path_, ignored);
    }
    return {};
}

// When the keys do not convert to text, nothing is stored.
void store_wrapped_keys(VaultStore& store, const WrappedVaultKeys& keys) {
    auto text = wrapped_vault_keys_to_json(keys);
    if (!text) return;
    // A failed write keeps the previous keys; the caller goes on with the keys it holds.
    (void)update_store(store, [&](Data& data) { data.meta[std::string(kWrappedVaultKeysMeta)] = *text; });
}

std::optional<WrappedVaultKeys> load_wrapped_keys(const VaultStore& store) {
    // Only the string is copied under the store's mutex; the parsing happens after the lock is
    // released.
    auto text = store.read([](const Data& data) -> std::optional<std::string> {
        auto found = data.meta.find(std::string(kWrappedVaultKeysMeta));
        if (found == data.meta.end()) return std::nullopt;
        return found->second;
    });
    // A missing meta entry and text that fails to parse both give no keys.
    if (!text) return std::nullopt;
    auto keys = parse_wrapped_vault_keys_text(*text);
    if (!keys) return std::nullopt;
    return std::move(*keys);
}

}  // namespace brenlow
