// Crash consistency of the local log: child processes make edits one after the other and are killed with
// SIGKILL at random moments; after every kill vault.json must load and hold exactly a prefix of the edits,
// including every edit the child had seen succeed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "core/seal.hpp"
#include "core/vault.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::ScratchDir;
using testing::key_of;
using testing::uuid_text;

const Uuid kUser = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e");
constexpr std::int64_t kReady = -1;

std::string label_for(std::int64_t edit) { return "edit-" + std::to_string(edit); }

bool write_all(int fd, const void* data, std::size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The child. It opens its file, makes a few edits of a scratch file beside it (so that the pages an edit
// touches are its own before the real run starts: a fresh process pays for them once), says it is ready and
// waits for the word to start. Then it continues the sequence of edits after the ones in the file and reports
// the number of each edit whose append returned success, until it is killed.
[[noreturn]] void run_editor(const std::filesystem::path& path, int go_fd, int report_fd) {
    auto store = VaultStore::open(path);
    if (!store) _exit(2);
    Vault vault(*store, kUser, key_of(0x42));
    {
        const auto scratch = path.parent_path() / ("warm-" + std::to_string(getpid()) + ".json");
        Vault warm(std::make_shared<VaultStore>(Data{}, scratch), kUser, key_of(0x42));
        for (int i = 0; i < 2; ++i) (void)add_account(warm, testing::new_account("warm", "up"));
        std::error_code ignored;
        std::filesystem::remove(scratch, ignored);
    }
    if (!write_all(report_fd, &kReady, sizeof kReady)) _exit(4);
    char go = 0;
    if (read(go_fd, &go, 1) != 1) _exit(0);  // not needed after all
    for (auto next = static_cast<std::int64_t>((*store)->snapshot().events.size());; ++next) {
        if (!add_account(vault, testing::new_account("crash", label_for(next)))) _exit(3);
        if (!write_all(report_fd, &next, sizeof next)) _exit(4);
    }
}

// Checks that the file holds exactly the edits 0, 1, ... in order, opening only the rows not checked before
// (those must be unchanged). Returns the number of edits in the file, or what is wrong with it.
Result<std::int64_t, std::string> check_file(const std::filesystem::path& path, std::vector<Row>& checked) {
    auto data = load_vault_file(path);
    if (!data) return fail(std::string("vault.json does not load"));
    if (data->events.size() < checked.size()) return fail(std::string("rows were lost"));
    for (std::size_t i = 0; i < checked.size(); ++i) {
        if (!(data->events[i] == checked[i])) return fail("row " + std::to_string(i) + " changed");
    }
    const Key32 key = key_of(0x42);
    for (std::size_t i = checked.size(); i < data->events.size(); ++i) {
        const Row& row = data->events[i];
        auto blob = parse_sealed_blob(row.blob);
        if (!blob) return fail(std::string("a row's blob does not read"));
        auto plaintext = open_blob(*blob, key, event_aad(kUser, row.event_id));
        if (!plaintext) return fail(std::string("a row does not open"));
        auto event = parse_vault_event(plaintext->span());
        if (!event || !std::holds_alternative<AccountAdded>(event->data)) return fail(std::string("not an added event"));
        const auto edit = static_cast<std::int64_t>(i);
        if (std::get<AccountAdded>(event->data).label != label_for(edit)) return fail("row " + std::to_string(i) + " is another edit");
        if (row.local_order != edit + 1) return fail(std::string("local_order out of step"));
        checked.push_back(row);
    }
    return static_cast<std::int64_t>(checked.size());
}

struct Editor {
    pid_t pid = -1;
    int go_fd = -1;
    int report_fd = -1;
};

// A file that editors continue one after the other, each killed before the next starts.
struct Lane {
    std::unique_ptr<ScratchDir> dir;
    std::vector<Row> checked_rows;  // the rows verified so far, the file's prefix
    int kills = 0;
    Editor editor;
};

TEST(VaultCrash, KilledEditorsLeaveALoadablePrefixWithEveryReportedEdit) {
    constexpr int kKills = 300;
    constexpr int kKillsPerFile = 10;  // a fresh file now and then keeps the rewrites small
    // Starting a process costs milliseconds here: the editor of one file gets ready while the editors of the
    // other files run, so that mostly the fork itself lies between two kills.
    constexpr int kLanes = 3;
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> delay_us(0, 4000);

    std::vector<Lane> lanes(kLanes);
    auto spawn = [&](Lane& lane) -> bool {
        if (lane.kills % kKillsPerFile == 0) {
            lane.dir = std::make_unique<ScratchDir>();
            lane.checked_rows.clear();
        }
        int go[2], report[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return false;
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(go[1]);
            close(report[0]);
            run_editor(*lane.dir / "vault.json", go[0], report[1]);
        }
        close(go[0]);
        close(report[1]);
        lane.editor = Editor{pid, go[1], report[0]};
        return true;
    };
    auto stop = [](Editor& e) {
        if (e.pid < 0) return;
        kill(e.pid, SIGKILL);
        waitpid(e.pid, nullptr, 0);
        close(e.go_fd);
        close(e.report_fd);
        e = Editor{};
    };
    auto stop_all = [&] {
        for (auto& lane : lanes) stop(lane.editor);
    };
    for (auto& lane : lanes) {
        if (!spawn(lane)) {
            stop_all();
            FAIL() << "cannot start an editor";
        }
    }

    int kills_after_an_edit = 0;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        SCOPED_TRACE("kill " + std::to_string(kill_number));
        Lane& lane = lanes[static_cast<std::size_t>(kill_number % kLanes)];
        Editor& editor = lane.editor;

        std::int64_t marker = 0;
        pollfd readiness{editor.report_fd, POLLIN, 0};
        const bool is_ready = poll(&readiness, 1, 60000) == 1 &&
                              read(editor.report_fd, &marker, sizeof marker) == static_cast<ssize_t>(sizeof marker) &&
                              marker == kReady;
        std::int64_t first_report = -1;
        if (is_ready) {
            ASSERT_TRUE(write_all(editor.go_fd, "g", 1));
            // Most kills come a random moment after the first reported edit, so that they land among the
            // edits; every eighth comes a random moment after the start, and may also hit the drawing of the
            // client id or the first write.
            if (kill_number % 8 != 0) {
                pollfd first{editor.report_fd, POLLIN, 0};
                if (poll(&first, 1, 60000) == 1) {
                    (void)read(editor.report_fd, &first_report, sizeof first_report);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        }
        kill(editor.pid, SIGKILL);
        int status = 0;
        waitpid(editor.pid, &status, 0);
        editor.pid = -1;
        close(editor.go_fd);
        if (!is_ready || !WIFSIGNALED(status)) {
            close(editor.report_fd);
            stop_all();
            FAIL() << "the editor did not get ready or stopped by itself (status " << status << ")";
        }

        // Everything reported before the kill; the pipe then ends.
        auto last_reported = static_cast<std::int64_t>(lane.checked_rows.size()) - 1;
        if (first_report >= 0) {
            EXPECT_EQ(first_report, last_reported + 1);
            last_reported = first_report;
        }
        for (std::int64_t reported = 0;
             read(editor.report_fd, &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported);) {
            EXPECT_EQ(reported, last_reported + 1);
            last_reported = reported;
        }
        close(editor.report_fd);
        if (last_reported >= static_cast<std::int64_t>(lane.checked_rows.size())) ++kills_after_an_edit;

        auto count = check_file(*lane.dir / "vault.json", lane.checked_rows);
        if (!count) stop_all();
        ASSERT_TRUE(count.has_value()) << count.error();
        // Every reported edit is there; at most the one edit in flight at the kill is there unreported.
        EXPECT_GE(*count, last_reported + 1);
        EXPECT_LE(*count, last_reported + 2);
        if (::testing::Test::HasFailure()) break;

        ++lane.kills;
        if (kill_number + kLanes < kKills && !spawn(lane)) {
            stop_all();
            FAIL() << "cannot start an editor";
        }
    }
    stop_all();
    // Most kills must land among the edits, not before the first one.
    EXPECT_GT(kills_after_an_edit, kKills / 2);
}

}  // namespace
}  // namespace brenlow
