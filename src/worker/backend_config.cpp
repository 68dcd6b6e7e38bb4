/*
 * Works out where the backend is and whether plain http may be used to reach it.
 * read_backend_config reads both variables through the given lookup and falls back to the built-in
 * values. It trims the URL, then has plain_http_allowed parse the URL's authority, using
 * is_loopback_ipv4 for numeric hosts rather than trusting the prefix alone.
 */
#include "worker/backend_config.hpp"

#include <cstdint>
#include <cstdlib>

#include "net/backend_client.hpp"

#ifndef BRENLOW_DEFAULT_BACKEND_URL
#define BRENLOW_DEFAULT_BACKEND_URL "http://127.0.0.1:54321"
#endif
#ifndef BRENLOW_DEFAULT_PUBLISHABLE_KEY
#define BRENLOW_DEFAULT_PUBLISHABLE_KEY "sb_publishable_brenlowlocaldevelopmentbackend1"
#endif

namespace brenlow {
namespace {

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra and must lie inside the text, so a lone c3
        // at the very end fails here.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Three-byte forms below U+0800 are overlong, and U+D800–U+DFFF are surrogates; e0 80 80
        // decodes to 0 and fails.
        if (extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
        // f4 90 80 80 decodes to 0x110000 and is rejected as beyond U+10FFFF.
        if (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) return false;
        i += extra + 1;
    }
    return true;
}

// A dotted IPv4 address of four decimal parts (0-255, no leading "+"), first part 127.
bool is_loopback_ipv4(std::string_view host) noexcept {
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
            value = value * 10 + (host[i] - '0');
            if (value > 255 || i - start >= 3) return false;
            ++i;
        }
        if (i == start) return false;
        if (parts == 0) first = value;
        ++parts;
        if (i == host.size()) break;
        // Any other character, or a dot after the fourth part, fails, so "127.0.0.1.example" is
        // refused.
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4 && first == 127;
}

}  // namespace

std::string_view built_in_backend_url() noexcept { return BRENLOW_DEFAULT_BACKEND_URL; }
std::string_view built_in_publishable_key() noexcept { return BRENLOW_DEFAULT_PUBLISHABLE_KEY; }

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool plain_http_allowed(std::string_view url) noexcept {
    if (!url.starts_with("http://127.0.0.1") && !url.starts_with("http://localhost")) return false;
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // A user name ("http://127.0.0.1@elsewhere") would make the host something else entirely.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char c : port)
            if (c < '0' || c > '9') return false;
        host = host.substr(0, colon);
    }
    return host == "localhost" || is_loopback_ipv4(host);
}

BackendConfig read_backend_config(const EnvLookup& env) {
    auto read = [&](const char* name, std::string_view fallback) {
        // An empty lookup function behaves as if every variable were unset.
        std::optional<std::string> value = env ? env(name) : std::nullopt;
        if (!value || !is_valid_utf8(*value)) return std::string(fallback);
        return std::move(*value);
    };
    BackendConfig config;
    config.base_url = trim_trailing_slashes(read("BRENLOW_SUPABASE_URL", built_in_backend_url()));
    config.publishable_key = read("BRENLOW_SUPABASE_ANON_KEY", built_in_publishable_key());
    config.https_only = !plain_http_allowed(config.base_url);
    return config;
}

}  // namespace brenlow
