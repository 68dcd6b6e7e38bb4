/*
 * Tests the vault file format and the store that keeps it. serialize_vault_file writes a Data
 * value in one fixed spelling, and parse_vault_file reads many accepted spellings back to it while
 * rejecting malformed text whole as VaultFileError::Malformed. The VaultStore tests open a path,
 * or run in memory, and apply edits through update_store and update_store_if. They check that
 * memory and file change together or not at all, under injected write faults, a size limit, held
 * writes and wipes. The wrapped-key tests store and read a key record that is kept as a meta
 * string through the same store.
 */
#include "core/vault_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/faulty_writer.hpp"
#include "core/held_writer.hpp"
#include "core/json.hpp"
#include "core/seal.hpp"
#include "core/temp_dir.hpp"
#include "core/vault_fixtures.hpp"
#include "core/vault_keys.hpp"

namespace brenlow {
namespace {

using testing::ScratchDir;
using testing::bytes_of;
using testing::read_file;
using testing::uuid_text;
using testing::write_file;

// The written form of an empty Data: all five members are present in this order, with null ids,
// zero head_seq and empty meta and events.
constexpr std::string_view kEmptyFile = R"({"owner_user_id":null,"client_id":null,"head_seq":0,"meta":{},"events":[]})";

// A store with both ids set, one synced row (seq 3) and one pending row (no seq), and a meta value
// holding a tab so that string escaping is exercised; kSmallFile is its exact written form.
Data small_data() {
    Data data;
    data.owner_user_id = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e");
    data.client_id = uuid_text("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    data.head_seq = 3;
    // Inserted before "a" yet written after it in kSmallFile, because meta goes out in key order.
    data.meta["wrapped_vault_keys"] = R"({"k":1})";
    data.meta["a"] = "x\ty";
    data.events.push_back(Row{uuid_text("01890a5d-ac96-774b-bcce-b302099a8057"),
                              uuid_text("7c9e6679-7425-40de-944b-e07fc1f90ae7"), bytes_of("{}"), 3, 1});
    data.events.push_back(Row{uuid_text("01890a5d-ac97-7000-8000-000000000001"),
                              uuid_text("7c9e6679-7425-40de-944b-e07fc1f90ae7"), bytes_of("abc"), std::nullopt, 2});
    return data;
}

// The blob bytes appear as padded base64 text, the pending row's seq as null, and the meta values
// with their tab and quotes escaped.
constexpr std::string_view kSmallFile =
    R"({"owner_user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("head_seq":3,"meta":{"a":"x\ty","wrapped_vault_keys":"{\"k\":1}"},"events":[)"
    R"({"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("blob":"e30=","seq":3,"local_order":1},)"
    R"({"event_id":"01890a5d-ac97-7000-8000-000000000001","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("blob":"YWJj","seq":null,"local_order":2}]})";

TEST(VaultFile, EmptyStoreIsWrittenAsFiveEmptyMembers) { EXPECT_EQ(serialize_vault_file(Data{}), kEmptyFile); }

// Round trip: the written text must match byte for byte and must parse back to an equal Data.
TEST(VaultFile, SmallStoreIsWrittenByteForByteAndReadsBack) {
    EXPECT_EQ(serialize_vault_file(small_data()), kSmallFile);
    auto read = parse_vault_file(kSmallFile);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, small_data());
}

