/*
 * Drives the update job against the local backend. check_for_update reads a manifest and sets the
 * update status. download_update fetches and verifies a package into a private directory and
 * records it as pending. install_update replaces the AppImage or hands a Debian package to the
 * system opener. The fixture builds each UpdateContext from shared state, a wake counter, an HTTP
 * client, the pending slot and an UpdateConfig whose environment lookups read a map, while publish
 * uploads a package with a manifest signed by a test key, so the real verification path runs.
 * Statuses are compared as the short strings status_text builds.
 */
#include "worker/update.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/instance_guard.hpp"
#include "core/json.hpp"
#include "core/sodium_init.hpp"
#include "fixtures/update/test_signer.hpp"
#include "core/temp_dir.hpp"
#include "net/coro_runner.hpp"
#include "support/local_backend.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using test::CoroRunner;
using test::LocalBackend;
using test::sha256_of;
using test::TestSigner;
using test::ScopedEnv;
using test::TempDir;


// Reads the whole file as bytes. A missing file gives an empty string, because the stream fails
// without throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The inner scope closes the stream before the mode is set, so the file is complete on disk when
// its permissions change. The default mode is 0600.
void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::permissions(path, perms);
}

// Uses lstat, so a symlink reports its own mode rather than its target's. Only the permission and
// special bits are kept, and a failed call gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Waits until the file exists and is not empty (a started process writes it).
bool wait_for_file(const fs::path& path) {
    // Up to 500 tries 10 ms apart, about five seconds in all. An existing but empty file keeps the
    // loop waiting, since the process may not have written to it yet.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (fs::exists(path, error) && fs::file_size(path, error) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Turns a status into the text the tests compare: the alternative's name, plus the version for
// Available and the error for Failed, for example "Available 1.2".
std::string status_text(const UpdateStatus& status) {
    struct Visitor {
        std::string operator()(const UpdateStatus::Idle&) const { return "Idle"; }
        std::string operator()(const UpdateStatus::Checking&) const { return "Checking"; }
        std::string operator()(const UpdateStatus::UpToDate&) const { return "UpToDate"; }
        std::string operator()(const UpdateStatus::Available& a) const { return "Available " + a.manifest.version; }
        std::string operator()(const UpdateStatus::Downloading&) const { return "Downloading"; }
        std::string operator()(const UpdateStatus::Ready&) const { return "Ready"; }
        std::string operator()(const UpdateStatus::Failed& f) const { return "Failed " + f.error; }
    };
    return std::visit(Visitor{}, status.value);
}

class UpdateJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend().reset();
        // Creating the client can fail, and the fixture then stops the test rather than use an
        // empty pointer.
        auto made = HttpClient::create({.user_agent = "Brenlow-Desktop/1.0.0", .total_timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(made.has_value());
        client = *made;
        state = make_shared_state(Settings{});
        config.base_url = backend().update_base_url();
        config.public_key = signer.public_base64();
        config.download_dir = temp.path() / "data" / "updates";
        // Environment lookups read the env map, so a test picks the AppImage path just by adding
        // an APPIMAGE key, whatever its value.
        config.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
    }

    static LocalBackend& backend() { return LocalBackend::shared(); }

    UpdateContext context() {
        // The wake callback only counts its calls, so tests can check whether a repaint was asked
        // for.
        return UpdateContext{state, [this] { ++wakes; }, client, pending, config};
    }

    void put_file(const std::string& rel, std::string_view bytes) {
        // Stores the bytes in the backend's update area, at the given relative path.
        auto reply = backend().request("PUT", "/__control/updates/" + rel, bytes);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // A manifest for the package, signed for the platform the environment gives.
    UpdateManifest sign_manifest(const std::string& version, std::string_view package, const std::string& rel) {
        // The signed message combines the platform tag, the version and the package's SHA-256, so
        // changing any one of them invalidates the signature.
        const std::string digest = sha256_of(package);
        const bool appimage = env.contains("APPIMAGE");
        return UpdateManifest{version, backend().update_base_url() + rel, digest,
                              signer.sign(update_signing_message(platform_tag(appimage), version, digest)), "notas"};
    }

    // Serialises the manifest with the fields the check reads, notes included.
    static std::string manifest_json(const UpdateManifest& m) {
        return nlohmann::json{{"version", m.version}, {"url", m.url}, {"sha256", m.sha256},
                              {"signature", m.signature}, {"notes", m.notes}}
            .dump();
    }

    // Publishes a package and its manifest where a check looks for it.
    UpdateManifest publish(const std::string& version, std::string_view package) {
        // AppImage and Debian packages get separate file names and separate manifest files, so a
        // check sees only the manifest for its platform.
        const bool appimage = env.contains("APPIMAGE");
        const std::string rel = "packages/" + std::string(appimage ? "app-" : "deb-") + version;
        put_file(rel, package);
        UpdateManifest manifest = sign_manifest(version, package, rel);
        put_file(std::string("linux/x86_64/") + (appimage ? "appimage.json" : "deb.json"), manifest_json(manifest));
        return manifest;
    }

    void set_status(UpdateStatus status) {
        auto locked = state->lock();
        locked->update_status = std::move(status);
    }
    std::string status() {
        auto locked = state->lock();
        return status_text(locked->update_status);
    }
    void set_auto_update(bool on) {
        auto locked = state->lock();
        locked->settings.auto_update = on;
    }

    // Each job runs to its end on the CoroRunner before the helper returns, so the status can be
    // read right afterwards.
    void check(bool manual) { runner.run(check_for_update(context(), manual)); }
    void download() { runner.run(download_update(context())); }
    void install() { runner.run(install_update(context())); }

    // The paths of every request the backend has logged since it was reset or its log was cleared.
    [[nodiscard]] std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto& entry : backend().requests()) paths.push_back(entry["path"].get<std::string>());
        return paths;
    }

    TempDir temp;
    TestSigner signer;
    std::map<std::string, std::string> env;
    std::shared_ptr<HttpClient> client;
    SharedStateHandle state;
    std::optional<PendingUpdate> pending;
    UpdateConfig config;
    std::atomic<int> wakes{0};
    CoroRunner runner;
};

