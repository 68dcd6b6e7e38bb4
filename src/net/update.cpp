/*
 * Implements the updater's text checks and one networked fetch on top of a few private helpers.
 * parse_number underlies both parse_version and is_loopback_ipv4, and split_url gives
 * update_url_allowed, url_path_has_dot_segments and resolve_redirect the same view of a URL.
 * fetch_update_resource combines update_url_allowed, is_redirect, resolve_redirect and
 * http_status_text to walk a redirect chain one hop at a time. verify_package compares digests
 * with iequals and checks an Ed25519 signature over update_signing_message. Libsodium is set up
 * through ensure_sodium before any hashing or signature call.
 */
#include "net/update.hpp"

#include <algorithm>
#include <utility>
#include <limits>
#include <vector>

#include "core/json.hpp"
#include "core/sodium_init.hpp"

// A release build sets both; a development build fetches from the local backend and, without a key,
// never installs anything.
#ifndef BRENLOW_UPDATE_BASE_URL
#define BRENLOW_UPDATE_BASE_URL "http://127.0.0.1:54321/updates/"
#endif
#ifndef BRENLOW_UPDATE_PUBLIC_KEY
#define BRENLOW_UPDATE_PUBLIC_KEY ""
#endif

namespace brenlow {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips the same six ASCII white-space characters that is_space accepts, from both ends; an
// all-space text becomes empty.
std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A-Z are folded, so other bytes, including any non-ASCII ones, must match exactly; texts of
// different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// "+"? digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_number(std::string_view part) noexcept {
    // One leading '+' is dropped, so a bare "+" leaves nothing and fails below, and "++1" fails on
    // its second '+'.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses a digit that would pass 2^64 - 1. For "18446744073709551616" the last step has
        // value 1844674407370955161 and digit 6, and (max - 6) / 10 is 1844674407370955160, so it
        // fails; with a final 5 it yields exactly the maximum.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Views into the caller's URL text, valid only as long as that text is.
struct UrlParts {
    std::string_view scheme;     // without "://"
    std::string_view authority;  // between "//" and the path
    std::string_view rest;       // path, query and fragment
};

std::optional<UrlParts> split_url(std::string_view url) noexcept {
    const auto colon = url.find("://");
    // An empty scheme, as in "://x", does not make a URL.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = url.substr(0, colon);
    std::string_view after = url.substr(colon + 3);
    const auto end = after.find_first_of("/?#");
    parts.authority = after.substr(0, end);
    // With no '/', '?' or '#' after "//", everything left is authority and rest is empty.
    parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return parts;
}

// A dotted IPv4 address of four decimal parts (0-255) whose first part is 127.
bool is_loopback_ipv4(std::string_view host) noexcept {
    int parts = 0;
    std::uint64_t first = 0;
    while (true) {
        const auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        // parse_number would take a '+', so it is refused here, and so are parts of more than
        // three digits; "127.0.0.1.5" still fails on its part count and "127.1" on having only two
        // parts.
        if (part.empty() || part.size() > 3 || part.starts_with('+')) return false;
        const auto value = parse_number(part);
        if (!value || *value > 255) return false;
        if (parts == 0) first = *value;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

// Built from numbers, never from the manifest's text, so {1, 2, 3} gives "1.2.3" whatever spelling
// the version had.
std::string dotted(const VersionTriple& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string sending_error(std::string_view url) { return "error sending request for url (" + std::string(url) + ")"; }

std::string body_too_large(const UpdateFetchLimits& limits) {
    return "response body larger than " + std::to_string(limits.max_body_bytes) + " bytes";
}

// Only these codes are followed; 300, 304 and 305 end up as ordinary statuses.
bool is_redirect(long status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives nullptr for any code not listed, and http_status_text supplies the fallback text.
const char* reason_phrase(long status) noexcept {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
    }
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts.size() < 2) return std::nullopt;
    const auto major = parse_number(parts[0]);
    const auto minor = parse_number(parts[1]);
    if (!major || !minor) return std::nullopt;
    // A third part that is not a number is taken as 0 instead of rejecting the whole version, so
    // "1.2.x" reads as 1.2.0.
    const std::uint64_t patch = parts.size() > 2 ? parse_number(parts[2]).value_or(0) : 0;
    return VersionTriple{*major, *minor, patch};
}

bool is_newer_version(std::string_view published, std::string_view running) {
    const auto theirs = parse_version(published);
    const auto ours = parse_version(running);
    // A text that does not parse makes the answer false, so an unreadable published version never
    // counts as newer; the defaulted <=> compares major, then minor, then patch, so 1.10.0 beats
    // 1.9.9.
    return theirs && ours && *theirs > *ours;
}

std::optional<UpdateManifest> parse_manifest(std::string_view body) {
    auto value = parse_json(body, DuplicateMembers::Reject);
    if (!value || !value->is_object()) return std::nullopt;
    UpdateManifest manifest;
    // Each member name is paired with the field it fills, so one loop reads them all, and the
    // first missing required member or non-string member ends the read with nothing.
    const std::pair<const char*, std::string*> members[] = {{"version", &manifest.version},
                                                            {"url", &manifest.url},
                                                            {"sha256", &manifest.sha256},
                                                            {"signature", &manifest.signature},
                                                            {"notes", &manifest.notes}};
    for (const auto& [name, field] : members) {
        const auto member = value->find(name);
        if (member == value->end()) {
            if (field == &manifest.notes) continue;  // the one optional member
            return std::nullopt;
        }
        // A present "notes" that is not a string also fails; only its absence is tolerated.
        if (!member->is_string()) return std::nullopt;
        *field = member->get<std::string>();
    }
    return manifest;
}

std::string manifest_url(std::string_view base_url, bool appimage) {
    return std::string(base_url) + "linux/" + std::string(update_arch) + (appimage ? "/appimage.json" : "/deb.json");
}

std::string platform_tag(bool appimage) {
    return "linux-" + std::string(update_arch) + (appimage ? "-appimage" : "-deb");
}

std::string package_file_name(const VersionTriple& version, bool appimage) {
    if (appimage)
        return "Brenlow-" + dotted(version) + "-" + std::string(update_arch) + ".AppImage";
    return "brenlow_" + dotted(version) + "_amd64.deb";
}

std::string update_signing_message(std::string_view platform_tag, std::string_view version,
                                   std::string_view sha256_hex) {
    // Only the digest is folded to lower case and the version only trimmed: tag
    // "linux-x86_64-deb", version " 1.2.3 " and digest "AB12…" give
    // "brenlow-linux-x86_64-deb-update|1.2.3|ab12…".
    std::string digest(sha256_hex);
    std::transform(digest.begin(), digest.end(), digest.begin(), ascii_lower);
    return "brenlow-" + std::string(platform_tag) + "-update|" + std::string(trim(version)) + "|" + digest;
}

std::string http_status_text(long status) {
    const char* phrase = reason_phrase(status);
    return "HTTP " + std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

Sha256Hex::Sha256Hex() {
    // Libsodium is initialised before the hash state, since every later call on state_ relies on
    // it.
    ensure_sodium();
    crypto_hash_sha256_init(&state_);
}

void Sha256Hex::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256Hex::update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256Hex::finish() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    // sodium_bin2hex writes a terminating NUL, hence the extra byte; the returned string leaves it
    // out and holds 64 characters.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

Result<void, std::string> verify_package(std::string_view package_sha256_hex, const UpdateManifest& manifest,
                                         std::string_view platform_tag, std::string_view public_key_base64) {
    ensure_sodium();
    // The manifest's digest is trimmed and compared ignoring case, and this check comes first, so
    // a wrong download fails before the key or the signature is looked at.
    if (!iequals(package_sha256_hex, trim(manifest.sha256))) return fail(std::string("SHA-256 não confere"));

    const auto key = decode_base64(public_key_base64);
    // The key must decode to exactly crypto_sign_PUBLICKEYBYTES bytes and be a valid Ed25519 point
    // before verification uses it.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return fail(std::string("chave pública inválida"));

    const auto signature = decode_base64(trim(manifest.signature));
    if (!signature || signature->size() != crypto_sign_BYTES) return fail(std::string("assinatura malformada"));

    // Built from the package's own digest; after the check above it equals the manifest's apart
    // from case, which update_signing_message folds away.
    const std::string message = update_signing_message(platform_tag, manifest.version, package_sha256_hex);
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key->data()) != 0)
        return fail(std::string("assinatura inválida"));
    return {};
}

bool update_url_allowed(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts || parts->authority.empty()) return false;
    if (iequals(parts->scheme, "https")) return true;
    if (!iequals(parts->scheme, "http")) return false;
    std::string_view host = parts->authority;
    // A user name ("http://127.0.0.1@elsewhere") would make the host something else entirely.
    if (host.find('@') != std::string_view::npos) return false;
    // The IPv6 loopback must be written in brackets; unbracketed, its colons would be cut as a
    // port below.
    if (host == "[::1]" || host.starts_with("[::1]:")) return true;
    host = host.substr(0, host.find(':'));
    return iequals(host, "localhost") || is_loopback_ipv4(host);
}

bool url_path_has_dot_segments(std::string_view url) {
    std::string_view raw = url;
    // Text that is not a full URL is examined whole, as a path.
    if (const auto parts = split_url(url)) raw = parts->rest;
    raw = raw.substr(0, raw.find_first_of("?#"));
    // A server may decode "%2f" or take "\" as a separator before it resolves "..", so those end a
    // segment here too.
    std::string separated;
    separated.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
            separated += '/';
        } else if (raw.size() - i >= 3 && raw[i] == '%' &&
                   ((raw[i + 1] == '2' && ascii_lower(raw[i + 2]) == 'f') ||
                    (raw[i + 1] == '5' && ascii_lower(raw[i + 2]) == 'c'))) {
            separated += '/';
            // Skips the two hex characters of a "%2f" or "%5c" that has just been turned into '/'.
            i += 2;
        } else {
            separated += raw[i];
        }
    }
    std::string_view path = separated;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // What is left of the segment once every "." in either spelling is taken away.
        std::size_t dots = 0;
        // An empty segment, as between the two slashes of "//", does not count as a dot segment.
        bool only_dots = !segment.empty();
        for (std::size_t i = 0; i < segment.size() && only_dots;) {
            if (segment[i] == '.') {
                ++dots;
                ++i;
            } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
                       ascii_lower(segment[i + 2]) == 'e') {
                ++dots;
                i += 3;
            } else {
                only_dots = false;
            }
        }
        // "/a/%2E%2e/b" has a segment of two dots and gives true; "/a/.../b" has three and "/a/.b"
        // is not dots only, so neither counts.
        if (only_dots && (dots == 1 || dots == 2)) return true;
    }
    return false;
}

