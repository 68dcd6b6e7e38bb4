/*
 * Checks the screenshot QR scan end to end. A fake portal on a private bus names a capture file,
 * and scan_screenshot_qr reads it, leaves its result in a shared slot and calls the show-window
 * and wake callbacks, which scan() counts. The files come from qrencode and convert, and the tests
 * check which named files are deleted afterwards and which are kept. A last test swaps libwebp's
 * processor probe so that it holds the decoder lock while a child job is forked, showing the fork
 * does not land mid-decode.
 */
#include "platform/linux/screen_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/bus_fixture.hpp"
#include "platform/linux/child_job.hpp"

// libwebp probes the processor's features through this pointer, which it exports, and calls it while it
// holds the lock of its initialisation, a lock it takes on every decode.
extern "C" int (*VP8GetCPUInfo)(int);

namespace brenlow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A QR image made by qrencode.
fs::path make_qr(const fs::path& path, const std::string& text) {
    // Waits for qrencode to finish so the file exists before the path is returned.
    test::ChildProcess qrencode({"qrencode", "-o", path.string(), text}, test::environment_with({}));
    qrencode.finish();
    return path;
}

// A readable form of a slot's value, for comparisons.
std::string describe(const QrScanResult& result) {
    if (const auto* scanned = std::get_if<QrScanned>(&result)) {
        std::string out = "scanned:";
        for (const auto& text : scanned->texts) out += " [" + text + "]";
        return out;
    }
    if (const auto* error = std::get_if<QrScanError>(&result)) return "error: " + error->message;
    // Neither alternative is set, so the slot held nothing.
    return "empty";
}

struct ScanOutcome {
    QrScanResult result;
    int shown = 0;
    int woken = 0;
};

ScanOutcome scan(const test::PrivateBus& bus) {
    auto slot = std::make_shared<QrScanSlot>();
    ScanOutcome outcome;
    // Both callbacks only count their calls. The slot is taken right after the call returns, so
    // the result must already be in it.
    scan_screenshot_qr({.slot = slot,
                        .request_show_window = [&] { ++outcome.shown; },
                        .wake_ui = [&] { ++outcome.woken; },
                        .portal = {.bus_address = bus.address(), .response_limit = 10s},
                        .settle = 10ms});
    outcome.result = slot->take();
    return outcome;
}

json file_response(const fs::path& path) { return {{"uri", {{"type", "s"}, {"value", "file://" + path.string()}}}}; }