TEST(VaultFile, AcceptedSpellingsAreWrittenBackInTheOneForm) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view written;
    };
    // Missing members take their empty defaults, and the array form lists members by position with
    // trailing ones defaulted, so "[null,null,5]" sets only head_seq. Unknown members are dropped,
    // and UUIDs in upper case, without dashes, in braces or with a urn:uuid: prefix come back
    // lower case and dashed. A row in array form or without seq gets seq null, and meta goes out
    // sorted, a repeated meta name keeping its later value.
    const Case cases[] = {
        {"empty object", "{}", kEmptyFile},
        {"white space around", " \n{}\t\r\n", kEmptyFile},
        {"array with trailing values missing", "[null,null,5]",
         R"({"owner_user_id":null,"client_id":null,"head_seq":5,"meta":{},"events":[]})"},
        {"unknown members, even repeated, are dropped", R"({"x":1,"x":[2],"head_seq":1,"events":[{"local_order":4,"blob":"","zz":null,"client_id":"7C9E6679742540DE944BE07FC1F90AE7","event_id":"{01890A5D-AC96-774B-BCCE-B302099A8057}"}]})",
         R"({"owner_user_id":null,"client_id":null,"head_seq":1,"meta":{},"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"","seq":null,"local_order":4}]})"},
        {"row without seq and row with seq null", R"({"events":[["urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057","URN:UUID:7c9e6679-7425-40de-944b-e07fc1f90ae7","YQ==",null,1],{"event_id":"01890a5d-ac97-7000-8000-000000000001","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"YQ==","local_order":2}]})",
         R"({"owner_user_id":null,"client_id":null,"head_seq":0,"meta":{},"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"YQ==","seq":null,"local_order":1},{"event_id":"01890a5d-ac97-7000-8000-000000000001","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"YQ==","seq":null,"local_order":2}]})"},
        {"meta in key order, a repeated name keeps its later value", R"({"meta":{"z":"1","b":"2","z":"3"}})",
         R"({"owner_user_id":null,"client_id":null,"head_seq":0,"meta":{"b":"2","z":"3"},"events":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string diagnostic;
        // The diagnostic is only shown when a case fails to parse.
        auto read = parse_vault_file(c.text, &diagnostic);
        ASSERT_TRUE(read.has_value()) << diagnostic;
        EXPECT_EQ(serialize_vault_file(*read), c.written);
    }
}

TEST(VaultFile, RowsAreWrittenAsTheGeneralEncodersWriteThem) {
    // Blobs of every length over several groups (each padding), all byte values, and the integers at their
    // limits, in the order the rows are kept.
    Data data;
    std::vector<std::uint8_t> blob;
    // The nullopt slot gives a null seq; for local_order, which is not optional, value_or turns it
    // into INT64_MIN.
    const std::optional<std::int64_t> numbers[] = {std::nullopt, 0, -1, INT64_MIN, INT64_MAX, 1234567};
    // Lengths 0 to 69 cover every remainder modulo 3, so each kind of base64 padding appears many
    // times.
    for (std::size_t length = 0; length < 70; ++length) {
        blob.resize(length);
        // The product is truncated to 8 bits, so the values spread over the whole byte range.
        for (std::size_t i = 0; i < length; ++i) blob[i] = static_cast<std::uint8_t>(length * 37 + i * 101);
        // seq and order read the same list one position apart, so each limit is tried in both
        // fields.
        const auto seq = numbers[length % std::size(numbers)];
        const std::int64_t order = numbers[(length + 1) % std::size(numbers)].value_or(INT64_MIN);
        data.events.push_back(Row{new_uuid_v7(), new_uuid_v4(), blob, seq, order});
    }
    // The expected text is built with format_uuid, encode_base64 and std::to_string, so the store
    // must write exactly what those encoders produce.
    std::string expected = R"({"owner_user_id":null,"client_id":null,"head_seq":0,"meta":{},"events":[)";
    for (const Row& row : data.events) {
        // A comma precedes every row but the first.
        if (&row != &data.events.front()) expected += ',';
        expected += R"({"event_id":")" + format_uuid(row.event_id) + R"(","client_id":")" + format_uuid(row.client_id) +
                    R"(","blob":")" + encode_base64(row.blob) + R"(","seq":)" +
                    (row.seq ? std::to_string(*row.seq) : "null") + R"(,"local_order":)" +
                    std::to_string(row.local_order) + "}";
    }
    expected += "]}";
    const std::string written = serialize_vault_file(data);
    EXPECT_EQ(written, expected);
    // value() throws if the written text fails to parse, which fails the test.
    EXPECT_EQ(parse_vault_file(written).value(), data);
}

