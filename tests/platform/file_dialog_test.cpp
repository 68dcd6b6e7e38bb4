/*
 * Tests the Linux file dialog from its pure pieces outward. First come the functions that turn a
 * portal reply code and URI list, or a zenity exit status and output, into a FileDialogResult, and
 * the argument vector built for zenity. Then come whole runs of run_file_dialog against a fake
 * portal service on a private bus and against a stub zenity found on PATH. The portal tests read
 * back the request the fake logged as a "chooser " JSON line. A last test drives
 * start_file_dialog, which reports through a FileDialogSlot and a wake callback.
 */
#include "platform/linux/file_dialog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "platform/bus_fixture.hpp"

namespace brenlow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A save request with a proposed name and one single-extension filter; the zenity and portal
// checks below expect that extension in both lower and upper case.
const FileDialogRequest kit_request{
    .kind = FileDialogKind::Save,
    .title = "Salvar kit de recuperação",
    .proposed_name = "Kit de recuperação do Brenlow.html",
    .filters = {{.name = "Página HTML", .extensions = {"html"}}},
};

// An open request without a proposed name whose filter also has MIME types: the portal request
// carries them after the globs, and zenity gets only the globs.
const FileDialogRequest image_request{
    .kind = FileDialogKind::Open,
    .title = "Abrir imagem",
    .filters = {{.name = "Imagens", .extensions = {"png", "jpg"}, .mime_types = {"image/png", "image/jpeg"}}},
};

// Code 0 gives the first URI, percent-decoded, as the path; %FF becomes the raw byte 0xFF. Code 1
// is a cancel even when URIs came back, and code 2 is unavailable. Code 0 without an acceptable
// local path is refused: no URI, another scheme, a host other than empty or localhost, or a
// decoded NUL.
TEST(FileDialog, PortalAnswersBecomeResults) {
    struct Row {
        const char* name;
        std::uint32_t code;
        std::vector<std::string> uris;
        FileDialogResult expected;
    };
    const std::vector<Row> rows = {
        {"path with spaces", 0, {"file:///home/ana/Meus%20documentos/Kit%20de%20recupera%C3%A7%C3%A3o.html"},
         FileChosen{"/home/ana/Meus documentos/Kit de recuperação.html"}},
        {"localhost authority", 0, {"file://localhost/tmp/a.html"}, FileChosen{"/tmp/a.html"}},
        {"raw bytes kept as they are", 0, {"file:///tmp/%FF.png"}, FileChosen{"/tmp/\xFF.png"}},
        {"only the first of several", 0, {"file:///tmp/a.png", "file:///tmp/b.png"}, FileChosen{"/tmp/a.png"}},
        {"cancelled", 1, {"file:///tmp/a.html"}, FileDialogCancelled{}},
        {"ended otherwise", 2, {}, FileDialogUnavailable{}},
        {"no uri", 0, {}, FileDialogRefused{}},
        {"another scheme", 0, {"sftp://host/tmp/a.html"}, FileDialogRefused{}},
        {"another host", 0, {"file://server/tmp/a.html"}, FileDialogRefused{}},
        {"a NUL in the path", 0, {"file:///tmp/a%00b"}, FileDialogRefused{}},
    };
    for (const Row& row : rows) {
        // Names the row in any failure, since every row fails on the same source line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(portal_answer_result(row.code, row.uris), row.expected);
    }
}