TEST(ScreenScan, CaptureWithACodeIsScannedAndDeleted) {
    test::TempDir dir;
    const fs::path shot = make_qr(dir.path() / "Captura de tela.png", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV");
    test::PrivateBus bus;
    // The uri percent-encodes the spaces of the real file name, so the scan only finds the file
    // once it decodes the name.
    json response = {{"uri", {{"type", "s"}, {"value", "file://" + (dir.path() / "Captura%20de%20tela.png").string()}}}};
    test::FakeService portal(bus, "fake_portal.py", {response.dump()});
    ASSERT_TRUE(portal.ready());

    const ScanOutcome outcome = scan(bus);
    EXPECT_EQ(describe(outcome.result), "scanned: [otpauth://totp/A?secret=JBFHX9CSUMMI2IFV]");
    // A capture that was scanned is removed afterwards.
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_EQ(outcome.shown, 1);
    EXPECT_EQ(outcome.woken, 1);
}

TEST(ScreenScan, OutcomesOfTheCaptureAndItsFile) {
    test::TempDir dir;
    const fs::path victim = dir.path() / "precious.png";
    make_qr(victim, "keep me");
    struct Row {
        const char* name;
        std::function<fs::path()> prepare;  // the file the portal names
        json extra;
        QrScanResult expected;
        // Whether the named path itself should survive. An own regular file is deleted even when
        // it cannot be read; links, others' files, directories and cancelled captures are left
        // alone.
        bool file_remains;
    };
    const std::vector<Row> rows = {
        {"no code", [&] { 
             const fs::path p = dir.path() / "blank.png";
             test::ChildProcess c({"/usr/bin/convert", "-size", "64x64", "xc:white", p.string()}, test::environment_with({}));
             c.finish();
             return p; },
         json::object(), QrScanned{}, false},
        {"a PNG named as a JPEG", [&] { return make_qr(dir.path() / "shot.jpg", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV"); },
         json::object(), QrScanError{"Não foi possível ler a captura."}, false},
        {"not an image", [&] {
             const fs::path p = dir.path() / "garbage.png";
             std::ofstream(p) << "not a png";
             return p; },
         json::object(), QrScanError{"Não foi possível ler a captura."}, false},
        {"symbolic link to another file", [&] {
             const fs::path p = dir.path() / "link.png";
             fs::create_symlink(victim, p);
             return p; },
         json::object(), QrScanError{"Não foi possível ler a captura."}, true},
        {"someone else's file", [&] {
             const fs::path p = make_qr(dir.path() / "theirs.png", "theirs");
             // Owned by the next user id, so the file is not the process's own.
             if (::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
             return p; },
         json::object(), QrScanError{"Não foi possível ler a captura."}, true},
        {"a directory", [&] {
             const fs::path p = dir.path() / "folder.png";
             fs::create_directories(p);
             return p; },
         json::object(), QrScanError{"Não foi possível ler a captura."}, true},
        {"cancelled", [&] { return victim; }, json{{"code", 1}}, QrScanError{"A captura foi cancelada."}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path named = row.prepare();
        json config = file_response(named);
        // Merges the row's extra keys, such as a failure code, into the response that names the
        // file.
        config.update(row.extra);
        test::PrivateBus bus;
        test::FakeService portal(bus, "fake_portal.py", {config.dump()});
        ASSERT_TRUE(portal.ready());
        const ScanOutcome outcome = scan(bus);
        EXPECT_EQ(describe(outcome.result), describe(row.expected));
        std::error_code ignored;
        // symlink_status checks the link itself rather than its target, and the error_code
        // overload keeps a missing path from throwing.
        EXPECT_EQ(fs::exists(fs::symlink_status(named, ignored)), row.file_remains);
        // In every row the victim, which the link points to, must still exist.
        EXPECT_TRUE(fs::exists(victim));
        // The window is shown and the interface woken exactly once in every outcome, failures
        // included.
        EXPECT_EQ(outcome.shown, 1);
        EXPECT_EQ(outcome.woken, 1);
    }
}

TEST(ScreenScan, ForgedResponseDeletesNothing) {
    test::TempDir dir;
    const fs::path victim = make_qr(dir.path() / "precious.png", "keep me");
    test::PrivateBus bus;
    test::FakeService portal(bus, "fake_portal.py",
                             {json{{"forge", "file://" + victim.string()}, {"code", 1}}.dump()});
    ASSERT_TRUE(portal.ready());
    const ScanOutcome outcome = scan(bus);
    EXPECT_EQ(describe(outcome.result), "error: A captura foi cancelada.");
    EXPECT_TRUE(fs::exists(victim));
}

TEST(ScreenScan, NoPortalStillBringsTheWindowBack) {
    test::PrivateBus bus;
    const ScanOutcome outcome = scan(bus);
    EXPECT_EQ(describe(outcome.result), "error: A captura de tela não está disponível neste sistema.");
    EXPECT_EQ(outcome.shown, 1);
}

// A probe of libwebp's that keeps its lock held until this process has a child, as if the thread that
// decodes were caught there by a fork; after 3 s without one it lets go.
std::atomic<bool> probe_holds_lock{false};
int probe_holding_the_lock(int) {
    // Only the first call holds on; every later call returns at once.
    if (probe_holds_lock.exchange(true)) return 0;
    const std::string children = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(children);
        // A non-empty children list means the process has forked, so the lock can be let go.
        if (in.peek() != std::ifstream::traits_type::eof()) break;
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

TEST(ScreenScan, NoChildJobIsForkedWhileACaptureIsDecoded) {
    test::TempDir dir;
    const fs::path capture = dir.path() / "capture.webp";
    test::ChildProcess convert({"/usr/bin/convert", make_qr(dir.path() / "qr.png", "otpauth://totp/A?secret=JBSWY3DP").string(),
                                capture.string()},
                               test::environment_with({}));
    convert.finish();
    std::ifstream in(capture, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(bytes.empty());

    // Saved here and restored after the join, so other tests keep libwebp's own probe.
    const auto probe = VP8GetCPUInfo;
    VP8GetCPUInfo = probe_holding_the_lock;
    bool decoded = false;
    std::thread screen_scan([&] { decoded = take_capture_file(capture.string()).has_value(); });
    // Waits up to ten seconds for the decode to reach the probe and hold the lock.
    for (int i = 0; i < 1000 && !probe_holds_lock; ++i) std::this_thread::sleep_for(10ms);
    // A file read's child decodes the same format meanwhile.
    auto answer = run_child_job(
        [&bytes] {
            auto image = decode_image(bytes);
            return image ? std::to_string(image->width) : std::string("no image");
        },
        10s, 64);
    screen_scan.join();
    VP8GetCPUInfo = probe;
    ASSERT_TRUE(probe_holds_lock);
    EXPECT_TRUE(decoded);
    // A fork made while the lock was held would leave the child with that lock taken and no thread
    // to release it, so no answer would come. The probe lets go after 3 s without a child, so a
    // fork that waits for the decode still gets its answer.
    ASSERT_TRUE(answer) << "the child waited for a lock held by a thread it does not have";
    EXPECT_NE(*answer, "no image");
}

TEST(ScreenScan, PathWithANulIsRefused) {
    // The 12-character string keeps its embedded NUL, which must be refused instead of cutting the
    // path short.
    EXPECT_EQ(take_capture_file(std::string("/tmp/a\0b.png", 12)).error(), CaptureFileError::Refused);
}

}  // namespace
}  // namespace brenlow
