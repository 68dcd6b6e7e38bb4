// The real program on a private desktop with a window manager, against a hostile clipboard owner (it
// sends its text one byte every 1.5 s) and a hostile image (a grid of QR finder patterns that keeps the
// QR library busy for over a minute): the window keeps drawing and answering keys, a second start hands
// over meanwhile, Escape stops a reading, and each reading ends with its message in seconds. Then the
// link field: a paste goes in at the caret, and one over the limit says so.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "ui/codes_window.hpp"  // Shot
#include "ui/program_desktop.hpp"

namespace brenlow::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string email = "rui@example.com";
const std::string password = "cavalo correto bateria grampo";

// A grey PNG of QR finder patterns (7 modules of 3 pixels) on a grid: thousands of candidates whose
// every triple the QR library tries as one symbol.
void write_finder_grid(const fs::path& path, int side) {
    const int module = 3, cell = 8 * module;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int ty = y % cell, tx = x % cell;
            if (ty >= 7 * module || tx >= 7 * module) continue;
            const int ring = std::max(std::abs(tx / module - 3), std::abs(ty / module - 3));
            if (ring == 3 || ring <= 1) pixels[static_cast<std::size_t>(y) * side + x] = 0;
        }
    }
    stbi_write_png(path.c_str(), side, side, 1, pixels.data(), side);
}

// The processes whose parent is `parent` and whose name is the program's: the forks that read images.
std::vector<pid_t> forked_readers(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == "brenlow") found.push_back(std::stoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

// Seconds since the machine started, and when a process started on that clock.
double seconds_since_boot() {
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up;
}
std::optional<double> seconds_since_boot_at_start(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // After the name in parentheses: the state (field 3) on to the start time (field 22), in clock ticks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22 && rest >> field;) ++i;
    long long ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class HostileInputEndToEnd : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (HasFatalFailure()) return;
        write_finder_grid(image_, 1000);
        portal_.emplace(session_.bus(), "fake_portal.py",
                        std::vector<std::string>{json{{"chooser", {{"uris", {file_uri(image_.string())}}}}}.dump()});
        ASSERT_TRUE(portal_->ready());
        window_manager_ = ChildProcess({"/bin/sh", "-c", "exec openbox --sm-disable 2>/dev/null"}, session_.env());
        ASSERT_TRUE(eventually([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }))
            << "openbox manages the display";
    }

    std::string x(const std::string& command) { return run_output("DISPLAY=" + session_.display() + " " + command); }

    // The widget's rectangle on the screen: x, y, width, height.
    std::vector<int> extents(const std::string& role, const std::string& name) {
        const DriverResult where = run_atspi_driver(session_, {"extents", "--role", role, "--name", name, "--wait", "10"});
        if (where.status != 0) return {};
        return where.value["screen"].get<std::vector<int>>();
    }

    // The pointer moved onto the middle of the widget, pressed for 100 ms and released there.
    void press_with_pointer(const std::string& role, const std::string& name) {
        const std::vector<int> box = extents(role, name);
        ASSERT_EQ(box.size(), 4u) << name;
        xdotool({"mousemove", "--sync", std::to_string(box[0] + box[2] / 2), std::to_string(box[1] + box[3] / 2)});
        xdotool({"mousedown", "1"});
        std::this_thread::sleep_for(100ms);
        xdotool({"mouseup", "1"});
    }

    // A screenshot of the whole screen.
    std::unique_ptr<Shot> screenshot(const std::string& name) {
        const std::string path = (dir_.path() / name).string();
        x("import -window root '" + path + "'");
        return std::make_unique<Shot>(path);
    }

    // Whether the spinner in the icon tile of a reading card (the card's rectangle in `box`) moved between
    // two screenshots: the window went on drawing frames.
    bool spinner_turns(const std::vector<int>& box) {
        if (box.size() != 4) return false;
        const auto first = screenshot("spinner-1.png");
        return first->ok() && eventually(
                                  [&] {
                                      const auto later = screenshot("spinner-2.png");
                                      for (int y = box[1] + 17; y < box[1] + 43 && later->ok(); ++y)
                                          for (int x = box[0] + 17; x < box[0] + 43; ++x)
                                              if (!near(first->at(x, y), later->at(x, y), 8)) return true;
                                      return false;
                                  },
                                  2s, 100ms);
    }

    // Waits until the clipboard's owner says a reader asked it for its text (it tells each chunk it sent
    // meanwhile).
    static ::testing::AssertionResult transfer_asked(ChildProcess& owner) {
        for (std::optional<std::string> line; (line = owner.read_line(30s));)
            if (*line == "transfer") return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "nobody asked the owner for its text";
    }

    // Waits up to `limit` (scaled) for the child to end; its exit status, or nothing while it still runs.
    static std::optional<int> ended_within(ChildProcess& child, std::chrono::milliseconds limit) {
        int status = 0;
        if (eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }, limit, 50ms)) return status;
        return std::nullopt;
    }

    fs::path image_ = dir_.path() / "grade de padrões.png";
    std::optional<FakeService> portal_;
    ChildProcess window_manager_;
};