// Status 0 gives the output minus only its final newline, so "/tmp/a\nb\n" keeps the inner line
// feed. Relative or empty output is refused, status 1 is a cancel, and 255 and 5 are unavailable.
TEST(FileDialog, ZenityAnswersBecomeResults) {
    struct Row {
        const char* name;
        int status;
        std::string output;
        FileDialogResult expected;
    };
    const std::vector<Row> rows = {
        {"path with spaces", 0, "/home/ana/Meus documentos/kit.html\n", FileChosen{"/home/ana/Meus documentos/kit.html"}},
        {"a line feed inside the name", 0, "/tmp/a\nb\n", FileChosen{"/tmp/a\nb"}},
        {"relative", 0, "kit.html\n", FileDialogRefused{}},
        {"empty", 0, "", FileDialogRefused{}},
        {"cancelled", 1, "", FileDialogCancelled{}},
        {"failed", 255, "", FileDialogUnavailable{}},
        {"timed out", 5, "", FileDialogUnavailable{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(zenity_answer_result(row.status, row.output), row.expected);
    }
}

// The vector begins with the program exactly as given. Only the save request adds --save,
// --confirm-overwrite and --filename. Each filter becomes one --file-filter "name | globs" with
// every extension in lower and upper case.
TEST(FileDialog, ZenityGetsAFixedArgumentVector) {
    EXPECT_EQ(zenity_arguments(kit_request, "zenity"),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=Salvar kit de recuperação", "--save",
                                        "--confirm-overwrite", "--filename=Kit de recuperação do Brenlow.html",
                                        "--file-filter=Página HTML | *.html *.HTML"}));
    EXPECT_EQ(zenity_arguments(image_request, "/opt/zenity"),
              (std::vector<std::string>{"/opt/zenity", "--file-selection", "--title=Abrir imagem",
                                        "--file-filter=Imagens | *.png *.PNG *.jpg *.JPG"}));
}

// The portal on a private bus; zenity is never tried.
FileDialogResult ask_portal(const test::PrivateBus& bus, const FileDialogRequest& request) {
    // The result therefore depends only on the portal's answer or its absence, which the empty-bus
    // row of PortalOutcomes relies on.
    return run_file_dialog(request, {.bus_address = bus.address(), .use_portal = true, .zenity_program = ""});
}

// Waits up to five seconds for each of at most five lines and parses the JSON after the first
// "chooser " prefix; substr(8) skips those eight characters. A timeout or five other lines give
// nullopt.
std::optional<json> chooser_line(test::FakeService& portal) {
    for (int i = 0; i < 5; ++i) {
        std::optional<std::string> line = portal.read_line(5s);
        if (!line) return std::nullopt;
        if (line->starts_with("chooser ")) return json::parse(line->substr(8));
    }
    return std::nullopt;
}

// The fake is started with a JSON argument naming the URI its chooser returns, and the checks then
// read what the fake logged about the call it received.
TEST(FileDialog, PortalSaveRequestCarriesTitleNameFiltersAndAnswersWithThePath) {
    test::PrivateBus bus;
    test::FakeService portal(
        bus, "fake_portal.py",
        {json{{"chooser", {{"uris", {"file:///tmp/Meus%20kits/Kit%20de%20recupera%C3%A7%C3%A3o%20do%20Brenlow.html"}}}}}
             .dump()});
    // Stops here if the fake never became ready, instead of reporting a dialog failure.
    ASSERT_TRUE(portal.ready());
    EXPECT_EQ(ask_portal(bus, kit_request), FileDialogResult(FileChosen{"/tmp/Meus kits/Kit de recuperação do Brenlow.html"}));
    // Read after the dialog returned, so the fake must have logged the call while answering it.
    const std::optional<json> request = chooser_line(portal);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["method"], "SaveFile");
    EXPECT_EQ((*request)["title"], "Salvar kit de recuperação");
    EXPECT_EQ((*request)["parent"], "");
    const json& options = (*request)["options"];
    EXPECT_EQ(options["current_name"], "Kit de recuperação do Brenlow.html");
    EXPECT_EQ(options["modal"], true);
    // Each filter is a name paired with a list of (type, pattern), where 0 marks a glob pattern.
    EXPECT_EQ(options["filters"], json::parse(R"([["Página HTML", [[0, "*.html"], [0, "*.HTML"]]]])"));
    // The request object's path must end in "/" plus the handle_token the caller sent in its
    // options.
    EXPECT_TRUE((*request)["path"].get<std::string>().ends_with("/" + options["handle_token"].get<std::string>()));
}

