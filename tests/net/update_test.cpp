/*
 * Tests the update path's fixed rules and its downloader: parsing and comparing versions, building
 * names and the signed text, reading manifests, deciding which URLs and redirects are allowed,
 * checking signatures, and fetching resources from the local backend. Verification runs its checks
 * in a fixed order, so each row breaks one thing and expects the text of the first check that
 * fails. The fetch tests fill the shared backend's update area with PUT requests to a control path
 * and add faults that redirect, fail or drop connections, then compare the returned error texts. A
 * private TLS backend shows that a redirect never moves a download from https to plain http.
 */
#include "net/update.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "core/sodium_init.hpp"
#include "fixtures/update/test_signer.hpp"
#include "net/coro_runner.hpp"
#include "net/update_package.hpp"
#include "support/local_backend.hpp"

namespace brenlow {
namespace {

using test::CoroRunner;
using test::LocalBackend;
using test::sha256_of;
using test::TestSigner;

TEST(UpdateVersion, ParsesTheVersionRules) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<VersionTriple> expected;
    };
    // A version has two or three dot-separated parts. A non-numeric patch becomes 0, parts after
    // the third are dropped, leading lower-case v's, plus signs and surrounding white space are
    // stripped, and each number must fit in 64 bits: 18446744073709551615 is accepted, one more is
    // refused.
    const std::vector<Row> rows = {
        {"two parts", "1.2", VersionTriple{1, 2, 0}},
        {"three parts", "1.2.3", VersionTriple{1, 2, 3}},
        {"parts after the third ignored", "1.2.3.4", VersionTriple{1, 2, 3}},
        {"patch that is not a number", "10.20.30-beta", VersionTriple{10, 20, 0}},
        {"every leading v removed", "vv1.2", VersionTriple{1, 2, 0}},
        {"plus signs", "+1.+2.+3", VersionTriple{1, 2, 3}},
        {"trailing dot", "1.2.", VersionTriple{1, 2, 0}},
        {"white space around", " 1.0.1 ", VersionTriple{1, 0, 1}},
        {"largest number", "18446744073709551615.0", VersionTriple{18446744073709551615ull, 0, 0}},
        {"number over 2^64 - 1", "18446744073709551616.0", std::nullopt},
        {"one part", "2", std::nullopt},
        {"empty minor", "1..3", std::nullopt},
        {"empty major", ".1", std::nullopt},
        {"letter minor", "1.x", std::nullopt},
        {"minus sign", "-1.2", std::nullopt},
        {"upper-case V", "V1.2.3", std::nullopt},
        {"plus without digits", "+.1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_version(row.text), row.expected);
    }
}

TEST(UpdateVersion, NewerOnlyWhenGreaterThanTheRunningVersion) {
    struct Row {
        const char* version;
        bool newer;
    };
    // The rows show that the running version is 1.0.0. An equal or lower version is not newer, and
    // neither is text that does not parse.
    for (const Row& row : {Row{"1.0.0", false}, Row{"1.0.1", true}, Row{"1.1", true}, Row{"2.0", true},
                           Row{"0.9.9", false}, Row{"v1.0.0", false}, Row{"not a version", false}}) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(is_newer_version(row.version), row.newer);
    }
}