TEST(VaultFile, MalformedFilesAreRejectedWhole) {
    struct Case {
        const char* name;
        std::string_view text;
    };
    // These include a byte-order mark, a repeated known top-level member, and a head_seq that is
    // fractional, quoted, null or above INT64_MAX. Also included are base64 without padding or
    // with nonzero unused bits, rows missing a required member, and a row array one value short.
    const Case cases[] = {
        {"zero bytes", ""},
        {"null", "null"},
        {"a number", "5"},
        {"trailing character", "{}x"},
        {"two values", "{} {}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"repeated top-level member", R"({"head_seq":1,"head_seq":1})"},
        {"array of six values", "[null,null,0,{},[],1]"},
        {"owner not a string", R"({"owner_user_id":5})"},
        {"owner not a UUID", R"({"owner_user_id":"0f8fad5b-d9cb-469f-a165"})"},
        {"head_seq a fraction", R"({"head_seq":1.0})"},
        {"head_seq quoted", R"({"head_seq":"1"})"},
        {"head_seq above 64 bits", R"({"head_seq":9223372036854775808})"},
        {"head_seq null", R"({"head_seq":null})"},
        {"meta not an object", R"({"meta":[]})"},
        {"meta value not a string", R"({"meta":{"a":1}})"},
        {"events not an array", R"({"events":{}})"},
        {"row without local_order", R"({"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":""}]})"},
        {"row without blob", R"({"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","local_order":1}]})"},
        {"row with a repeated member", R"({"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"","local_order":1,"seq":1,"seq":2}]})"},
        {"row array of four values", R"({"events":[["01890a5d-ac96-774b-bcce-b302099a8057","7c9e6679-7425-40de-944b-e07fc1f90ae7","",null]]})"},
        {"blob without padding", R"({"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"YQ","local_order":1}]})"},
        {"blob with stray bits", R"({"events":[{"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"YR==","local_order":1}]})"},
        {"row event id not a UUID", R"({"events":[{"event_id":"x","client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","blob":"","local_order":1}]})"},
        {"row not a record", R"({"events":[7]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_vault_file(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), VaultFileError::Malformed);
    }
}

// A 100000-character meta name in an invalid entry must be cut to a short quote ending in "..." so
// the diagnostic stays under 100 characters.
TEST(VaultFile, DiagnosticQuotesAtMostTheStartOfANameFromTheFile) {
    const std::string name(100000, 'n');
    std::string diagnostic;
    ASSERT_FALSE(parse_vault_file(R"({"meta":{")" + name + R"(":1}})", &diagnostic).has_value());
    EXPECT_LT(diagnostic.size(), 100u);
    EXPECT_NE(diagnostic.find("nnnn..."), std::string::npos) << diagnostic;
}

TEST(VaultStore, MissingFileOpensEmptyAndNothingIsWrittenUntilTheFirstChange) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    // Opening a missing path succeeds with empty Data and creates no file.
    auto store = VaultStore::open(path);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->snapshot(), Data{});
    EXPECT_FALSE(std::filesystem::exists(path));
    // The first successful update writes the whole file.
    ASSERT_TRUE(update_store(**store, [](Data& d) { d.head_seq = 9; }).has_value());
    EXPECT_EQ(read_file(path), R"({"owner_user_id":null,"client_id":null,"head_seq":9,"meta":{},"events":[]})");
}

TEST(VaultStore, UnreadableOrMalformedFileFailsToOpenAndStaysUntouched) {
    ScratchDir dir;
    // A directory at the path cannot be read as a file, so open reports Read rather than
    // Malformed.
    std::filesystem::create_directory(dir / "vault.json");
    auto directory = VaultStore::open(dir / "vault.json");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), VaultFileError::Read);
    write_file(dir / "other.json", "{}x");
    auto malformed = VaultStore::open(dir / "other.json");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error(), VaultFileError::Malformed);
    // A failed open leaves the malformed file's bytes as they were.
    EXPECT_EQ(read_file(dir / "other.json"), "{}x");
}

TEST(VaultStore, FailedWriteLeavesMemoryAndFileUnchanged) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    auto store = VaultStore::open(path).value();
    // Creates a file holding kSmallFile's content, to compare against after the failed write.
    ASSERT_TRUE(update_store(*store, [](Data& d) { d = small_data(); }).has_value());
    const std::string before = read_file(path);

    // From here until unblock_writes_of, writes to this path fail.
    testing::block_writes_of(path);
    auto result = update_store(*store, [](Data& d) {
        d.head_seq = 99;
        d.events.clear();
    });
    // The edit ran on a working copy: the failed write leaves both the snapshot and the file at
    // small_data.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error());
    EXPECT_EQ(store->snapshot(), small_data());
    EXPECT_EQ(read_file(path), before);

    testing::unblock_writes_of(path);
    // Once unblocked, a later update writes and installs normally.
    ASSERT_TRUE(update_store(*store, [](Data& d) { d.head_seq = 99; }).has_value());
    EXPECT_EQ(store->snapshot().head_seq, 99);
    EXPECT_EQ(parse_vault_file(read_file(path)).value().head_seq, 99);
}