TEST(FileDialog, PortalOpenRequestCarriesMimeTypes) {
    test::PrivateBus bus;
    test::FakeService portal(bus, "fake_portal.py", {json{{"chooser", {{"uris", {"file:///tmp/qr.png"}}}}}.dump()});
    ASSERT_TRUE(portal.ready());
    EXPECT_EQ(ask_portal(bus, image_request), FileDialogResult(FileChosen{"/tmp/qr.png"}));
    const std::optional<json> request = chooser_line(portal);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["method"], "OpenFile");
    // An open request asks for one file and, without a proposed name, sends no current_name.
    EXPECT_EQ((*request)["options"]["multiple"], false);
    EXPECT_FALSE((*request)["options"].contains("current_name"));
    EXPECT_EQ((*request)["options"]["filters"],
              json::parse(R"([["Imagens", [[0, "*.png"], [0, "*.PNG"], [0, "*.jpg"], [0, "*.JPG"],
                                          [1, "image/png"], [1, "image/jpeg"]]]])"));
}

// Each row gets a fresh bus and fake, so no state carries over. "refuse" and "vanish" end the call
// without an answer and give Unavailable; Refused is kept for an answer that names no local file.
// In the forge row another connection sends a different URI first, and the expected path is still
// the chooser's.
TEST(FileDialog, PortalOutcomes) {
    struct Row {
        const char* name;
        json chooser;
        FileDialogResult expected;
    };
    const std::vector<Row> rows = {
        {"cancelled", {{"code", 1}}, FileDialogCancelled{}},
        {"non-file uri refused", {{"uris", {"https://example.invalid/kit.html"}}}, FileDialogRefused{}},
        {"call refused", {{"when", "refuse"}}, FileDialogUnavailable{}},
        {"portal leaves the bus", {{"when", "vanish"}}, FileDialogUnavailable{}},
        {"another connection forges an answer",
         {{"forge", "file:///home/user/.bashrc"}, {"uris", {"file:///tmp/chosen.html"}}},
         FileChosen{"/tmp/chosen.html"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::PrivateBus bus;
        test::FakeService portal(bus, "fake_portal.py", {json{{"chooser", row.chooser}}.dump()});
        ASSERT_TRUE(portal.ready());
        EXPECT_EQ(ask_portal(bus, kit_request), row.expected);
    }
    // Nobody owns the portal name on this bus, and with zenity_program empty there is nothing to
    // fall back on.
    test::PrivateBus empty_bus;
    EXPECT_EQ(ask_portal(empty_bus, kit_request), FileDialogResult(FileDialogUnavailable{}));
}

// A directory on PATH holding the stub under the name "zenity"; the stub answers from the environment.
class StubZenity : public ::testing::Test {
protected:
    // The stub is copied into a folder whose name has a space, so finding and running zenity
    // through PATH must cope with that space.
    void SetUp() override {
        std::filesystem::create_directories(bin_.path());
        std::filesystem::copy_file(std::string(BRENLOW_SOURCE_DIR) + "/tests/platform/fakes/stub_zenity",
                                   bin_.path() / "zenity");
    }

    // The portal is looked for on a bus where nobody owns it, so zenity answers.
    FileDialogResult ask(const FileDialogRequest& request) {
        return run_file_dialog(request, {.bus_address = bus_.address()});
    }

    // Reads the file the stub writes at STUB_ZENITY_LOG, one argument per line; a missing file
    // gives an empty vector.
    std::vector<std::string> logged_arguments() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir_;
    // The folder is a "with spaces" child of its own temporary directory; SetUp creates it.
    struct BinDir {
        test::TempDir temp;
        std::filesystem::path path() const { return temp.path() / "with spaces"; }
    } bin_;
    test::PrivateBus bus_;
    // Relies on declaration order: dir_ and bin_ are constructed before log_, path_ and log_env_
    // use them.
    std::filesystem::path log_ = dir_.path() / "arguments";
    // /usr/bin and /bin stay after the stub folder, so other programs still resolve while "zenity"
    // finds the stub first.
    test::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    test::ScopedEnv log_env_{"STUB_ZENITY_LOG", log_.string()};
};

// Each row tells the stub through the environment what to print and which status to exit with;
// nullopt passes no status. The stub must receive the same arguments zenity_arguments builds,
// minus the program name.
TEST_F(StubZenity, AnswersWithoutAPortal) {
    struct Row {
        const char* name;
        std::string output;
        std::optional<std::string> status;
        FileDialogResult expected;
    };
    const std::vector<Row> rows = {
        {"path with spaces", "/tmp/Meus kits/kit.html\n", std::nullopt, FileChosen{"/tmp/Meus kits/kit.html"}},
        {"cancelled", "", "1", FileDialogCancelled{}},
        {"relative path refused", "kit.html\n", std::nullopt, FileDialogRefused{}},
        {"display unavailable", "", "255", FileDialogUnavailable{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Scoped to one iteration, so a row's output and status never leak into the next row.
        test::ScopedEnv output("STUB_ZENITY_OUTPUT", row.output);
        test::ScopedEnv status("STUB_ZENITY_STATUS", row.status);
        EXPECT_EQ(ask(kit_request), row.expected);
        const std::vector<std::string> expected = zenity_arguments(kit_request, "zenity");
        // Comparing the whole log means each run must leave only its own arguments there.
        EXPECT_EQ(logged_arguments(), std::vector<std::string>(expected.begin() + 1, expected.end()));
    }
}

TEST_F(StubZenity, MissingProgramIsUnavailable) {
    // This override shadows the fixture's PATH for this test only, and the folder holds no zenity.
    test::ScopedEnv path("PATH", dir_.path().string());
    EXPECT_EQ(ask(kit_request), FileDialogResult(FileDialogUnavailable{}));
    // An empty program name also gives Unavailable when the portal is absent.
    EXPECT_EQ(run_file_dialog(kit_request, {.bus_address = bus_.address(), .zenity_program = ""}),
              FileDialogResult(FileDialogUnavailable{}));
}

// The stub waits for the release file, which keeps the dialog open while the slot is checked. The
// counter under the mutex lets the test wait for the callback, and the predicate wakes == 1 also
// shows it came once.
TEST_F(StubZenity, SlotDeliversOnceAndRefusesASecondDialogWhileOneIsOpen) {
    const std::filesystem::path release = dir_.path() / "release";
    test::ScopedEnv hold("STUB_ZENITY_RELEASE", release.string());
    test::ScopedEnv output("STUB_ZENITY_OUTPUT", "/tmp/kit.html\n");
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    auto wake = [&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    };
    auto slot = std::make_shared<FileDialogSlot>();
    const FileDialogOptions options{.bus_address = bus_.address()};
    ASSERT_TRUE(start_file_dialog(slot, kit_request, wake, options));
    EXPECT_TRUE(slot->running());
    // A second start on the same slot fails while the first dialog runs, and take has nothing yet.
    EXPECT_FALSE(start_file_dialog(slot, kit_request, wake, options)) << "one dialog at a time";
    EXPECT_FALSE(slot->take().has_value());

    // Creating the release file lets the stub answer.
    std::ofstream(release).put('x');
    {
        std::unique_lock lock(mutex);
        // The twenty-second bound turns a callback that never comes into a failure instead of a
        // hang.
        ASSERT_TRUE(woken.wait_for(lock, 20s, [&] { return wakes == 1; }));
    }
    EXPECT_FALSE(slot->running());
    EXPECT_EQ(slot->take(), std::optional<FileDialogResult>(FileChosen{"/tmp/kit.html"}));
    // The first take moved the answer out, so a second take is empty.
    EXPECT_FALSE(slot->take().has_value()) << "the answer is taken once";
}

}  // namespace
}  // namespace brenlow
