// Fuzzes what the update host sends: the manifest (and the version text inside it), the package
// checks made with the manifest's values, and redirect targets. A manifest that reads is written back
// and reads back equal; a version that reads names a package file that stays one plain file name; a
// signature made over the manifest's values verifies, and only for the package it names; a package URL
// is taken only under the base URL and without dot segments, plain or percent-encoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "net/update.hpp"

namespace {

using namespace brenlow;

struct SigningKey {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::string public_base64;
};

const SigningKey& signing_key() {
    static const SigningKey key = [] {
        SigningKey k{};
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), 0x42);
        crypto_sign_seed_keypair(k.public_key, k.secret_key, seed);
        k.public_base64 = encode_base64(std::span<const std::uint8_t>(k.public_key, sizeof k.public_key));
        return k;
    }();
    return key;
}

std::string sign(std::string_view message) {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         signing_key().secret_key);
    return encode_base64(std::span<const std::uint8_t>(signature, sizeof signature));
}

void check_version(std::string_view text) {
    const auto version = parse_version(text);
    FUZZ_CHECK(is_newer_version(text, "0.0.0") == (version && *version > VersionTriple{}));
    if (!version) return;
    // The dotted form of a version reads as the same version.
    const std::string dotted =
        std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
    FUZZ_CHECK(parse_version(dotted) == version);
    FUZZ_CHECK(parse_version("v" + dotted) == version);
    // Package names come from the numbers only: one plain file name, whatever the text held.
    for (const bool appimage : {true, false}) {
        const std::string name = package_file_name(*version, appimage);
        FUZZ_CHECK(name.find('/') == std::string::npos && name.find("..") == std::string::npos);
        FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                   c == '-' || c == '_';
        }));
    }
}

void check_package_checks(const UpdateManifest& manifest, std::string_view package) {
    Sha256Hex hasher;
    hasher.update(package);
    const std::string digest = hasher.finish();
    const std::string tag = platform_tag(true);

    // The manifest's own values are checked in their order and fail with one of the four texts.
    const auto own = verify_package(digest, manifest, tag, signing_key().public_base64);
    if (!own) {
        FUZZ_CHECK(own.error() == "SHA-256 não confere" || own.error() == "assinatura malformada" ||
                   own.error() == "assinatura inválida");
    }

    // Signed by the maker for this package, the manifest's version verifies; another package does not.
    UpdateManifest signed_manifest = manifest;
    signed_manifest.sha256 = digest;
    signed_manifest.signature = sign(update_signing_message(tag, manifest.version, digest));
    FUZZ_CHECK(verify_package(digest, signed_manifest, tag, signing_key().public_base64));
    std::string other_digest = digest;
    other_digest[0] = other_digest[0] == '0' ? '1' : '0';
    FUZZ_CHECK(!verify_package(other_digest, signed_manifest, tag, signing_key().public_base64));
    FUZZ_CHECK(!verify_package(digest, signed_manifest, platform_tag(false), signing_key().public_base64));
}

void check_redirect(std::string_view base, std::string_view location) {
    const auto next = resolve_redirect(base, location);
    if (!next) return;
    // A path on the same host keeps the base's scheme and host, so it is allowed exactly when the base is.
    if (location.starts_with('/') && !location.starts_with("//") && update_url_allowed(base)) {
        FUZZ_CHECK(update_url_allowed(*next));
    }
}

// Whether a path (what follows the base URL, up to any "?" or "#") has a "." or ".." segment once
// "%2e" in either case is read as the dot it stands for, and a backslash, "%2f" or "%5c" as a
// separator, as a server may read them.
bool climbs(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string_view three = path.substr(i, 3);
        if (three == "%2e" || three == "%2E") {
            decoded += '.';
            i += 2;
        } else if (three == "%2f" || three == "%2F" || three == "%5c" || three == "%5C") {
            decoded += '/';
            i += 2;
        } else if (path[i] == '\\') {
            decoded += '/';
        } else {
            decoded += path[i];
        }
    }
    for (std::size_t start = 0;;) {
        const std::size_t slash = decoded.find('/', start);
        const std::string_view segment = std::string_view(decoded).substr(start, slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// A manifest's package URL is taken only under the base URL (which ends in "/" and has no dot
// segment), and only when its path cannot climb out of it.
void check_package_url(std::string_view base, std::string_view url) {
    const bool allowed = package_url_allowed(url, base);
    if (!url.starts_with(base)) {
        FUZZ_CHECK(!allowed);
        return;
    }
    FUZZ_CHECK(allowed == !climbs(url.substr(base.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) return 0;
    const std::string_view text = fuzz::as_text(data, size);
    check_version(text);
    (void)update_url_allowed(text);
    check_redirect(built_in_update_base_url(), text);
    check_package_url(built_in_update_base_url(), std::string(built_in_update_base_url()) + std::string(text));
    check_package_url(built_in_update_base_url(), text);

    const auto manifest = parse_manifest(text);
    if (!manifest) return 0;
    JsonValue written = JsonValue::object();
    put_value_str_field(written, "version", manifest->version);
    put_value_str_field(written, "url", manifest->url);
    put_value_str_field(written, "sha256", manifest->sha256);
    put_value_str_field(written, "signature", manifest->signature);
    if (!manifest->notes.empty()) put_value_str_field(written, "notes", manifest->notes);
    const auto written_text = write_json(written);
    FUZZ_CHECK(written_text);
    FUZZ_CHECK(parse_manifest(*written_text) == manifest);

    check_package_url(built_in_update_base_url(), manifest->url);
    check_version(manifest->version);
    check_package_checks(*manifest, manifest->notes);
    check_redirect(manifest->url, manifest->notes);
    return 0;
}
