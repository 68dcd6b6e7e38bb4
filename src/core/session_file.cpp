/*
 * Stores the backend session on disk as a sealed file in the data directory. A Session becomes
 * JSON held in a SecretBytes. seal_json writes the magic, a random 24-byte nonce and the
 * XChaCha20-Poly1305 ciphertext with its tag, and atomic_write puts the file in place under a
 * process-wide lock. Loading checks the file's size and magic before it asks for the device key,
 * then decrypts and parses, wiping the JSON trees and texts that held tokens along the way.
 */
#include "core/session_file.hpp"

#include <mutex>

#include <sodium.h>

#include "core/device_key.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_wipe.hpp"
#include "core/seal.hpp"
#include "core/sodium_init.hpp"
#include "core/uuid.hpp"

namespace brenlow {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
// Besides the JSON, the file carries 4 bytes ahead of the nonce, the 24-byte nonce and the 16-byte
// tag.
static_assert(kSessionOverhead == 4 + kNonceBytes + kTagBytes);

constexpr const char* kFileName = "session.bin";

// Two saves of one target would share one temporary file: every save runs under this lock.
std::mutex& save_mutex() {
    // The mutex is allocated and never destroyed, so a save during static destruction at exit
    // still finds a live mutex.
    static std::mutex* m = new std::mutex();
    return *m;
}

}  // namespace

std::optional<SecretBytes> session_to_json(const Session& session) {
    JsonValue value = JsonValue::object();
    put_value_str_field(value, "access_token", session.access_token.view());
    put_value_str_field(value, "refresh_token", session.refresh_token.view());
    put_value_int_field(value, "expires_at", session.expires_at);
    put_value_str_field(value, "user_id", session.user_id);
    put_value_str_field(value, "email", session.email);
    auto text = write_json(value);
    // The tree held copies of both tokens; they are wiped whether or not writing succeeded.
    wipe_json_strings(value);
    if (!text) return std::nullopt;
    SecretBytes out{std::string_view(*text)};
    // Only the SecretBytes copy of the text survives; the plain string is wiped before it is
    // freed.
    wipe_string(*text);
    return out;
}

std::optional<Session> parse_session_json(std::string_view text) {
    auto parsed = parse_json(text, DuplicateMembers::Keep);
    if (!parsed) return std::nullopt;
    std::optional<Session> session;
    {
        auto opened = RecordReader::open(*parsed, {"access_token", "refresh_token", "expires_at", "user_id", "email"});
        if (opened) {
            const RecordReader& r = *opened;
            auto access = r.text(0);
            auto refresh = r.text(1);
            auto expires = r.integer(2);
            auto user = r.text(3);
            auto email = r.text(4);
            // user_id must parse as a UUID, and it is stored as format_uuid writes it, not as it
            // was read.
            std::optional<Uuid> user_id = user ? parse_uuid(*user) : std::nullopt;
            // Any missing or mistyped field leaves session empty, so the caller gets nullopt.
            if (access && refresh && expires && user_id && email) {
                session.emplace();
                session->access_token = SecretString(std::move(*access));
                session->refresh_token = SecretString(std::move(*refresh));
                session->expires_at = *expires;
                session->user_id = format_uuid(*user_id);
                session->email = std::move(*email);
            }
            if (access) wipe_string(*access);
            if (refresh) wipe_string(*refresh);
        }
    }
    wipe_json_strings(*parsed);
    return session;
}

std::optional<std::vector<std::uint8_t>> seal_json(const SecretBytes* json, const Key32& key);

std::optional<std::vector<std::uint8_t>> seal_session_file(const Session& session, const Key32& key) {
    auto json = session_to_json(session);
    if (!json) return std::nullopt;
    return seal_json(&*json, key);
}

// Magic, a fresh nonce, then the JSON sealed under the key with empty associated data.
std::optional<std::vector<std::uint8_t>> seal_json(const SecretBytes* json, const Key32& key) {
    ensure_sodium();
    // Example: 200 bytes of JSON give a 244-byte file.
    std::vector<std::uint8_t> file(kSessionOverhead + json->size());
    std::copy(kSessionMagic.begin(), kSessionMagic.end(), file.begin());
    std::uint8_t* nonce = file.data() + kSessionMagic.size();
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealed_length = 0;
    // The associated data is empty, and open_session_file decrypts with the same empty data.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealed_length, json->data(), json->size(),
                                                   nullptr, 0, nullptr, nonce, key.data()) != 0) {
        return std::nullopt;
    }
    file.resize(kSessionMagic.size() + kNonceBytes + static_cast<std::size_t>(sealed_length));
    return file;
}

std::optional<Session> open_session_file(std::span<const std::uint8_t> bytes, const Key32& key) {
    ensure_sodium();
    // Checking the overhead first keeps sealed_length at least 16, so the plaintext size below
    // cannot wrap.
    if (bytes.size() < kSessionOverhead) return std::nullopt;
    if (!std::equal(kSessionMagic.begin(), kSessionMagic.end(), bytes.begin())) return std::nullopt;
    const std::uint8_t* nonce = bytes.data() + kSessionMagic.size();
    const std::uint8_t* sealed = nonce + kNonceBytes;
    const std::size_t sealed_length = bytes.size() - kSessionMagic.size() - kNonceBytes;
    SecretBytes plaintext(sealed_length - kTagBytes);
    unsigned long long plain_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plain_length, nullptr, sealed, sealed_length,
                                                   nullptr, 0, nonce, key.data()) != 0) {
        // A wrong key, a changed byte or a truncated file all end here.
        return std::nullopt;
    }
    return parse_session_json(plaintext.view());
}

void save_session_in(const std::filesystem::path& dir, const Session* session) {
    std::lock_guard lock(save_mutex());
    const auto path = dir / kFileName;
    // A null session deletes the file; a missing file is not treated as an error.
    if (session == nullptr) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return;
    }
    auto json = session_to_json(*session);
    if (!json) return;
    // Save calls device_key with true and load with false; any failure leaves the existing file
    // untouched.
    std::optional<Key32> key = device_key(true);
    if (!key) return;  // an older file stays as it is
    auto file = seal_json(&*json, *key);
    key.reset();  // the key's destructor zero-fills it
    if (!file) return;
    (void)atomic_write(path, *file);  // a failed write keeps the previous file
}

std::optional<Session> load_session_from(const std::filesystem::path& dir) {
    // The read is bounded by kMaxSessionFileBytes; when read_file yields nothing, there is no
    // session.
    auto bytes = read_file(dir / kFileName, kMaxSessionFileBytes);
    if (!bytes) return std::nullopt;
    // A file that cannot be ours does not wake the keyring.
    if (bytes->size() < kSessionOverhead ||
        !std::equal(kSessionMagic.begin(), kSessionMagic.end(), bytes->begin())) {
        return std::nullopt;
    }
    std::optional<Key32> key = device_key(false);
    if (!key) return std::nullopt;
    return open_session_file(byte_span(*bytes), *key);
}

void save_session(const Session* session) { save_session_in(data_dir(), session); }

// An empty optional maps to nullptr, which deletes the saved session.
void save_session(const std::optional<Session>& session) { save_session(session ? &*session : nullptr); }

std::optional<Session> load_session() { return load_session_from(data_dir()); }

}  // namespace brenlow