TEST(UpdateNames, ManifestUrlTagFileNameAndSignedText) {
    // The path picks the package kind from the flag, appimage or deb, under linux/x86_64.
    EXPECT_EQ(manifest_url("https://u.example/", true), "https://u.example/linux/x86_64/appimage.json");
    EXPECT_EQ(manifest_url("https://u.example/", false), "https://u.example/linux/x86_64/deb.json");
    EXPECT_EQ(package_file_name(VersionTriple{1, 2, 0}, true), "Brenlow-1.2.0-x86_64.AppImage");
    EXPECT_EQ(package_file_name(VersionTriple{1, 0, 1}, false), "brenlow_1.0.1_amd64.deb");
    const std::string hash(64, 'A');
    // The version is trimmed and the hash lower-cased, so " 1.0.1\n" with 64 A's gives "|1.0.1|"
    // followed by 64 a's. The hash length is not checked here, since "ab" passes.
    EXPECT_EQ(update_signing_message(platform_tag(true), " 1.0.1\n", hash),
              "brenlow-linux-x86_64-appimage-update|1.0.1|" + std::string(64, 'a'));
    EXPECT_EQ(update_signing_message(platform_tag(false), "1.0.1", "ab"), "brenlow-linux-x86_64-deb-update|1.0.1|ab");
    EXPECT_EQ(http_status_text(404), "HTTP 404 Not Found");
    // A code with no known reason phrase gets a fixed placeholder text.
    EXPECT_EQ(http_status_text(599), "HTTP 599 <unknown status code>");
}

// Packages are saved in the user's own data directory, not in the shared temporary one.
TEST(UpdateNames, PackagesGoToTheDataDirectory) {
    test::TempDir dir;
    test::ScopedEnv data("BRENLOW_DATA_DIR", dir.path().string());
    EXPECT_EQ(default_update_dir(), dir.path() / "updates");
}

