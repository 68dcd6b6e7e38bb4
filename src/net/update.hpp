#pragma once
// The updater's network side: version texts, the manifest, where it lies, the package's SHA-256 and
// Ed25519 checks, and a GET over the download client that follows redirects only to allowed URLs and
// refuses bodies over a size limit.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <sodium.h>

#include "core/result.hpp"
#include "core/version.hpp"
#include "net/http_client.hpp"

namespace brenlow {

// The version this program reports and compares published versions against.
inline constexpr std::string_view current_version = program_version;
// The architecture named in manifest URLs, platform tags and AppImage file names.
inline constexpr std::string_view update_arch = "x86_64";
// Packages larger than this are refused while downloading.
inline constexpr std::uint64_t default_max_package_bytes = std::uint64_t{512} * 1024 * 1024;
// Manifests are small; anything larger than this is not one.
inline constexpr std::uint64_t max_manifest_bytes = 1024 * 1024;

// A version as (major, minor, patch), compared in that order.
struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Reads a version text: white space trimmed, every leading lower-case "v" removed, split at ".";
// major and minor must be decimal numbers (optional "+", ASCII digits, at most 2^64 - 1); a third
// part that is not such a number gives patch 0; later parts are ignored. Nothing when it is not a
// version.
[[nodiscard]] std::optional<VersionTriple> parse_version(std::string_view text);

// True only when both texts are versions and `published` is greater than `running`.
[[nodiscard]] bool is_newer_version(std::string_view published, std::string_view running = current_version);

// An update as the update host publishes it.
struct UpdateManifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;
    std::string notes;  // empty when absent

    friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Reads a manifest: one JSON object with the string members "version", "url", "sha256", "signature"
// and optionally "notes" (other members ignored). A member named twice, a missing or mistyped member,
// or anything but white space after the object: nothing.
[[nodiscard]] std::optional<UpdateManifest> parse_manifest(std::string_view body);

// The manifest's URL below the base URL (which ends in "/"): ".../linux/x86_64/appimage.json" when
// running as an AppImage, else ".../linux/x86_64/deb.json".
[[nodiscard]] std::string manifest_url(std::string_view base_url, bool appimage);

// "linux-x86_64-appimage" or "linux-x86_64-deb".
[[nodiscard]] std::string platform_tag(bool appimage);

// The package's file name, built from the parsed version numbers (never from the manifest's text):
// "Brenlow-1.2.3-x86_64.AppImage" or "brenlow_1.2.3_amd64.deb".
[[nodiscard]] std::string package_file_name(const VersionTriple& version, bool appimage);

// The text that the maker signs: "brenlow-{tag}-update|{version trimmed}|{sha256 in lower case}".
[[nodiscard]] std::string update_signing_message(std::string_view platform_tag, std::string_view version,
                                                 std::string_view sha256_hex);

// "HTTP 404 Not Found"; a status without a standard reason phrase gets "<unknown status code>".
[[nodiscard]] std::string http_status_text(long status);

// The SHA-256 of bytes fed in pieces, written as 64 lower-case hexadecimal digits.
class Sha256Hex {
public:
    Sha256Hex();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    [[nodiscard]] std::string finish();

private:
    crypto_hash_sha256_state state_;
};

// Checks a package whose SHA-256 is `package_sha256_hex` against the manifest and the public key (base64
// of an Ed25519 key), in this order: the manifest's SHA-256 ("SHA-256 não confere"), the key ("chave
// pública inválida"), the signature's form ("assinatura malformada"), the signature over
// update_signing_message ("assinatura inválida"). The error is the first failing check's text.
[[nodiscard]] Result<void, std::string> verify_package(std::string_view package_sha256_hex,
                                                       const UpdateManifest& manifest, std::string_view platform_tag,
                                                       std::string_view public_key_base64);

// True for https URLs, and for plain http URLs whose host is loopback (localhost or 127.x.x.x).
[[nodiscard]] bool update_url_allowed(std::string_view url);

// True when the path of the URL (before any "?" or "#") has a "." or ".." segment, written plainly or
// percent-encoded ("%2e", either case), where a backslash and an encoded "/" or backslash ("%2f", "%5c") also separate
// segments: such a path may climb out of the prefix it starts with.
[[nodiscard]] bool url_path_has_dot_segments(std::string_view url);

// True when a package URL from a manifest lies under the update host's base URL: it begins with the base
// URL byte for byte and its path has no dot segments.
[[nodiscard]] bool package_url_allowed(std::string_view url, std::string_view base_url);

// Resolves a Location header against the URL it answered: absolute URLs, "//host/..." and "/path"
// forms, and relative paths. Nothing for an unusable URL.
[[nodiscard]] std::optional<std::string> resolve_redirect(std::string_view base_url, std::string_view location);

// How fetch_update_resource behaves.
struct UpdateFetchLimits {
    std::uint64_t max_body_bytes = default_max_package_bytes;
    int max_redirects = 10;
};

// GETs the URL with the client (no credentials, no headers of our own), following redirects itself
// so that every hop passes update_url_allowed and none goes from https to plain http. Failures, as
// texts: "error sending request for url ({url})" when no reply came, a refused or unusable URL or
// redirect, "too many redirects", "HTTP {}" for a final status outside 200-299, "response body larger
// than {} bytes" over the limit.
[[nodiscard]] boost::asio::awaitable<Result<std::string, std::string>> fetch_update_resource(
    HttpClient& client, std::string url, UpdateFetchLimits limits = {});

// The update host's base URL built into the program (an https URL ending in "/").
[[nodiscard]] std::string_view built_in_update_base_url() noexcept;
// The update-signing public key built into the program (base64); empty when this build has none and
// therefore does not update itself.
[[nodiscard]] std::string_view built_in_update_public_key() noexcept;

}  // namespace brenlow
