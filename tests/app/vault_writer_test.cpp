// The vault writer: the window's edits sealed and stored in vault.json on a thread of their own, ended in
// the order they were handed over.
#include "app/vault_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/faulty_writer.hpp"
#include "core/temp_dir.hpp"
#include "core/uuid.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// A fixed key, so every write in these tests is sealed with the same key.
Key32 test_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return Key32(std::span<const std::uint8_t, 32>(key));
}

// Builds one write holding a single AccountFavorited event, so each edit later yields exactly one
// sealed event, and its account_id tells the edits apart.
VaultWrite favourite(std::shared_ptr<VaultStore> store, const Uuid& user_id, const Uuid& account_id) {
  std::vector<EventData> events;
  events.emplace_back(AccountFavorited{true, account_id});
  return VaultWrite{std::move(store), test_key(), user_id, std::move(events)};
}

// The ends of `count` edits, taken as they come (up to 20 s).
std::vector<VaultWriteDone> take_ends(VaultWriter& writer, std::size_t count) {
  std::vector<VaultWriteDone> ends;
  // At most 4000 rounds with a 5 ms sleep bound the wait at about 20 s; if the writer is slower,
  // fewer than count ends are returned and the caller's size assertion fails.
  for (int i = 0; i < 4000 && ends.size() < count; ++i) {
    // Ends gathered over several rounds are appended in the order take_done hands them out.
    for (VaultWriteDone& done : writer.take_done()) ends.push_back(std::move(done));
    if (ends.size() < count) std::this_thread::sleep_for(5ms);
  }
  return ends;
}

TEST(VaultWriter, StoresTheEditsInTheFileInTheOrderHandedOverAndEndsEachOnce) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "vault.json";
  auto store = std::make_shared<VaultStore>(Data{}, file);
  const Uuid user_id = new_uuid_v4();
  std::atomic<int> wakes = 0;
  VaultWriter writer([&] { ++wakes; });
  std::vector<Uuid> accounts;
  std::vector<std::uint64_t> tickets;
  // Three edits to the same store, each naming a fresh account, so the order on disk can be
  // matched against the order of submit.
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(new_uuid_v4());
    tickets.push_back(writer.submit(favourite(store, user_id, accounts.back())));
  }
  const std::vector<VaultWriteDone> ends = take_ends(writer, 3);
  ASSERT_EQ(ends.size(), 3u);
  // Reads vault.json back from the file rather than from the store, so the checks cover what was
  // actually written.
  auto on_disk = load_vault_file(file);
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->events.size(), 3u);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    // Ends are expected in submit order, so index i pairs each end with the i-th ticket and
    // account.
    EXPECT_EQ(ends[i].ticket, tickets[i]);
    EXPECT_EQ(ends[i].store, store);
    ASSERT_TRUE(ends[i].result.has_value());
    ASSERT_EQ(ends[i].result->size(), 1u);
    const SealedEvent& sealed = ends[i].result->front();
    EXPECT_EQ(std::get<AccountFavorited>(sealed.event.data).account_id, accounts[i]);
    EXPECT_EQ(on_disk->events[i].event_id, sealed.event_id) << "stored in the order handed over";
  }
  EXPECT_GE(wakes.load(), 1) << "the window is woken to take the ends";
  EXPECT_TRUE(writer.take_done().empty()) << "each end is taken once";
  EXPECT_TRUE(writer.idle());
}

TEST(VaultWriter, EditsStillWaitingWhenTheWriterGoesAreStored) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "vault.json";
  auto store = std::make_shared<VaultStore>(Data{}, file);
  const Uuid user_id = new_uuid_v4();
  {
    VaultWriter writer;
    for (int i = 0; i < 5; ++i) static_cast<void>(writer.submit(favourite(store, user_id, new_uuid_v4())));
  }
  auto on_disk = load_vault_file(file);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->events.size(), 5u);
}

TEST(VaultWriter, AWriteThatCannotBeMadeStoresNothingAndSaysWhy) {
  struct Row {
    const char* name;
    test::FaultyWriter::Step fail_at;
    std::uint64_t max_file_bytes;
    EditError error;
  };
  // In one row the FaultyWriter fails at its fsync step, giving Storage; in the other, a 64-byte
  // limit makes the sealed file too large, giving TooLarge.
  const Row rows[] = {
      {"the flush fails", test::FaultyWriter::Step::Fsync, kMaxVaultFileBytes, EditError::Storage},
      {"the file would pass the largest read back", test::FaultyWriter::Step::None, 64, EditError::TooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "vault.json";
    test::FaultyWriter faulty;
    faulty.fail_at = row.fail_at;
    auto store = std::make_shared<VaultStore>(Data{}, file, faulty, row.max_file_bytes);
    VaultWriter writer;
    const std::uint64_t ticket = writer.submit(favourite(store, new_uuid_v4(), new_uuid_v4()));
    const std::vector<VaultWriteDone> ends = take_ends(writer, 1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].ticket, ticket);
    ASSERT_FALSE(ends[0].result.has_value());
    EXPECT_EQ(ends[0].result.error(), row.error);
    // A failed write must leave the store's events empty and must not create the file.
    EXPECT_TRUE(store->snapshot().events.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace brenlow
