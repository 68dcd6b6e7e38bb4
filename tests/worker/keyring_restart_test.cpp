// A sign-in survives a restart: one process signs in by e-mail code and exits; a second process on the
// same data directory restores the session from session.bin with the device key from a real keyring.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "account_test_support.hpp"
#include "platform/bus_fixture.hpp"

namespace brenlow {
namespace {

// The helper binary is found under the build directory that BRENLOW_BINARY_DIR names when the
// tests are built.
std::string session_helper() { return std::string(BRENLOW_BINARY_DIR) + "/tests/worker/brenlow_worker_session_helper"; }

// Builds the line the helper prints for a screen: "screen " followed by the kind's integer value.
std::string screen_line(Screen::Kind kind) { return "screen " + std::to_string(static_cast<int>(kind)); }

TEST(RestartWithKeyring, SecondStartRestoresTheSessionWithoutSigningIn) {
    auto& backend = test::LocalBackend::shared();
    backend.reset();
    test::RealKeyring keyring;
    // The test depends on a working keyring; without one the device key could not survive the
    // restart.
    ASSERT_TRUE(keyring.ready());
    test::TempDir work;
    const std::filesystem::path data = work.path() / "data";
    std::filesystem::create_directories(data);
    const std::filesystem::path fifo = work.path() / "code";
    // The FIFO, readable only by its owner, carries the e-mailed code to the first helper; opening
    // it blocks until both ends are open, which keeps the two processes in step.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The environment points both helpers at the local backend and adds what the keyring needs.
    const std::vector<std::string> env =
        keyring.env({{"BRENLOW_SUPABASE_URL", backend.base_url()}, {"BRENLOW_SUPABASE_ANON_KEY", backend.apikey()}});
    const std::string email = "restart@example.com";

    {
        test::ChildProcess first({session_helper(), "signin", data.string(), email, fifo.string()}, env);
        // "sent" means the code has been mailed, so the newest message in the mailbox holds it.
        ASSERT_EQ(first.read_line(), std::optional<std::string>("sent"));
        const nlohmann::json mail = backend.mailbox(email);
        ASSERT_FALSE(mail.empty());
        std::ofstream(fifo) << mail.back()["code"].get<std::string>() << "\n";
        const auto [output, status] = first.finish();
        EXPECT_EQ(output, screen_line(Screen::CreatePassword) + "\n");
        // Both helpers must exit normally with status 0; the captured output is printed if the
        // first does not.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    // The first process must leave session.bin in the data directory for the second to restore.
    ASSERT_TRUE(std::filesystem::is_regular_file(data / "session.bin"));

    // Only requests logged after this mark are checked, so the first process's own sign-in
    // requests are ignored.
    const std::int64_t since = test::last_request_id();
    test::ChildProcess second({session_helper(), "restore", data.string()}, env);
    const auto [output, status] = second.finish();
    EXPECT_EQ(output, screen_line(Screen::CreatePassword) + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& entry : backend.requests(since)) {
        const std::string path = entry["path"];
        // No OTP or verify call may appear, which shows the second start restored the session
        // without signing in again.
        EXPECT_FALSE(path.starts_with("/auth/v1/otp") || path.starts_with("/auth/v1/verify")) << path;
    }
}

}  // namespace
}  // namespace brenlow
