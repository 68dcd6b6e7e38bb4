#pragma once
// session.bin: the signed-in session kept across restarts, sealed with XChaCha20-Poly1305 under the device
// key. Without a device key no session file is written or read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/session.hpp"

namespace brenlow {

// The magic that begins session.bin, followed by the 24-byte nonce and the sealed session JSON with its tag.
inline constexpr std::string_view kSessionMagic = "BRS1";
// Bytes of session.bin besides the sealed JSON: magic, nonce and tag.
inline constexpr std::size_t kSessionOverhead = 4 + 24 + 16;
// The largest session.bin read; a real one holds two tokens of a few KiB at most.
inline constexpr std::uint64_t kMaxSessionFileBytes = 1024 * 1024;

// The session as compact JSON with its five members in order (access_token, refresh_token, expires_at,
// user_id, email). Fails only when a text holds ill-formed UTF-8. The result wipes itself.
[[nodiscard]] std::optional<SecretBytes> session_to_json(const Session& session);

// Reads the session JSON: an object with the five members in any order (other members skipped, a member
// named twice or a missing member is an error) or an array of the five values in order; expires_at an
// integer within signed 64 bits, user_id a UUID in any accepted form (kept as lower-case hyphenated text).
// None on any error; every token text read is wiped.
[[nodiscard]] std::optional<Session> parse_session_json(std::string_view text);

// The bytes of a session file for `session` sealed under `key` with a fresh random nonce, or none when the
// session's JSON cannot be written.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_session_file(const Session& session, const Key32& key);

// Opens the bytes of a session file with `key`: none when the bytes are too short, lack the magic, fail
// authentication or do not hold a session.
[[nodiscard]] std::optional<Session> open_session_file(std::span<const std::uint8_t> bytes, const Key32& key);

// Writes session.bin in `dir` for a session (asking for the device key with creation allowed; without a key
// nothing is written and an older file stays), or deletes it for none. Failures are dropped. Calls are
// serialised process-wide, so the file always holds the newest session whole.
void save_session_in(const std::filesystem::path& dir, const Session* session);

// Reads session.bin in `dir` (asking for the device key without creation, and only when the file has the
// magic and more than 43 bytes). Any problem gives none (also a link, anything that is not a regular file
// and a file larger than kMaxSessionFileBytes); the file is never changed.
[[nodiscard]] std::optional<Session> load_session_from(const std::filesystem::path& dir);

// save_session_in for the data directory: the session-change hook of the backend client.
void save_session(const Session* session);
// The same for an optional session.
void save_session(const std::optional<Session>& session);

// load_session_from for the data directory, once when the worker starts.
[[nodiscard]] std::optional<Session> load_session();

}  // namespace brenlow
