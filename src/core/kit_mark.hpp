#pragma once
// The mark a new recovery key leaves in the data directory until its kit is saved or confirmed. The key
// itself lives only in memory: a quit, a signal or a crash loses it, and the kit it made is then never
// saved, while the kit saved before may no longer open the vault. The mark outlives the process, so the
// next unlock of that account can say so.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "core/uuid.hpp"

namespace brenlow {

// The mark's file name in the data directory; it holds the account's user id.
inline constexpr std::string_view kit_mark_file = "kit.pending";

// Writes the mark for the account `user_id` with atomic_write; the operating system's error on failure.
[[nodiscard]] Result<void, std::error_code> write_kit_mark(const std::filesystem::path& dir, const Uuid& user_id);

// Whether the data directory holds a mark of the account `user_id` (a mark of another account, or an
// unreadable one, does not count).
[[nodiscard]] bool kit_mark_names(const std::filesystem::path& dir, const Uuid& user_id);

// Removes the mark, if there is one (its kit was saved or confirmed). Failures are ignored: a mark left
// behind only repeats a reminder.
void remove_kit_mark(const std::filesystem::path& dir);

}  // namespace brenlow
