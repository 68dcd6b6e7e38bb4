#pragma once
// Where the backend is: its URL and publishable key from the environment or the built-in values,
// and whether the API client may speak plain http to it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// The built-in backend URL and publishable key (build options; a release build sets the real ones).
[[nodiscard]] std::string_view built_in_backend_url() noexcept;
[[nodiscard]] std::string_view built_in_publishable_key() noexcept;

// Looks up an environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

struct BackendConfig {
    std::string base_url;         // every trailing "/" removed
    std::string publishable_key;  // as read, not trimmed
    bool https_only = true;       // the API client refuses plain http
};

// True when the API client may use plain http for this (trimmed) URL: it begins byte for byte with
// "http://127.0.0.1" or "http://localhost" and its host, parsed, is "localhost" or an IPv4 address in
// 127.0.0.0/8. A user name before the host, a longer host name or anything else keeps https only.
[[nodiscard]] bool plain_http_allowed(std::string_view url) noexcept;

// Reads BRENLOW_SUPABASE_URL and BRENLOW_SUPABASE_ANON_KEY (unset or not valid UTF-8: the built-in
// values; empty values are used as they are), trims the URL and decides the https-only rule.
[[nodiscard]] BackendConfig read_backend_config(const EnvLookup& env = process_env);

}  // namespace brenlow