bool package_url_allowed(std::string_view url, std::string_view base_url) {
    // The prefix test alone would let "base/../other" climb out of the base, hence the dot-segment
    // check.
    return url.starts_with(base_url) && !url_path_has_dot_segments(url);
}

std::optional<std::string> resolve_redirect(std::string_view base_url, std::string_view location) {
    location = trim(location);
    if (location.empty()) return std::nullopt;
    const auto scheme_end = location.find(':');
    const auto first_delimiter = location.find_first_of("/?#");
    if (scheme_end != std::string_view::npos && scheme_end > 0 &&
        (first_delimiter == std::string_view::npos || scheme_end < first_delimiter))
        return std::string(location);
    const auto base = split_url(base_url);
    if (!base) return std::nullopt;
    const std::string origin = std::string(base->scheme) + "://" + std::string(base->authority);
    if (location.starts_with("//")) return std::string(base->scheme) + ":" + std::string(location);
    if (location.starts_with('/')) return origin + std::string(location);
    // The base's query and fragment are dropped before its path is reused.
    std::string_view path = base->rest.substr(0, base->rest.find_first_of("?#"));
    if (location.starts_with('?')) return origin + std::string(path) + std::string(location);
    path = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (path.empty()) path = "/";
    return origin + std::string(path) + std::string(location);
}

