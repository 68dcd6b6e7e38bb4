#pragma once
// The signed-in session with the backend: two tokens, their expiry and the account they belong to.
#include <cstdint>
#include <string>

#include "core/secret.hpp"

namespace brenlow {

// A backend session. Move-only: the tokens zero-fill their buffers when the session is discarded or replaced.
struct Session {
    SecretString access_token;   // bearer token of API requests
    SecretString refresh_token;  // exchanged for a new access token when it expires
    std::int64_t expires_at = 0; // expiry of the access token, Unix seconds
    std::string user_id;         // the account's id, 36-character lower-case hyphenated UUID
    std::string email;           // the account's e-mail address

    // An explicit copy (tokens included), so copies of secrets are visible in the code.
    [[nodiscard]] Session clone() const {
        return Session{access_token.clone(), refresh_token.clone(), expires_at, user_id, email};
    }

    friend bool operator==(const Session& a, const Session& b) noexcept {
        return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
               a.expires_at == b.expires_at && a.user_id == b.user_id && a.email == b.email;
    }
};

}  // namespace brenlow