TEST(UpdateManifestReader, AcceptsOnlyWellFormedManifests) {
    struct Row {
        const char* name;
        std::string body;
        bool valid;
    };
    // The four required members, each a string. notes is optional, but when present it must be a
    // string.
    const std::string members = R"("version":"1.0.1","url":"https://u/p","sha256":"ab","signature":"cw==")";
    const std::vector<Row> rows = {
        {"all members", "{" + members + R"(,"notes":"n"})", true},
        {"without notes", "{" + members + "}", true},
        {"unknown member ignored, white space around", " {" + members + R"(,"extra":[1]} )" "\n", true},
        {"without signature", R"({"version":"1.0.1","url":"https://u/p","sha256":"ab"})", false},
        {"member twice", "{" + members + R"(,"version":"2.0"})", false},
        {"wrong type", R"({"version":1,"url":"https://u/p","sha256":"ab","signature":"cw=="})", false},
        {"notes of the wrong type", "{" + members + R"(,"notes":null})", false},
        {"text after the object", "{" + members + "} x", false},
        {"an array", "[\"1.0.1\",\"u\",\"ab\",\"cw==\"]", false},
        {"not JSON", "<html>", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = parse_manifest(row.body);
        EXPECT_EQ(manifest.has_value(), row.valid);
    }
    auto full = parse_manifest("{" + members + "}");
    ASSERT_TRUE(full);
    // A missing notes member is read as empty text.
    EXPECT_EQ(*full, (UpdateManifest{"1.0.1", "https://u/p", "ab", "cw==", ""}));
}

TEST(UpdateUrls, HttpsEverywhereAndPlainHttpOnlyToThisComputer) {
    struct Row {
        const char* url;
        bool allowed;
    };
    for (const Row& row : {Row{"https://updates.example/p", true}, Row{"HTTPS://updates.example/p", true},
                           Row{"http://127.0.0.1:8080/p", true}, Row{"http://127.1.2.3/p", true},
                           Row{"http://localhost/p", true}, Row{"http://[::1]:81/p", true},
                           Row{"http://updates.example/p", false}, Row{"http://127.0.0.1@evil.example/p", false},
                           Row{"http://127.0.0.1.evil.example/p", false}, Row{"http://128.0.0.1/p", false},
                           Row{"ftp://127.0.0.1/p", false}, Row{"https:///p", false}, Row{"/p", false}}) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(update_url_allowed(row.url), row.allowed);
    }
}

TEST(UpdateUrls, PackageUrlsStayUnderTheBaseWithoutDotSegments) {
    const std::string base = "https://updates.example/brenlow/";
    struct Row {
        const char* name;
        std::string url;
        bool allowed;
    };
    // A package URL must start with the full base, including its final slash. A path segment of .
    // or .. is refused even when its dots are percent-encoded in either case, or when it sits
    // between encoded slashes or raw or encoded backslashes. Dots inside names, three dots, and
    // anything in the query all pass.
    const Row rows[] = {
        {"a file under the base", base + "linux/x86_64/Brenlow-1.0.1.AppImage", true},
        {"dots inside names", base + "v1.0.1/pkg..deb", true},
        {"three dots are a name", base + ".../pkg", true},
        {"dots in the query only", base + "pkg?from=../x", true},
        {"parent segment", base + "../other/pkg", false},
        {"parent segment at the end", base + "linux/..", false},
        {"current segment", base + "./pkg", false},
        {"encoded parent segment", base + "%2e%2E/other/pkg", false},
        {"half encoded parent segment", base + "linux/.%2e/pkg", false},
        {"parent segments between encoded slashes", base + "..%2f..%2Fother/pkg", false},
        {"parent segment after an encoded backslash", base + "linux%5c../pkg", false},
        {"parent segment after a backslash", base + "linux\\..\\pkg", false},
        {"an encoded slash inside a name", base + "linux%2fpkg", true},
        {"another host", "https://elsewhere.example/brenlow/pkg", false},
        {"a shorter prefix", base.substr(0, base.size() - 1), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(package_url_allowed(row.url, base), row.allowed);
    }
}

TEST(UpdateUrls, ResolvesRedirectLocations) {
    // Resolution follows URL reference rules: an absolute URL is kept, a scheme-relative one takes
    // https, an absolute path replaces the path, a bare name replaces the last segment, and a
    // query alone keeps the path. A blank location gives nullopt.
    const std::string base = "https://u.example/a/b/file.json?x=1";
    EXPECT_EQ(resolve_redirect(base, "https://cdn.example/p"), "https://cdn.example/p");
    EXPECT_EQ(resolve_redirect(base, "//cdn.example/p"), "https://cdn.example/p");
    EXPECT_EQ(resolve_redirect(base, "/root/p"), "https://u.example/root/p");
    EXPECT_EQ(resolve_redirect(base, "other.bin"), "https://u.example/a/b/other.bin");
    EXPECT_EQ(resolve_redirect(base, "?y=2"), "https://u.example/a/b/file.json?y=2");
    EXPECT_EQ(resolve_redirect(base, "  "), std::nullopt);
}


// Converts only ASCII letters, which is enough for a hexadecimal digest.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(UpdateVerification, ReportsTheFirstFailingCheck) {
    const TestSigner signer;
    const std::string package = "package bytes";
    const std::string digest = sha256_of(package);
    const std::string tag = platform_tag(false);
    const std::string good_signature = signer.sign(update_signing_message(tag, "1.0.1", digest));
    auto manifest = [&](std::string sha, std::string signature) {
        // The padded version shows that it is trimmed before it enters the signed text.
        return UpdateManifest{" 1.0.1 ", "https://u/p", std::move(sha), std::move(signature), ""};
    };
    std::vector<std::uint8_t> short_signature(63, 1);
    std::vector<std::uint8_t> long_signature(65, 1);
    std::vector<std::uint8_t> not_a_point(32, 0);
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    struct Row {
        const char* name;
        UpdateManifest manifest;
        std::string key;
        std::optional<std::string> error;
    };
    // The checks run in this order: the hash, then the key's base64, length and curve point, then
    // the signature's base64 and 64-byte length, then the signature over platform, version and
    // hash. Rows that break an early check also carry bad later values, which proves the order.
    // The first row shows that hash case, a trailing newline and white space around the signature
    // are all tolerated.
    const std::vector<Row> rows = {
        {"valid, hash in upper case with a newline", manifest(upper(digest) + "\n", " " + good_signature + "\n"),
         signer.public_base64(), std::nullopt},
        {"hash differs (before a bad key and signature)", manifest(sha256_of("other"), "!"), "bad",
         "SHA-256 não confere"},
        {"hash of another length", manifest(digest.substr(1), good_signature), signer.public_base64(),
         "SHA-256 não confere"},
        {"key not base64 (before a bad signature)", manifest(digest, "!"), "not base64", "chave pública inválida"},
        {"key of 31 bytes", manifest(digest, good_signature), encode_base64(std::vector<std::uint8_t>(31, 1)),
         "chave pública inválida"},
        {"key that is not a point", manifest(digest, good_signature), encode_base64(not_a_point),
         "chave pública inválida"},
        {"signature not base64", manifest(digest, "%%%%"), signer.public_base64(), "assinatura malformada"},
        {"signature of 63 bytes", manifest(digest, encode_base64(short_signature)), signer.public_base64(),
         "assinatura malformada"},
        {"signature of 65 bytes", manifest(digest, encode_base64(long_signature)), signer.public_base64(),
         "assinatura malformada"},
        {"signature over another version", manifest(digest, signer.sign(update_signing_message(tag, "1.0.2", digest))),
         signer.public_base64(), "assinatura inválida"},
        {"signature for the other platform",
         manifest(digest, signer.sign(update_signing_message(platform_tag(true), "1.0.1", digest))),
         signer.public_base64(), "assinatura inválida"},
        {"signature by another key", manifest(digest, TestSigner().sign(update_signing_message(tag, "1.0.1", digest))),
         signer.public_base64(), "assinatura inválida"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = verify_package(digest, row.manifest, tag, row.key);
        if (row.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

class UpdateFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend().reset();
        // A new client with a 20 s overall timeout for each test, against the reset shared
        // backend.
        auto made = HttpClient::create({.user_agent = "Brenlow-Desktop/1.0.0", .total_timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(made.has_value());
        client = *made;
    }
    static LocalBackend& backend() { return LocalBackend::shared(); }
    // A file written through the backend's control path is then served under its update base URL.
    void put_file(const std::string& rel, std::string_view bytes) {
        auto reply = backend().request("PUT", "/__control/updates/" + rel, bytes);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    std::string url(const std::string& rel) const { return backend().update_base_url() + rel; }
    // Runs the fetch coroutine on the runner until it finishes, using the default limits unless a
    // test gives its own.
    Result<std::string, std::string> fetch(const std::string& rel, UpdateFetchLimits limits = {}) {
        return runner.run(fetch_update_resource(*client, url(rel), limits));
    }
    std::shared_ptr<HttpClient> client;
    CoroRunner runner;
};

TEST_F(UpdateFetchTest, ReadsTheBodyAndFollowsAllowedRedirects) {
    put_file("a/real.bin", "payload");
    // The relative Location resolves against /updates/a/moved.bin to /updates/a/real.bin, which is
    // allowed, so exactly two requests reach the server.
    backend().add_fault({{"method", "GET"}, {"path", "/updates/a/moved.bin"}, {"status", 302},
                         {"headers", {{"Location", "real.bin"}}}, {"body", ""}});
    auto body = fetch("a/moved.bin");
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "payload");
    auto log = backend().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["path"], "/updates/a/real.bin");
}

TEST_F(UpdateFetchTest, FailuresAsTexts) {
    // 1001 bytes is one over the 1000-byte limit used below, and 1000 bytes is exactly at it,
    // which passes.
    put_file("big.bin", std::string(1001, 'x'));
    put_file("exact.bin", std::string(1000, 'x'));
    backend().add_fault({{"method", "GET"}, {"path", "/updates/plain.bin"}, {"status", 302},
                         {"headers", {{"Location", "http://updates.example.test/pkg.bin"}}}, {"body", ""}});
    // The redirect points at itself and is served 20 times, more than a limit of 3 allows.
    backend().add_fault({{"method", "GET"}, {"path", "/updates/loop.bin"}, {"status", 301}, {"times", 20},
                         {"headers", {{"Location", "/updates/loop.bin"}}}, {"body", ""}});
    backend().add_fault({{"method", "GET"}, {"path", "/updates/gone.bin"}, {"status", 410}, {"body", "gone"}});

    EXPECT_EQ(fetch("missing.bin").error(), "HTTP 404 Not Found");
    EXPECT_EQ(fetch("gone.bin").error(), "HTTP 410 Gone");
    EXPECT_EQ(fetch("big.bin", {.max_body_bytes = 1000}).error(), "response body larger than 1000 bytes");
    EXPECT_TRUE(fetch("exact.bin", {.max_body_bytes = 1000}).has_value());
    EXPECT_EQ(fetch("plain.bin").error(),
              "refused URL: only https, or http to this computer (http://updates.example.test/pkg.bin)");
    EXPECT_EQ(fetch("loop.bin", {.max_redirects = 3}).error(), "too many redirects");

    // A starting URL that is not allowed fails before any request is made.
    auto refused = runner.run(fetch_update_resource(*client, "http://updates.example.test/x.json"));
    EXPECT_EQ(refused.error(), "refused URL: only https, or http to this computer (http://updates.example.test/x.json)");

    // libcurl retries once on a reused connection that closes without a reply.
    backend().add_fault({{"method", "GET"}, {"path", "/updates/drop.bin"}, {"action", "drop"}, {"times", 3}});
    // With three drops, the single retry also gets no reply, so the fetch reports a send error.
    EXPECT_EQ(fetch("drop.bin").error(), "error sending request for url (" + url("drop.bin") + ")");
}

// A download that began over https never continues over plain http, not even to this computer.
TEST_F(UpdateFetchTest, ARedirectNeverGoesFromHttpsToPlainHttp) {
    test::TempDir dir;
    const auto cert = (dir.path() / "cert.pem").string();
    const auto key = (dir.path() / "key.pem").string();
    // The paths are quoted for the shell because they come from the temporary directory.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=brenlow-test -addext subjectAltName=IP:127.0.0.1 -keyout '" + key +
                                "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    test::LocalBackendOptions options;
    options.tls_cert = cert;
    options.tls_key = key;
    options.max_seconds = 60;
    LocalBackend tls(options);
    ASSERT_EQ(tls.update_base_url().rfind("https://", 0), 0u);
    // ca_file makes only this client trust the self-signed certificate.
    auto made = HttpClient::create({.user_agent = "Brenlow-Desktop/1.0.0", .total_timeout = std::chrono::seconds(20),
                                    .ca_file = cert});
    ASSERT_TRUE(made.has_value());

    // The plain file is on the shared http backend, so its request log shows whether a downgraded
    // request was ever sent.
    put_file("plain.bin", "over plain http");
    ASSERT_EQ(tls.request("PUT", "/__control/updates/secure.bin", "over https").status, 200);
    tls.add_fault({{"method", "GET"}, {"path", "/updates/to-https.bin"}, {"status", 302},
                   {"headers", {{"Location", "/updates/secure.bin"}}}, {"body", ""}});
    tls.add_fault({{"method", "GET"}, {"path", "/updates/to-http.bin"}, {"status", 302},
                   {"headers", {{"Location", url("plain.bin")}}}, {"body", ""}});

    auto secure = runner.run(fetch_update_resource(**made, tls.update_base_url() + "to-https.bin"));
    ASSERT_TRUE(secure.has_value()) << secure.error();
    EXPECT_EQ(*secure, "over https");

    // The count before the fetch; if it is unchanged afterwards, the redirect was refused before
    // any connection to plain http.
    auto since = backend().requests().size();
    auto downgraded = runner.run(fetch_update_resource(**made, tls.update_base_url() + "to-http.bin"));
    ASSERT_FALSE(downgraded.has_value());
    EXPECT_EQ(downgraded.error(), "refused redirect from https to plain http (" + url("plain.bin") + ")");
    EXPECT_EQ(backend().requests().size(), since) << "nothing was asked over plain http";
    tls.stop();
}

}  // namespace
}  // namespace brenlow