// The rename put the new content in place even though making it durable failed: memory follows the file.
TEST(VaultStore, AFailedDirectoryFlushAfterTheRenameStillInstallsTheChange) {
    using Step = test::FaultyWriter::Step;
    // Each step fails only after the rename has put the new file in place.
    for (Step step : {Step::OpenDir, Step::FsyncDir}) {
        SCOPED_TRACE(step == Step::OpenDir ? "directory cannot be opened" : "directory flush fails");
        ScratchDir dir;
        const auto path = dir / "vault.json";
        test::FaultyWriter writer;
        VaultStore store(small_data(), path, writer);
        // Set after construction, so only the update's write meets the fault.
        writer.fail_at = step;
        auto result = update_store(store, [](Data& d) { d.head_seq = 42; });
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(store.snapshot().head_seq, 42);
        // The file parses to exactly what memory now holds.
        EXPECT_EQ(parse_vault_file(read_file(path)).value(), store.snapshot());

        // Emptying the store (as sign-out does) goes through whole as well.
        EXPECT_TRUE(update_store(store, [](Data& d) { d = Data{}; }).has_value());
        EXPECT_EQ(store.snapshot(), Data{});
        EXPECT_EQ(read_file(path), kEmptyFile);
    }
}

// A vault.json that is not what it seems is refused as unreadable and left as it is, without waiting.
TEST(VaultStore, ALinkAPipeOrAnOversizedFileIsUnreadableAndLeftAlone) {
    ScratchDir dir;
    write_file(dir / "real.json", kSmallFile);
    std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
    // A FIFO at the path; opening it for reading with no writer would block.
    test::NamedPipe pipe(dir / "pipe.json");
    {
        // Creates a one-byte file, then extends it to one byte over kMaxVaultFileBytes.
        std::ofstream(dir / "huge.json").put(' ');
        std::filesystem::resize_file(dir / "huge.json", kMaxVaultFileBytes + 1);  // sparse: costs no space
    }
    for (const char* name : {"link.json", "pipe.json", "huge.json"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        auto store = VaultStore::open(dir / name);
        // Open must return quickly, so the FIFO must be refused without being read.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error(), VaultFileError::Read);
    }
    // None of the three is followed, removed or truncated.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "real.json"), kSmallFile);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.json"));
    EXPECT_EQ(std::filesystem::file_size(dir / "huge.json"), kMaxVaultFileBytes + 1);
}

// A file over the size the store reads back would lose the vault at the next start: such a change is refused
// before anything is written, and memory and file keep what they had.
TEST(VaultStore, AChangeWhoseFileWouldPassTheLimitIsRefusedAndTheOldFileKept) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    // The limit is ten bytes over kSmallFile's length.
    const std::uint64_t limit = kSmallFile.size() + 10;
    VaultStore store(Data{}, path, system_file_writer(), limit);
    ASSERT_TRUE(update_store(store, [](Data& d) { d = small_data(); }).has_value());
    ASSERT_EQ(read_file(path), kSmallFile);

    // Ten bytes more is still within the limit; a row more is not.
    ASSERT_TRUE(update_store(store, [](Data& d) { d.head_seq = 12345678901; }).has_value());
    const std::string at_limit = read_file(path);
    EXPECT_EQ(at_limit.size(), limit);
    // Repeating a row adds far more than the spare bytes, so the store refuses with file_too_large
    // before writing.
    auto refused = update_store(store, [](Data& d) { d.events.push_back(d.events.front()); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(path), at_limit);
    // Memory keeps the two rows that the refused edit would have made three.
    EXPECT_EQ(store.snapshot().events.size(), 2u);
    EXPECT_EQ(parse_vault_file(at_limit).value(), store.snapshot());
    // A store in memory writes no file and has no limit.
    VaultStore memory(small_data(), std::nullopt, system_file_writer(), limit);
    EXPECT_TRUE(update_store(memory, [](Data& d) { d.events.push_back(d.events.front()); }).has_value());
}

// While a change writes vault.json (a large one takes a while on a slow disk), another thread reads the store
// without waiting for it, and sees the data from before the change until the change is installed.
TEST(VaultStore, ReadersDoNotWaitWhileAChangeWritesTheFile) {
    ScratchDir dir;
    test::HeldWriter writer;
    // HeldWriter blocks the write until release(), holding the change partway through writing.
    VaultStore store(small_data(), dir / "vault.json", writer);
    std::thread change([&] { EXPECT_TRUE(update_store(store, [](Data& d) { d.head_seq = 99; }).has_value()); });
    // Proceeds only once the change thread is inside the write.
    ASSERT_TRUE(writer.wait_until_writing());
    auto read = std::async(std::launch::async, [&] {
        // Both calls run on a third thread while the write is held.
        return std::pair(store.read([](const Data& d) { return d.head_seq; }), store.pending_count());
    });
    // Ten seconds bounds the wait, and release runs either way so the change thread can finish.
    const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    writer.release();
    change.join();
    ASSERT_TRUE(answered) << "a read waited for the file to be written";
    // The old head_seq 3, and one pending row, since small_data's second row has no seq.
    EXPECT_EQ(read.get(), std::pair(std::int64_t{3}, std::size_t{1}));
    EXPECT_EQ(store.snapshot().head_seq, 99);
}

// A wipe waits for the change being written, leaves no file, and refuses every change after it, so that an
// edit handed to another thread before the wipe cannot write the file again.
TEST(VaultStore, AWipeComesAfterTheChangeBeingWrittenAndRefusesEveryLaterChange) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    test::HeldWriter writer;
    VaultStore store(small_data(), path, writer);
    std::thread change([&] { EXPECT_TRUE(update_store(store, [](Data& d) { d.head_seq = 99; }).has_value()); });
    ASSERT_TRUE(writer.wait_until_writing());
    // The wipe starts while the change is held in its write.
    auto wipe = std::async(std::launch::async, [&] { return wipe_store(store); });
    // Not closed yet, because the wipe is still waiting behind the change.
    EXPECT_FALSE(store.closed());
    writer.release();
    change.join();
    // The wipe ran after the change and removed the file the change had written.
    ASSERT_TRUE(wipe.get().has_value());
    EXPECT_TRUE(store.closed());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.snapshot(), Data{});

    bool ran = false;
    // The refused change never calls its edit function and reports operation_canceled.
    auto later = update_store(store, [&](Data& d) {
        ran = true;
        d = small_data();
    });
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), std::errc::operation_canceled);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.snapshot(), Data{});
}