TEST_F(HostileInputEndToEnd, TheWindowKeepsDrawingAndAnsweringWhileAHostileClipboardAndImageAreRead) {
    const fs::path data_dir = dir_.path() / "data";
    ChildProcess window = start_program(data_dir);
    ASSERT_NO_FATAL_FAILURE(sign_in(window, email, 0));
    ASSERT_NO_FATAL_FAILURE(create_password(password));
    ASSERT_NO_FATAL_FAILURE(confirm_kit_saved());
    ASSERT_TRUE(shown("push button", "Bloquear (Ctrl+L)"));

    // A clipboard owner that would take over a minute to hand its link over.
    const fs::path link = dir_.path() / "link.txt";
    std::ofstream(link) << "otpauth://totp/Acme:rui?secret=JBSWY3DPEHPK3PXP&issuer=Acme";
    ChildProcess owner({BRENLOW_SLOW_CLIPBOARD_OWNER, "UTF8_STRING", link.string(), "1500"}, session_.env());
    ASSERT_EQ(owner.read_line(), "ready");

    focus_window(window);
    key("ctrl+n");
    ASSERT_TRUE(shown("push button", "Colar da área de transferência"));

    // Escape, pressed as soon as the owner is asked for its text (the reading has its deadline of a few
    // seconds still ahead), stops the reading; the card is back in the sheet.
    key("ctrl+v");
    ASSERT_TRUE(transfer_asked(owner));
    key("Escape");
    ASSERT_TRUE(shown("push button", "Colar da área de transferência"));
    EXPECT_FALSE(shown_now("label", "A área de transferência demorou demais para responder."));

    // While another reading goes on (its plate in the card's place), the window keeps drawing and another
    // start of the program hands its request over and ends.
    const std::vector<int> card = extents("push button", "Colar da área de transferência");
    key("ctrl+v");
    ASSERT_TRUE(transfer_asked(owner));
    EXPECT_TRUE(spinner_turns(card)) << "frames go on being drawn";
    ChildProcess second = start_program(data_dir);
    const std::optional<int> second_status = ended_within(second, 20s);
    ASSERT_TRUE(second_status.has_value()) << "the second start is still waiting";
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);

    // Left alone, the reading ends at its deadline, long before the owner would be done.
    ASSERT_TRUE(shown("label", "A área de transferência demorou demais para responder."));
    for (std::optional<std::string> line; (line = owner.read_line(10ms));) EXPECT_NE(*line, "done");
    owner.stop();  // reading the clipboard below must not wait on it

    // The image file: chosen through the portal with the pointer; read in a process of its own.
    press_with_pointer("push button", "Abrir imagem…");
    ASSERT_TRUE(shown("label", "Lendo a imagem…"));
    std::vector<pid_t> readers;
    eventually([&] { return !(readers = forked_readers(window.pid())).empty(); });
    ASSERT_EQ(readers.size(), 1u) << "one process reads the image";
    const std::optional<double> started = seconds_since_boot_at_start(readers[0]);
    ASSERT_TRUE(started);
    key("Escape");
    ASSERT_TRUE(eventually([&] { return forked_readers(window.pid()).empty(); }));
    EXPECT_LT(seconds_since_boot() - *started, 5.0) << "Escape ended the reading process before its time limit";
    ASSERT_TRUE(shown("push button", "Abrir imagem…"));
    EXPECT_FALSE(shown_now("label", "A leitura da imagem demorou demais.")) << "the reading was stopped, not timed out";

    // Left alone, the reading ends at its time limit with a message; the sheet stays usable.
    press_with_pointer("push button", "Abrir imagem…");
    ASSERT_TRUE(shown("label", "Lendo a imagem…"));
    ASSERT_TRUE(shown("label", "A leitura da imagem demorou demais."));
    EXPECT_TRUE(forked_readers(window.pid()).empty());
    ASSERT_TRUE(shown("push button", "Abrir imagem…"));

    // The link field: Ctrl+V puts another program's link in at the caret.
    const std::string link_field = "Link otpauth:// ou de exportação do Google Authenticator";
    press_with_pointer("radio button", "Colar link");
    ASSERT_TRUE(shown("entry", link_field, "focused"));
    type("ab");
    key("Left");
    const std::string pasted = "otpauth://totp/Acme:rui?secret=JBSWY3DPEHPK3PXP";
    std::ofstream(dir_.path() / "pasted.txt") << pasted;
    ChildProcess small({"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i \"$0\" >/dev/null 2>&1",
                        (dir_.path() / "pasted.txt").string()},
                       session_.env());
    ASSERT_TRUE(eventually([&] { return x("timeout 2 xclip -o -selection clipboard 2>/dev/null") == pasted; }));
    key("ctrl+v");
    const DriverResult text = run_atspi_driver(
        session_, {"wait-text", "--role", "entry", "--name", link_field, "--text", "a" + pasted + "b", "--wait", "10"});
    EXPECT_EQ(text.status, 0) << text.value.dump();

    // A text over the field's limit (1 MiB, sent in chunks) is refused with a message, the field unchanged.
    const fs::path huge = dir_.path() / "huge.txt";
    std::ofstream(huge) << std::string(2'000'000, 'x');
    ChildProcess large({"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i \"$0\" >/dev/null 2>&1", huge.string()},
                       session_.env());
    ASSERT_TRUE(eventually([&] { return x("timeout 5 xclip -o -selection clipboard 2>/dev/null").size() == 2'000'000; }));
    key("ctrl+v");
    ASSERT_TRUE(shown("label", "O texto da área de transferência é grande demais."));
    EXPECT_EQ(run_atspi_driver(session_, {"get-text", "--role", "entry", "--name", link_field}).value["text"],
              "a" + pasted + "b");
}

}  // namespace
}  // namespace brenlow::test
