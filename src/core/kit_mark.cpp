/*
 * Writes, checks and removes the pending-kit mark: a file in the data directory holding one
 * account's user id as text.
 */
#include "core/kit_mark.hpp"

#include "core/files.hpp"

namespace brenlow {

Result<void, std::error_code> write_kit_mark(const std::filesystem::path& dir, const Uuid& user_id) {
    return atomic_write(dir / kit_mark_file, std::string_view(format_uuid(user_id)));
}

bool kit_mark_names(const std::filesystem::path& dir, const Uuid& user_id) {
    // At most 64 bytes are read; a missing file, an unreadable one or one that is not a UUID gives
    // false.
    const auto text = read_file(dir / kit_mark_file, 64);
    return text && parse_uuid(*text) == user_id;
}

void remove_kit_mark(const std::filesystem::path& dir) {
    std::error_code ignored;
    std::filesystem::remove(dir / kit_mark_file, ignored);
}

}  // namespace brenlow