TEST_F(UpdateJobTest, ManualCheckStatuses) {
    struct Row {
        const char* name;
        std::function<void(UpdateJobTest&)> arrange;
        std::string expected;
    };
    // Every row answers this manifest path, using a fault to return a fixed body or status in
    // place of a published file.
    const std::string deb_json = "/updates/linux/x86_64/deb.json";
    auto body = [deb_json](std::string text) {
        return [deb_json, text](UpdateJobTest& t) {
            t.backend().add_fault({{"method", "GET"}, {"path", deb_json}, {"status", 200}, {"body", text}});
        };
    };
    // The digest and signature match no package, yet the newer-version row still ends Available,
    // so a check does not verify them.
    auto manifest_with = [](std::string version, std::string url) {
        return nlohmann::json{{"version", version}, {"url", url}, {"sha256", "ab"}, {"signature", "cw=="}}.dump();
    };
    const std::string base = backend().update_base_url();
    // Versions that are not newer, or are not versions at all, end UpToDate. With nothing
    // published, the path answers 404. The url must stay under the update base: a shorter prefix,
    // dot segments and encoded dot segments all count as leaving it, even for an older version.
    const std::vector<Row> rows = {
        {"same version", body(manifest_with("1.0.0", base + "p")), "UpToDate"},
        {"older version", body(manifest_with("0.9.9", base + "p")), "UpToDate"},
        {"version that is not one", body(manifest_with("latest", base + "p")), "UpToDate"},
        {"newer version", body(manifest_with("1.0.1", base + "p")), "Available 1.0.1"},
        {"status 404", [](UpdateJobTest&) {}, "Failed HTTP 404 Not Found"},
        {"status 503",
         [deb_json](UpdateJobTest& t) {
             t.backend().add_fault({{"method", "GET"}, {"path", deb_json}, {"status", 503}, {"body", "{}"}});
         },
         "Failed HTTP 503 Service Unavailable"},
        {"body not JSON", body("<html>"), "Failed error decoding response body"},
        {"manifest without signature",
         body(nlohmann::json{{"version", "1.0.1"}, {"url", base + "p"}, {"sha256", "ab"}}.dump()),
         "Failed error decoding response body"},
        {"old version whose url is elsewhere", body(manifest_with("0.1", "https://elsewhere.example/p")),
         "Failed URL de atualização inesperada"},
        {"url that only shares a shorter prefix", body(manifest_with("2.0", base.substr(0, base.size() - 1))),
         "Failed URL de atualização inesperada"},
        {"url that climbs out of the base with dot segments", body(manifest_with("2.0", base + "../other/pkg")),
         "Failed URL de atualização inesperada"},
        {"url that climbs out with encoded dot segments", body(manifest_with("2.0", base + "linux/%2E%2e/%2e./pkg")),
         "Failed URL de atualização inesperada"},
        {"connection dropped",
         [deb_json](UpdateJobTest& t) {
             t.backend().add_fault({{"method", "GET"}, {"path", deb_json}, {"action", "drop"}, {"times", 3}});
         },
         "Failed error sending request for url (" + base + "linux/x86_64/deb.json)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend().reset();
        // Starting from Ready shows that a manual check overwrites whatever status came before.
        set_status(UpdateStatus::Ready{});
        wakes = 0;
        row.arrange(*this);
        check(true);
        EXPECT_EQ(status(), row.expected);
        EXPECT_GE(wakes.load(), 1);  // after Checking was set
        // None of these checks leaves a pending package.
        EXPECT_FALSE(pending.has_value());
    }
}

TEST_F(UpdateJobTest, AutomaticCheckWritesOnlyAvailableAndDownloadsWhenAllowed) {
    // Failures and versions that are not newer leave the status as it was, without a repaint.
    backend().add_fault({{"method", "GET"}, {"path", "/updates/linux/x86_64/deb.json"}, {"status", 500}});
    // An automatic check that gets a 500 changes nothing and leaves the status Idle.
    check(false);
    EXPECT_EQ(status(), "Idle");
    publish("1.0.0", "same");
    check(false);
    EXPECT_EQ(status(), "Idle");
    // No wake at all across both automatic checks, since neither one changed the status.
    EXPECT_EQ(wakes.load(), 0);

    // Newer with automatic updates off: Available, nothing downloaded.
    set_auto_update(false);
    const std::string package = "package 1.2";
    publish("1.2", package);
    // Clears the request log so that only the next check's requests are compared.
    backend().control("DELETE", "/requests");
    check(false);
    EXPECT_EQ(status(), "Available 1.2");
    // Only the manifest was fetched: with automatic updates off, the package is not downloaded.
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/updates/linux/x86_64/deb.json"});

    // Newer with automatic updates on, even after an earlier Ready: downloaded at once.
    set_auto_update(true);
    // An earlier Ready does not stop the automatic check from downloading the newer package.
    set_status(UpdateStatus::Ready{});
    check(false);
    EXPECT_EQ(status(), "Ready");
    ASSERT_TRUE(pending.has_value());
    // The file name writes version 1.2 as 1.2.0, in Debian's name_version_arch form, under
    // download_dir.
    EXPECT_EQ(pending->path, config.download_dir / "brenlow_1.2.0_amd64.deb");
    EXPECT_EQ(read_text(pending->path), package);
}

TEST_F(UpdateJobTest, AppImageEnvironmentFetchesTheAppImageManifest) {
    env["APPIMAGE"] = "";  // set, even empty
    publish("1.0.0", "x");
    check(true);
    EXPECT_EQ(status(), "UpToDate");
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/updates/linux/x86_64/appimage.json"});
}

TEST_F(UpdateJobTest, DownloadKeepsTheVerifiedPackageInAPrivateDirectory) {
    const std::string first = "first package";
    UpdateManifest manifest = publish("1.1", first);
    // The version gets surrounding spaces, a leading v and a newline, and the signature gets
    // padding. The signature is made over v1.1, so the download succeeds only because the
    // whitespace is trimmed before the message is built, while the file name still comes out as
    // 1.1.0.
    manifest.version = " v1.1 \n";
    manifest.signature = " " + signer.sign(update_signing_message(platform_tag(false), "v1.1", manifest.sha256)) + "\n";
    set_status(UpdateStatus::Available{to_status_manifest(manifest)});
    wakes = 0;
    download();
    EXPECT_EQ(status(), "Ready");
    EXPECT_GE(wakes.load(), 1);  // after Downloading was set
    ASSERT_TRUE(pending.has_value());
    const fs::path first_path = config.download_dir / "brenlow_1.1.0_amd64.deb";
    EXPECT_EQ(pending->path, first_path);
    EXPECT_EQ(read_text(first_path), first);
    // With the directory at 0700 and the file at 0600, only the owner can read the package.
    EXPECT_EQ(mode_of(config.download_dir), 0700u);
    EXPECT_EQ(mode_of(first_path), 0600u);

    // A second download replaces the pending update; the first file stays. A loose directory mode is
    // tightened, and a link planted at the file name is replaced, not written through.
    fs::permissions(config.download_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The directory was just loosened, and a symlink to a file outside it is waiting at the next
    // package's name. The next download must tighten the directory and replace the link.
    const fs::path elsewhere = temp.path() / "elsewhere";
    write_text(elsewhere, "untouched");
    fs::create_symlink(elsewhere, config.download_dir / "brenlow_2.0.0_amd64.deb");
    const std::string second = "second package";
    set_status(UpdateStatus::Available{to_status_manifest(publish("2.0", second))});
    download();
    EXPECT_EQ(status(), "Ready");
    EXPECT_EQ(pending->path, config.download_dir / "brenlow_2.0.0_amd64.deb");
    EXPECT_FALSE(fs::is_symlink(pending->path));
    EXPECT_EQ(read_text(pending->path), second);
    // The link's target is unchanged, so the download replaced the link rather than writing
    // through it.
    EXPECT_EQ(read_text(elsewhere), "untouched");
    EXPECT_EQ(read_text(first_path), first);
    EXPECT_EQ(mode_of(config.download_dir), 0700u);
}

TEST_F(UpdateJobTest, DownloadReportsTheFirstFailingCheckAndWritesNothing) {
    const std::string package = "the package";
    const std::string digest = sha256_of(package);
    const std::string tag = platform_tag(false);
    struct Row {
        const char* name;
        std::function<void(UpdateManifest&, UpdateConfig&)> spoil;
        std::string expected;
    };
    // Each row spoils several things at once, and the expected message names only the check that
    // runs first. This proves the order: HTTP status before the SHA-256, the SHA-256 before the
    // public key, and the key before the signature's form.
    const std::vector<Row> rows = {
        {"HTTP status (before every check below)",
         [](UpdateManifest& m, UpdateConfig& c) {
             m.url += "-missing";
             m.sha256 = std::string(64, '0');
             c.public_key = "bad";
         },
         "Failed HTTP 404 Not Found"},
        {"SHA-256 (before the key)",
         [](UpdateManifest& m, UpdateConfig& c) {
             m.sha256 = std::string(64, '0');
             c.public_key = "bad";
         },
         "Failed SHA-256 não confere"},
        {"public key (before the signature's form)",
         [](UpdateManifest& m, UpdateConfig& c) {
             m.signature = "***";
             // A 33-byte public key has the wrong length, and it is reported before the malformed
             // signature.
             c.public_key = encode_base64(std::vector<std::uint8_t>(33, 7));
         },
         "Failed chave pública inválida"},
        {"signature encoding (63 bytes)",
         [](UpdateManifest& m, UpdateConfig&) { m.signature = encode_base64(std::vector<std::uint8_t>(63, 1)); },
         "Failed assinatura malformada"},
        {"signature over another version",
         [&](UpdateManifest& m, UpdateConfig&) { m.signature = signer.sign(update_signing_message(tag, "1.0.2", digest)); },
         "Failed assinatura inválida"},
        {"size limit",
         [](UpdateManifest&, UpdateConfig& c) { c.max_package_bytes = 5; },
         "Failed response body larger than 5 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateManifest manifest = publish("1.0.1", package);
        // config is restored after each row, so every row spoils the fixture's own values.
        const UpdateConfig saved = config;
        row.spoil(manifest, config);
        set_status(UpdateStatus::Available{to_status_manifest(manifest)});
        download();
        config = saved;
        EXPECT_EQ(status(), row.expected);
        EXPECT_FALSE(pending.has_value());
        // On every failure, nothing is written under this version's file name.
        EXPECT_FALSE(fs::exists(config.download_dir / "brenlow_1.0.1_amd64.deb"));
    }
}

TEST_F(UpdateJobTest, DownloadRefusesARedirectToPlainHttp) {
    UpdateManifest manifest = publish("1.0.1", "p");
    const std::string path = manifest.url.substr(manifest.url.find("/updates/"));
    // The package URL answers with a redirect to plain http on another host, and the download must
    // refuse to follow it.
    backend().add_fault({{"method", "GET"}, {"path", path}, {"status", 302},
                         {"headers", {{"Location", "http://updates.example.test/brenlow.deb"}}}, {"body", ""}});
    set_status(UpdateStatus::Available{to_status_manifest(manifest)});
    download();
    EXPECT_EQ(status(), "Failed refused URL: only https, or http to this computer (http://updates.example.test/brenlow.deb)");
    EXPECT_FALSE(pending.has_value());
}

TEST_F(UpdateJobTest, DownloadDoesNothingUnlessAvailable) {
    // Every status other than Available makes download do nothing: no request, no wake, and the
    // status unchanged.
    for (UpdateStatus start : {UpdateStatus{UpdateStatus::Ready{}}, UpdateStatus{UpdateStatus::Failed{"x"}},
                               UpdateStatus{UpdateStatus::Downloading{}}, UpdateStatus{UpdateStatus::Idle{}}}) {
        const std::string before = status_text(start);
        SCOPED_TRACE(before);
        set_status(start);
        download();
        EXPECT_EQ(status(), before);
    }
    EXPECT_TRUE(requested_paths().empty());
    EXPECT_EQ(wakes.load(), 0);
}

class UpdateInstallTest : public UpdateJobTest {
protected:
    // Puts an executable AppImage in a temporary apps directory and points APPIMAGE at it, so
    // install targets that file. The published package is a shell script that, once started,
    // writes its argument count to the marker file.
    void SetUp() override {
        UpdateJobTest::SetUp();
        apps = temp.path() / "apps";
        fs::create_directories(apps);
        target = apps / "Brenlow-1.0.0-x86_64.AppImage";
        write_text(target, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
        marker = temp.path() / "started.txt";
        env["APPIMAGE"] = target.string();
        package = "#!/bin/sh\necho \"started $#\" > '" + marker.string() + "'\n";
        // Each hook records when it ran and whether the new program had already written the
        // marker, which shows the order around the start.
        config.before_appimage_start = [this] {
            hooks.push_back(fs::exists(marker) ? "before, started" : "before");
        };
        config.after_appimage_start = [this](bool started) { hooks.push_back(started ? "after ok" : "after failed"); };
    }
    // Downloads the new AppImage so that it is pending, as after an automatic check.
    void download_package() {
        // Published as 1.0.1, newer than the installed file's version.
        set_status(UpdateStatus::Available{to_status_manifest(publish("1.0.1", package))});
        download();
        ASSERT_EQ(status(), "Ready");
    }
    bool quit_requested() {
        auto locked = state->lock();
        return locked->quit_requested;
    }

    fs::path apps, target, marker;
    std::string package;
    std::vector<std::string> hooks;  // the instance hooks in the order they ran
};

TEST_F(UpdateInstallTest, AppImageIsReplacedStartedAndTheWindowAskedToQuit) {
    download_package();
    install();
    EXPECT_EQ(status(), "Ready");
    EXPECT_TRUE(quit_requested());
    // The target now holds the package, with mode 0755, and the temporary .update file beside it
    // is gone.
    EXPECT_EQ(read_text(target), package);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_FALSE(fs::exists(apps / ".Brenlow-1.0.0-x86_64.AppImage.update"));
    // The instance stopped serving before the new process ran, and let go of the lock after it started.
    EXPECT_EQ(hooks, (std::vector<std::string>{"before", "after ok"}));
    ASSERT_TRUE(wait_for_file(marker));
    // "started 0" shows that the new program ran with no arguments.
    EXPECT_EQ(read_text(marker), "started 0\n");
    EXPECT_TRUE(fs::exists(pending->path));  // the download stays where it is
}

TEST_F(UpdateInstallTest, UnwritableCopyGivesThePermissionMessageAndKeepsTheTarget) {
    download_package();
    // Running as root, a read-only directory would not stop the copy: a directory at the temporary name does.
    fs::create_directories(apps / ".Brenlow-1.0.0-x86_64.AppImage.update" / "inside");
    // The non-empty directory at the temporary name blocks the copy, which a read-only directory
    // would not do under root.
    install();
    const std::string prefix = "Failed sem permissão para atualizar em " + apps.string() + " (";
    // The message names the apps directory and ends with the system error in parentheses, which
    // varies, so only the prefix and the closing bracket are compared.
    EXPECT_EQ(status().substr(0, prefix.size()), prefix) << status();
    EXPECT_EQ(status().back(), ')');
    EXPECT_FALSE(quit_requested());
    EXPECT_TRUE(hooks.empty()) << "the instance was not touched";
    EXPECT_EQ(read_text(target), "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(pending.has_value());  // kept for another attempt

    // Once the obstacle is gone, the same package installs without a new download.
    fs::remove_all(apps / ".Brenlow-1.0.0-x86_64.AppImage.update");
    backend().control("DELETE", "/requests");
    install();
    EXPECT_TRUE(quit_requested());
    EXPECT_EQ(read_text(target), package);
    // The second install reuses the pending file, so no request reaches the backend.
    EXPECT_TRUE(requested_paths().empty());
}

TEST_F(UpdateInstallTest, AnAppImageThatCannotStartLeavesThisProcessTheGuardedPrimary) {
    // The instance of this process, wired to the updater as start-up wires it.
    const fs::path data = temp.path() / "data";
    fs::create_directories(data);
    // This process claims the data directory as primary and starts an instance server.
    InstanceClaim claim = claim_instance(data, std::nullopt, std::chrono::seconds(1));
    ASSERT_EQ(claim.outcome, InstanceClaim::Outcome::Primary);
    const std::string token = *make_instance_token();
    std::atomic<int> requests{0};
    std::shared_ptr<InstanceServer> server =
        InstanceServer::start(*become_primary_instance(data, token), [&](InstanceRequest) { ++requests; });
    auto primary = std::make_shared<PrimaryInstance>(data, std::move(*claim.lock), token, server);
    // The hooks pause the instance before the start, then release it only if the new program
    // started and resume it otherwise.
    config.before_appimage_start = [primary] { primary->pause_for_successor(); };
    config.after_appimage_start = [primary](bool started) {
        if (started) primary->release();
        else primary->resume();
    };

    package = "not a program\n";  // neither a script nor an executable: the start fails
    download_package();
    install();
    // The exec fails with ENOEXEC, and that error's text becomes the Failed status.
    EXPECT_EQ(status(), "Failed " + os_error_text(ENOEXEC));
    EXPECT_FALSE(quit_requested());
    // A later start is handed to this process instead of becoming a second primary.
    EXPECT_EQ(claim_instance(data, std::nullopt, std::chrono::seconds(1)).outcome, InstanceClaim::Outcome::Forwarded);
    // resume kept this process the primary, so a new claim is forwarded to it and its server
    // counts exactly one request.
    EXPECT_EQ(requests.load(), 1);
    // Releases the instance so its lock does not outlive the test.
    primary->release();
}

TEST_F(UpdateInstallTest, PackageChangedAfterTheDownloadIsNotInstalled) {
    download_package();
    // Makes the file writable by its owner, then rewrites it with extra bytes so its digest no
    // longer matches the manifest.
    fs::permissions(pending->path, fs::perms::owner_read | fs::perms::owner_write);
    write_text(pending->path, package + "tampered");
    install();
    // Install checks the digest again before copying, so the altered file is refused and both the
    // target and the temporary name stay as they were.
    EXPECT_EQ(status(), "Failed SHA-256 não confere");
    EXPECT_FALSE(quit_requested());
    EXPECT_EQ(read_text(target), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(apps / ".Brenlow-1.0.0-x86_64.AppImage.update"));
}

TEST_F(UpdateInstallTest, AppImagePathWithoutParentIsRefused) {
    download_package();
    // "/" has no parent directory, so install refuses it before touching anything.
    env["APPIMAGE"] = "/";
    install();
    EXPECT_EQ(status(), "Failed caminho do AppImage inválido");
    EXPECT_FALSE(quit_requested());
}

TEST_F(UpdateJobTest, DebianPackageIsDownloadedThenHandedToTheOpener) {
    // A stand-in opener on PATH that records the arguments it was given, one per line.
    const fs::path bin = temp.path() / "bin";
    const fs::path recorded = temp.path() / "opener-args.txt";
    fs::create_directories(bin);
    // A script named xdg-open writes each argument it receives on its own line to the recorded
    // file.
    write_text(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + recorded.string() + "'\n",
               fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    // Puts bin first on PATH, falling back to /usr/bin:/bin when PATH is unset.
    ScopedEnv path("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));

    // InstallUpdate pressed while Available downloads first and installs in the same command.
    set_status(UpdateStatus::Available{to_status_manifest(publish("1.3.5", "deb bytes"))});
    // From Available, install downloads and then opens the package in one command. The status ends
    // Idle, and a toast asks the person to finish in the window that opened, without a quit
    // request.
    install();
    EXPECT_EQ(status(), "Idle");
    {
        auto locked = state->lock();
        ASSERT_TRUE(locked->toast.has_value());
        EXPECT_EQ(locked->toast->text, "Conclua a instalação na janela que abriu e depois reabra o Brenlow.");
        EXPECT_FALSE(locked->quit_requested);
    }
    ASSERT_TRUE(wait_for_file(recorded));
    const fs::path package_path = config.download_dir / "brenlow_1.3.5_amd64.deb";
    // The opener got exactly one argument: the downloaded package's path.
    EXPECT_EQ(read_text(recorded), package_path.string() + "\n");
    EXPECT_TRUE(fs::exists(package_path));
}

TEST_F(UpdateJobTest, BuildWithoutKeyNeverChecksDownloadsOrInstalls) {
    // An empty public key marks a build that does not look for updates.
    config.public_key.clear();
    const UpdateManifest manifest = publish("2.0", "p");
    check(false);
    EXPECT_EQ(status(), "Idle") << "an automatic check changes nothing";
    // Asked by the person, the check says this build does not look for updates.
    check(true);
    EXPECT_EQ(status(), "Failed Esta versão não procura atualizações.");
    set_status(UpdateStatus::Idle{});
    set_status(UpdateStatus::Available{to_status_manifest(manifest)});
    // With no key, install neither downloads nor changes the Available status, and no request
    // reaches the backend.
    install();
    EXPECT_EQ(status(), "Available 2.0");
    EXPECT_TRUE(requested_paths().empty());
    EXPECT_EQ(wakes.load(), 0);
}

TEST_F(UpdateJobTest, InstallWithoutAnythingToInstallChangesNothing) {
    // UpToDate has no package and nothing pending, so install does nothing and makes no request.
    set_status(UpdateStatus::UpToDate{});
    install();
    EXPECT_EQ(status(), "UpToDate");
    EXPECT_TRUE(requested_paths().empty());
}

}  // namespace
}  // namespace brenlow