TEST(VaultStore, AFailedWipeKeepsTheFileAndTheStoreOpen) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    test::FaultyWriter faulty;
    VaultStore store(small_data(), path, faulty);
    // An edit that changes nothing still writes the file, here creating it from the constructed
    // data.
    ASSERT_TRUE(update_store(store, [](Data&) {}).has_value());
    const std::string before = read_file(path);
    // With fsync failing, the wipe fails and must leave nothing changed.
    faulty.fail_at = test::FaultyWriter::Step::Fsync;
    ASSERT_FALSE(wipe_store(store).has_value());
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(store.snapshot(), small_data());
    EXPECT_FALSE(store.closed());
    // After the fault is cleared the store still takes changes, so the failed wipe did not close
    // it.
    faulty.fail_at = test::FaultyWriter::Step::None;
    EXPECT_TRUE(update_store(store, [](Data& d) { d.head_seq = 7; }).has_value());
}

TEST(VaultStore, AbandonedChangeWritesNothing) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    VaultStore store(Data{}, path);
    // update_store_if installs and writes only when the edit returns true.
    auto result = update_store_if(store, [](Data& d) {
        d.head_seq = 5;
        return false;
    });
    // A declined edit is a success holding false, not an error.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    // The edit's change to head_seq was made on a working copy and is dropped.
    EXPECT_EQ(store.snapshot().head_seq, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(VaultStore, MemoryOnlyStoreInstallsChangesWithoutAnyFile) {
    // A default-constructed store has no path.
    VaultStore store;
    EXPECT_FALSE(store.path().has_value());
    ASSERT_TRUE(update_store(store, [](Data& d) { d = small_data(); }).has_value());
    EXPECT_EQ(store.snapshot(), small_data());
    // pending_count counts the rows without seq, and small_data has one.
    EXPECT_EQ(store.pending_count(), 1u);
}

TEST(VaultStore, PendingRowsComeInLocalOrderAndEqualNumbersKeepStoredOrder) {
    auto row = [](std::string_view blob, std::optional<std::int64_t> seq, std::int64_t order) {
        return Row{new_uuid_v4(), new_uuid_v4(), bytes_of(blob), seq, order};
    };
    // The pending rows are a(5), c(2), d(5) and e(3); b and f have a seq and are left out.
    const std::vector<Row> rows = {row("a", std::nullopt, 5), row("b", 1, 1),           row("c", std::nullopt, 2),
                                   row("d", std::nullopt, 5), row("e", std::nullopt, 3), row("f", 2, 0)};
    auto pending = pending_rows_in_order(rows);
    std::string order;
    for (const auto& p : pending) order += std::string(p.blob.begin(), p.blob.end());
    // Sorted by local_order this gives c, e, then a and d, which both have 5 and so keep their
    // stored order, a before d.
    EXPECT_EQ(order, "cead");
    // The pending entries carry the rows' own ids.
    EXPECT_EQ(pending[0].event_id, rows[2].event_id);
    EXPECT_EQ(pending[0].client_id, rows[2].client_id);
}

// The vault key and the 16-byte salt are made from fill, so two fills give two distinct records;
// both wrappings use fixed keys 1 and 2 and the same user.
WrappedVaultKeys some_keys(std::uint8_t fill) {
    const Uuid user = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e");
    const Key32 vault_key = testing::key_of(fill);
    KdfParams kdf{std::string(kKdfAlg), std::vector<std::uint8_t>(16, fill), 1, kKdfMemlimitMin};
    return WrappedVaultKeys{wrap_vault_key(vault_key, testing::key_of(1), kPasswordWrapLabel, user), kdf,
                            wrap_vault_key(vault_key, testing::key_of(2), kRecoveryWrapLabel, user)};
}

TEST(WrappedKeys, StoredBesideOtherMetaAndReadBack) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    VaultStore store(Data{}, path);
    // A store with no key record yields none.
    EXPECT_FALSE(load_wrapped_keys(store).has_value());
    // Two other meta entries, one sorting before the key record's name and one after it.
    ASSERT_TRUE(update_store(store, [](Data& d) { d.meta["zz"] = "last"; d.meta["aa"] = "first"; }).has_value());
    store_wrapped_keys(store, some_keys(7));
    const WrappedVaultKeys latest = some_keys(8);
    store_wrapped_keys(store, latest);  // replaces the earlier keys
    auto keys = load_wrapped_keys(store);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, latest);
    const std::string file = read_file(path);
    // The record is written as an escaped JSON string inside meta and is found by its first member
    // name.
    const auto aa = file.find("\"aa\""), wrapped = file.find("\"wrapped_vault_keys\":\"{\\\"wrapped_by_password\\\""),
               zz = file.find("\"zz\"");
    ASSERT_NE(wrapped, std::string::npos) << file;
    // aa, then the record, then zz, because meta is written in key order.
    EXPECT_LT(aa, wrapped);
    EXPECT_LT(wrapped, zz);
    EXPECT_EQ(parse_vault_file(file).value(), store.snapshot());
}

TEST(WrappedKeys, DamagedTextGivesNoneAndFailedWriteKeepsTheOldKeys) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    VaultStore store(Data{}, path);
    // The first record is stored and written to the file.
    store_wrapped_keys(store, some_keys(7));
    const std::string before = read_file(path);
    testing::block_writes_of(path);
    store_wrapped_keys(store, some_keys(8));  // dropped without a report
    testing::unblock_writes_of(path);
    EXPECT_EQ(read_file(path), before);
    // The salt of fill 7 shows the first record is still the one read.
    EXPECT_EQ(load_wrapped_keys(store).value().password_kdf.salt, std::vector<std::uint8_t>(16, 7));

    // Dropping the last character of the record's text leaves text that no longer reads as a
    // record.
    ASSERT_TRUE(update_store(store, [](Data& d) { d.meta[std::string(kWrappedVaultKeysMeta)].pop_back(); }).has_value());
    EXPECT_FALSE(load_wrapped_keys(store).has_value());
    EXPECT_TRUE(store.snapshot().meta.contains(std::string(kWrappedVaultKeysMeta)));  // left as it is
}

}  // namespace
}  // namespace brenlow
