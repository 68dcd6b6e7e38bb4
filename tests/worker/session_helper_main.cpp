// A helper program for the app tests: one start of the program without its window, i.e. the worker
// with the keyring as the device-key provider, on a given data directory. The backend comes from the
// environment (BRENLOW_SUPABASE_URL, BRENLOW_SUPABASE_ANON_KEY), the keyring from the session bus.
//   brenlow_worker_session_helper signin DIR EMAIL CODE_FIFO
//       opens the vault, asks for an e-mail code, prints "sent", reads the code from CODE_FIFO, verifies
//       it, and prints the screen it reached
//   brenlow_worker_session_helper restore DIR
//       opens the vault and prints the screen it reached
// Screens are printed as "screen <kind number>"; a failure prints "error <what>" and exits with 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "worker/start.hpp"
#include "platform/linux/keyring.hpp"

namespace {

using namespace std::chrono_literals;
using brenlow::Command;
using brenlow::Screen;
using brenlow::SharedState;

// Waits until the worker is idle on a screen that `done` accepts; the screen, or none after 60 s.
std::optional<Screen> wait_for(const brenlow::SharedStateHandle& state, const std::function<bool(const Screen&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            auto locked = state->lock();
            if (!locked->busy && done(locked->screen)) return locked->screen;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

int fail(const char* what) {
    std::printf("error %s\n", what);
    return 1;
}

int run(int argc, char** argv) {
    const bool signin = argc == 5 && std::strcmp(argv[1], "signin") == 0;
    if (!signin && !(argc == 3 && std::strcmp(argv[1], "restore") == 0)) {
        std::fprintf(stderr, "usage: brenlow_worker_session_helper signin DIR EMAIL CODE_FIFO | restore DIR\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path dir = argv[2];

    // As start-up does: the keyring provides the device key before the worker starts.
    brenlow::install_keyring_device_key_provider();

    brenlow::Settings settings;
    settings.auto_update = false;
    brenlow::SharedStateHandle state = brenlow::make_shared_state(settings);
    auto [sender, receiver] = brenlow::make_command_channel();
    brenlow::WorkerStartOptions options;
    options.data_dir = [dir] { return dir; };
    auto worker = brenlow::WorkerThread::start(
        brenlow::WorkerArgs{state, sender, {}, std::move(receiver), std::move(options)});
    if (!worker) return fail("worker");

    sender.send(Command::OpenVault{});
    const auto not_busy = [](const Screen& s) { return s.kind != Screen::Busy; };
    std::optional<Screen> screen = wait_for(state, not_busy);
    if (!screen) return fail("open");
    if (signin) {
        if (screen->kind != Screen::SignIn) return fail("not on the sign-in screen");
        sender.send(Command::SendCode{argv[3]});
        if (!wait_for(state, [](const Screen& s) { return s.kind == Screen::EmailCode; })) return fail("send");
        std::printf("sent\n");
        std::string code;
        std::getline(std::ifstream(argv[4]), code);
        sender.send(Command::VerifyCode{code});
        screen = wait_for(state, [](const Screen& s) { return s.kind != Screen::Busy && s.kind != Screen::EmailCode; });
        if (!screen) return fail("verify");
    }
    std::printf("screen %d\n", static_cast<int>(screen->kind));
    worker->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