boost::asio::awaitable<Result<std::string, std::string>> fetch_update_resource(HttpClient& client, std::string url,
                                                                              UpdateFetchLimits limits) {
    // The count starts at 0 and a redirect reply is refused once it reaches max_redirects, so with
    // the default of 10 at most ten redirects are followed, across eleven requests.
    for (int redirects = 0;; ++redirects) {
        // Checked on every hop, for the first URL and for every resolved Location alike.
        if (!update_url_allowed(url))
            co_return fail("refused URL: only https, or http to this computer (" + url + ")");
        HttpRequest request;
        request.url = url;
        request.max_body_bytes = limits.max_body_bytes;  // the transfer ends there instead of filling memory
        HttpResult reply = co_await client.send(std::move(request));
        // A transport stop at the size limit is reported as the size failure; every other
        // transport error is reported as the send failure.
        if (!reply && reply.error().kind == TransportErrorKind::TooLarge) co_return fail(body_too_large(limits));
        if (!reply) co_return fail(sending_error(url));
        // A redirect reply without a Location header is not followed; it falls through and fails
        // as a non-2xx status such as "HTTP 302 Found".
        if (is_redirect(reply->status)) {
            if (auto location = reply->header("Location")) {
                if (redirects >= limits.max_redirects) co_return fail(std::string("too many redirects"));
                auto next = resolve_redirect(url, *location);
                if (!next) co_return fail(sending_error(url));
                // What started over https stays on https, also towards this computer.
                const auto from = split_url(url);
                const auto to = split_url(*next);
                // A target that cannot be parsed also counts as leaving https.
                if (from && iequals(from->scheme, "https") && !(to && iequals(to->scheme, "https")))
                    co_return fail("refused redirect from https to plain http (" + *next + ")");
                url = std::move(*next);
                continue;
            }
        }
        if (reply->status < 200 || reply->status > 299) co_return fail(http_status_text(reply->status));
        // The completed body is measured again, so the limit holds whatever the transport
        // delivered.
        if (reply->body.size() > limits.max_body_bytes) co_return fail(body_too_large(limits));
        co_return std::move(reply->body);
    }
}

std::string_view built_in_update_base_url() noexcept { return BRENLOW_UPDATE_BASE_URL; }
std::string_view built_in_update_public_key() noexcept { return BRENLOW_UPDATE_PUBLIC_KEY; }

}  // namespace brenlow
