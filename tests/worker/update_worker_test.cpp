// The updater as the started worker runs it: CheckUpdate and InstallUpdate go through the worker's
// update configuration, and a worker started without one leaves the update status alone.
#include "worker/start.hpp"
#include "worker/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "fixtures/update/test_signer.hpp"
#include "support/local_backend.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalBackend;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Polls until the condition holds (at most 10 s).
template <class Condition>
bool eventually(Condition condition) {
    // 1000 tries with a 10 ms sleep between them give the 10 s bound, and the call after the loop
    // checks the condition once more after the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class UpdateWorkerTest : public ::testing::Test {
protected:
    // LocalBackend is one shared instance, so it is reset before each test instead of being
    // created for it.
    void SetUp() override { backend().reset(); }
    // Stops the worker at the end of each test, before the fixture's directory and state are
    // destroyed.
    void TearDown() override { worker.reset(); }

    static LocalBackend& backend() { return LocalBackend::shared(); }

    void put_file(const std::string& rel, std::string_view bytes) {
        auto reply = backend().request("PUT", "/__control/updates/" + rel, bytes);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Publishes a signed Debian package and its manifest where the check looks.
    void publish(const std::string& version, std::string_view package) {
        // The package sits at packages/deb-<version> under the update base URL, and the manifest's
        // url is built from the same relative path, so a download fetches exactly these bytes.
        const std::string rel = "packages/deb-" + version;
        put_file(rel, package);
        const std::string digest = test::sha256_of(package);
        // The signature covers the message built from the platform tag, the version and the
        // package's SHA-256, made with the test signer whose public key config() gives the worker.
        const std::string signature = signer.sign(update_signing_message(platform_tag(false), version, digest));
        // The manifest goes to the Debian manifest path for linux/x86_64, and its sha256 is the
        // digest that was signed.
        put_file("linux/x86_64/deb.json", nlohmann::json{{"version", version},
                                                         {"url", backend().update_base_url() + rel},
                                                         {"sha256", digest},
                                                         {"signature", signature},
                                                         {"notes", "notas"}}
                                              .dump());
    }

    // The configuration of the local update host, with an opener that records its arguments.
    std::shared_ptr<UpdateConfig> config() {
        auto config = std::make_shared<UpdateConfig>();
        config->base_url = backend().update_base_url();
        config->public_key = signer.public_base64();
        config->download_dir = temp.path() / "data" / "updates";
        // Every name looks up as unset.
        config->env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        const fs::path opener = temp.path() / "opener";
        {
            std::ofstream out(opener, std::ios::binary);
            // The opener script writes each argument on its own line to a temporary file, then
            // renames it to `recorded`, so the file appears only when complete and a wait on its
            // existence never reads a partial file.
            out << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << recorded.string() << ".tmp' && mv '"
                << recorded.string() << ".tmp' '" << recorded.string() << "'\n";
        }
        // owner_all includes execute, which the script needs in order to run as an opener.
        fs::permissions(opener, fs::perms::owner_all);
        // One opener, given as a command of a single word: the script path.
        config->openers = {{opener.string()}};
        return config;
    }

    // Starts the worker with no session, an unreachable backend and timers that stay quiet.
    void start(std::shared_ptr<const UpdateConfig> updates) {
        WorkerStartOptions options;
        options.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "BRENLOW_SUPABASE_URL") return "http://127.0.0.1:9";
            return std::nullopt;
        };
        options.data_dir = [this] { return temp.path() / "data"; };
        options.load_session = [](const fs::path&) { return std::optional<Session>(); };
        options.save_session = [](const Session*) {};
        options.timing = WorkerTiming{1h, 1h, 400ms};
        options.update_config = std::move(updates);
        // The test keeps a copy of the sender, and the worker gets tx as well.
        auto [tx, rx] = make_command_channel();
        sender = tx;
        // `state` is shared with the worker, and the empty lambda is the wake callback.
        auto started = WorkerThread::start(WorkerArgs{state, tx, [] {}, std::move(rx), std::move(options)});
        ASSERT_TRUE(started) << started.error();
        worker.emplace(std::move(*started));
    }

    // Turns the status variant into one string under the state lock, with the version added for
    // Available, so waits compare a single value.
    std::string status() {
        auto locked = state->lock();
        const auto& value = locked->update_status.value;
        if (std::holds_alternative<UpdateStatus::Idle>(value)) return "Idle";
        if (std::holds_alternative<UpdateStatus::Checking>(value)) return "Checking";
        if (std::holds_alternative<UpdateStatus::UpToDate>(value)) return "UpToDate";
        if (const auto* available = std::get_if<UpdateStatus::Available>(&value))
            return "Available " + available->manifest.version;
        if (std::holds_alternative<UpdateStatus::Downloading>(value)) return "Downloading";
        if (std::holds_alternative<UpdateStatus::Ready>(value)) return "Ready";
        // Any alternative not matched above is read as Failed, with its error text.
        return "Failed " + std::get<UpdateStatus::Failed>(value).error;
    }

    test::TempDir temp;
    test::TestSigner signer;
    fs::path recorded = temp.path() / "opener-args.txt";
    SharedStateHandle state = make_shared_state(Settings{});
    std::optional<CommandSender> sender;
    std::optional<WorkerThread> worker;
};

TEST_F(UpdateWorkerTest, CheckThenInstallThroughTheWorkerHandsThePackageToTheDesktop) {
    publish("99.0.0", "deb bytes");
    start(config());
    // CheckUpdate{true} asks for a manual check, and Available with the published version shows
    // the manifest was fetched.
    sender->send(Command::CheckUpdate{true});
    ASSERT_TRUE(eventually([&] { return status() == "Available 99.0.0"; })) << status();

    sender->send(Command::InstallUpdate{});
    // The opener's file can appear after the status returns to Idle, so it has a separate wait.
    ASSERT_TRUE(eventually([&] { return status() == "Idle"; })) << status();
    ASSERT_TRUE(eventually([&] { return fs::exists(recorded); }));
    // The download lands in the configured download_dir, named from the version with the amd64
    // suffix.
    const fs::path package = temp.path() / "data" / "updates" / "brenlow_99.0.0_amd64.deb";
    EXPECT_EQ(read_text(recorded), package.string() + "\n");
    EXPECT_EQ(read_text(package), "deb bytes");
    // Handing the package to the opener leaves quit_requested unset.
    EXPECT_FALSE(state->lock()->quit_requested);
}

TEST_F(UpdateWorkerTest, WithoutAnUpdateConfigurationNothingIsCheckedOrInstalled) {
    publish("99.0.0", "deb bytes");
    {
        auto locked = state->lock();
        locked->message = "marca";
        locked->screen = Screen::email_code("a@x.org");  // where BackToSignIn acts
    }
    // nullptr starts the worker with no update configuration.
    start(nullptr);
    sender->send(Command::CheckUpdate{true});
    sender->send(Command::InstallUpdate{});
    // A command queued behind both clears the message: once it is gone, both were carried out.
    sender->send(Command::BackToSignIn{});
    // Commands run in order, so once BackToSignIn has cleared the message, both update commands
    // have been handled.
    ASSERT_TRUE(eventually([&] { return !state->lock()->message.has_value(); }));
    EXPECT_EQ(status(), "Idle");
    // The empty request log shows that nothing was asked of the update host.
    EXPECT_TRUE(backend().requests().empty());
}

}  // namespace
}  // namespace brenlow
