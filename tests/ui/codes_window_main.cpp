// The real window, signed in and unlocked through the worker's own commands against the local backend,
// with a seeded vault: the program that GUI tests and benchmarks drive under Xvfb.
//
//   brenlow_codes_window [--entries N] [--theme dark|light|system] [--size WxH] [--renderer gl|vulkan]
//                        [--favorite K] [--search TEXT] [--bench-frames N] [--watch NAME]...
//                        [--entry "ISSUER|LABEL"]... [--screen email-code] [--backend-seconds S]
//                        [--unlock password] [--tray on]
//
// It prints "ready" on its own line once the codes screen shows the seeded entries (each --entry adds
// one more after them) and they are pushed to the local backend, or with --screen email-code once the e-mail-code screen shows after a sign-in
// code was asked for the harness's address, then runs until its window closes (or, with --bench-frames,
// after drawing that many frames as fast as it can and printing "frame_cpu_ms <process CPU ms per frame>
// frame_wall_ms <wall ms per frame> draw_cpu_ms <GUI thread CPU ms per frame in the drawing>"; the process
// figure includes llvmpipe's rendering threads).
// With --watch it prints "shown NAME MS" when a drawn frame first holds a widget whose accessible name
// starts with NAME, "gone NAME MS" when none does any more, and "said TEXT MS" when the frame announces a
// text (a toast) that starts with NAME (MS: the wall clock in milliseconds since the epoch, as the frame
// ends), for benchmarks that time what a person waits for.
// With --unlock password the vault is made at the program's own Argon2id cost (not the tests' lowest) and,
// once seeded, locked and unlocked with its password, so that the codes screen shows after an unlock as a
// person meets it; with --tray on the tray thread starts as in the program.
// Seeded entries: see seeded_entries() below; entry i uses the secret "JBSWY3DPEHPK3PXP" plus its index.
// The local backend ends by itself after the fixture's default time, or after S seconds with --backend-seconds
// (runs longer than that, such as an hour idle).
#include <SDL.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"
#include "core/base32.hpp"
#include "core/vault.hpp"
#include "platform/linux/accessibility_bridge.hpp"
#include "platform/linux/gpu_drivers.hpp"
#include "support/local_backend.hpp"
#include "support/test_time.hpp"
#include "ui/accessibility.hpp"
#include "ui/codes_window_seed.hpp"  // tests/ui
#include "ui/fonts.hpp"
#include "ui/root_draw.hpp"
#include "ui/theme.hpp"
#include "worker/start.hpp"

namespace brenlow::assets {
extern const unsigned char icon_brenlow_256[];
extern const std::size_t icon_brenlow_256_size;
}  // namespace brenlow::assets

namespace brenlow {
namespace {

struct Args {
  int entries = 5;
  int favorites = 0;
  Theme theme = Theme::Dark;
  int width = 460;
  int height = 700;
  RendererKind renderer = RendererKind::OpenGL;
  std::string search;
  int bench_frames = 0;
  std::vector<std::string> watched;
  std::vector<std::pair<std::string, std::string>> more;  // issuer and label of the --entry options
  bool email_code = false;
  int backend_seconds = 0;  // 0: the fixture's default
  bool unlock = false;  // lock and unlock with the password once seeded (at the program's Argon2id cost)
  bool tray = false;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--entries") a.entries = std::stoi(value);
    if (key == "--favorite") a.favorites = std::stoi(value);
    if (key == "--theme") a.theme = value == "light" ? Theme::Light : value == "system" ? Theme::System : Theme::Dark;
    if (key == "--size") std::sscanf(value.c_str(), "%dx%d", &a.width, &a.height);
    if (key == "--renderer") a.renderer = value == "vulkan" ? RendererKind::Vulkan : RendererKind::OpenGL;
    if (key == "--search") a.search = value;
    if (key == "--bench-frames") a.bench_frames = std::stoi(value);
    if (key == "--watch") a.watched.push_back(value);
    if (key == "--entry") {
      const std::size_t bar = value.find('|');
      a.more.emplace_back(value.substr(0, bar), bar == std::string::npos ? std::string() : value.substr(bar + 1));
    }
    if (key == "--screen") a.email_code = value == "email-code";
    if (key == "--backend-seconds") a.backend_seconds = std::stoi(value);
    if (key == "--unlock") a.unlock = value == "password";
    if (key == "--tray") a.tray = value == "on";
  }
  return a;
}

double cpu_ms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The App as main.cpp drives it, with the accessibility bridge; in bench mode it asks for frames at once
// and measures them.
class HarnessGui final : public GuiApp {
 public:
  HarnessGui(App app, AccessibilityBridge& bridge, std::shared_ptr<std::atomic<bool>> ready, int bench_frames,
             std::vector<std::string> watched)
      : app_(std::move(app)), bridge_(bridge), ready_(std::move(ready)), bench_frames_(bench_frames),
        watched_(std::move(watched)), watched_shown_(watched_.size(), false) {}
  void frame_logic(WindowFrame& frame) override {
    app_frame_logic(app_, frame, std::chrono::steady_clock::now());
    if (!frame.visible) bridge_.publish({}, AccessibleWindow{.shown = false});
  }
  void draw(WindowFrame& frame) override {
    const double gui_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    a11y::begin_frame(bridge_.take_actions());
    app_draw(app_, frame, std::chrono::steady_clock::now());
    AccessibleFrame records = a11y::end_frame();
    if (!watched_.empty()) watch(records);
    bridge_.publish(std::move(records), a11y::drawn_window(frame));
    if (measured_ > 0) draw_cpu_ += cpu_ms(CLOCK_THREAD_CPUTIME_ID) - gui_start;
    if (bench_frames_ > 0 && ready_->load()) bench(frame);
  }
  void on_exit() override { app_on_exit(app_); }
  ImVec4 clear_color() const override { return brenlow::clear_color(app_.applied_dark); }

 private:
  void watch(const AccessibleFrame& records) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      const bool shown = std::ranges::any_of(records.nodes, [&](const AccessibleNode& n) { return n.name.starts_with(watched_[i]); });
      if (shown == watched_shown_[i]) continue;
      watched_shown_[i] = shown;
      std::printf("%s %s %lld\n", shown ? "shown" : "gone", watched_[i].c_str(), ms);
      std::fflush(stdout);
    }
    for (const WipedString& said : records.announcements) {
      if (std::ranges::none_of(watched_, [&](const std::string& w) { return said.starts_with(w); })) continue;
      std::printf("said %s %lld\n", said.c_str(), ms);
      std::fflush(stdout);
    }
  }

  void bench(WindowFrame& frame) {
    if (measured_ == 0) {
      cpu_start_ = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
      wall_start_ = std::chrono::steady_clock::now();
    }
    if (measured_ == bench_frames_) {
      const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start_;
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start_).count();
      std::printf("frame_cpu_ms %.3f frame_wall_ms %.3f draw_cpu_ms %.3f\n", cpu / bench_frames_,
                  wall / bench_frames_, draw_cpu_ / bench_frames_);
      std::fflush(stdout);
      frame.close = true;
      return;
    }
    ++measured_;
    frame.request_repaint(std::chrono::milliseconds(0));
  }

  App app_;
  AccessibilityBridge& bridge_;
  std::shared_ptr<std::atomic<bool>> ready_;
  int bench_frames_ = 0;
  int measured_ = 0;
  double cpu_start_ = 0;
  double draw_cpu_ = 0;  // the GUI thread's CPU in the frame's drawing (App, widgets, records handed over)
  std::chrono::steady_clock::time_point wall_start_;
  std::vector<std::string> watched_;
  std::vector<bool> watched_shown_;
};

int run(int argc, char** argv) {
  const Args args = parse(argc, argv);
  ::setenv("SDL_VIDEO_X11_WMCLASS", "app.brenlow.Brenlow", 1);
  skip_absent_gpu_drivers();  // as the program does at its start
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brenlow-codes-window-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("BRENLOW_DATA_DIR", dir.c_str(), 1);
  {
    Settings settings;
    settings.theme = args.theme;
    settings.auto_update = false;
    settings.auto_lock_minutes = 0;
    save_settings(settings);
  }

  std::optional<test::LocalBackend> own_backend;
  if (args.backend_seconds > 0) {
    test::LocalBackendOptions backend_options;
    backend_options.max_seconds = args.backend_seconds;
    own_backend.emplace(std::move(backend_options));
  }
  test::LocalBackend& backend = own_backend ? *own_backend : test::LocalBackend::shared();
  const test::BackendAccount account = backend.create_user("codes-window-" + std::to_string(::getpid()) + "@exemplo.com");

  AccessibilityBridge bridge = AccessibilityBridge::start();
  std::optional<WorkerThread> worker;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::thread seeder;

  WindowOptions options;
  options.width = args.width;
  options.height = args.height;
  const AppCreator create_app = [&](WakeFn wake) -> std::unique_ptr<GuiApp> {
    // As in main: requests of a screen reader wake the window.
    bridge.wait_ready();
    bridge.set_wake(wake);
    install_fonts(ImGui::GetIO());
    AppStart start;
    start.start_worker = [&](SharedStateHandle shared, CommandReceiver receiver, WakeUi wake_ui, CommandSender sender) {
      WorkerStartOptions o;
      o.env = [url = backend.base_url(), key = backend.apikey()](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "BRENLOW_SUPABASE_URL") return url;
        if (std::string_view(name) == "BRENLOW_SUPABASE_ANON_KEY") return key;
        return std::nullopt;
      };
      o.data_dir = [dir] { return dir; };
      o.load_session = [account, signed_in = !args.email_code](const std::filesystem::path&) -> std::optional<Session> {
        if (!signed_in) return std::nullopt;
        return Session{SecretString(account.access_token), SecretString(account.refresh_token), account.expires_at,
                       account.user_id, account.email};
      };
      o.save_session = [](const Session*) {};
      if (!args.unlock) o.vault_kdf = KdfCost{1, kKdfMemlimitMin};
      auto started = WorkerThread::start(WorkerArgs{std::move(shared), std::move(sender), std::move(wake_ui),
                                                    std::move(receiver), std::move(o)});
      if (!started) return false;
      worker.emplace(std::move(*started));
      return true;
    };
    if (args.tray) {
      start.tray = TrayLaunch{.icon_png = {assets::icon_brenlow_256, assets::icon_brenlow_256_size},
                              .args = std::vector<std::string>(argv, argv + argc)};
    }
    App app = build_app(std::move(start), wake);
    app.search_query = args.search;
    // The person's steps, through the worker's commands: create the vault, confirm the kit, add entries.
    seeder = std::thread([shared = app.shared, commands = app.commands, wake, &args, ready, email = account.email] {
      const auto wait_for = [&](auto&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return test::eventually([&] { return done(*shared->lock()); }, limit, std::chrono::milliseconds(10));
      };
      const auto say_ready = [&] {
        ready->store(true);
        if (wake) wake();
        std::printf("ready\n");
        std::fflush(stdout);
      };
      if (args.email_code) {
        if (!wait_for([](SharedState& s) { return s.screen.kind == Screen::SignIn; })) return;
        commands.send(Command::SendCode{email});
        if (wait_for([](SharedState& s) { return s.screen.kind == Screen::EmailCode && !s.busy; })) say_ready();
        return;
      }
      if (!wait_for([](SharedState& s) { return s.screen.kind == Screen::CreatePassword; })) return;
      commands.send(Command::CreateVault{SecretString("senha mestra longa")});
      if (!wait_for([](SharedState& s) { return s.screen.kind == Screen::Codes && s.fresh_recovery_key; })) return;
      {
        // Sealed in one pass and stored with one write of the log, as an import stores them: a vault of tens
        // of thousands of entries is seeded in seconds.
        auto state = shared->lock();
        state->fresh_recovery_key.reset();
        std::vector<SealedEvent> added;
        std::vector<Uuid> favorites;
        const auto add = [&](NewAccount n) {
          const Uuid id = new_uuid_v4();
          auto sealed = seal_vault_event(*state->vault, added_event_data(id, n));
          if (sealed) added.push_back(std::move(*sealed));
          return id;
        };
        for (const test::SeedEntry& e : test::seeded_entries(args.entries)) {
          NewAccount n;
          n.issuer = e.issuer;
          n.label = e.label;
          n.secret = *base32_decode_lenient(e.secret_base32);
          const Uuid id = add(std::move(n));
          if (e.index < args.favorites) favorites.push_back(id);
        }
        for (std::size_t i = 0; i < args.more.size(); ++i) {
          NewAccount n;
          n.issuer = args.more[i].first;
          n.label = args.more[i].second;
          const std::string secret = "brenlow-more-" + std::to_string(i);
          n.secret = SecretBytes(std::string_view(secret));
          add(std::move(n));
        }
        static_cast<void>(append_local_events(*state->vault, std::move(added)));
        std::vector<SealedEvent> marked;
        for (const Uuid& id : favorites) {
          if (auto sealed = seal_vault_event(*state->vault, AccountFavorited{true, id})) marked.push_back(std::move(*sealed));
        }
        static_cast<void>(append_local_events(*state->vault, std::move(marked)));
      }
      if (args.unlock) {
        const auto unlocked = [](SharedState& s) {
          return s.screen.kind == Screen::Codes && !s.busy && s.vault && s.vault->vault_key.has_value();
        };
        raise_request(shared, &SharedState::lock_requested, wake);
        if (!wait_for([](SharedState& s) { return s.screen.kind == Screen::Unlock; })) return;
        commands.send(Command::UnlockWithPassword{SecretString("senha mestra longa")});
        if (!wait_for(unlocked)) return;
      }
      // The seeded entries are pushed, as on a computer whose vault is in sync, and no round is running:
      // the status chip reads as it will until the next round a minute later, and no round of the seeded
      // rows runs under a test or a benchmark.
      commands.send(Command::SyncNow{});
      const auto pushed = [](SharedState& s) {
        return s.sync_status != SyncStatus::Syncing && s.store && s.store->pending_count() == 0;
      };
      if (!wait_for(pushed, std::chrono::minutes(10))) return;
      say_ready();
    });
    return std::make_unique<HarnessGui>(std::move(app), bridge, ready, args.bench_frames, args.watched);
  };
  Result<void, GuiError> result = run_gui(options, args.renderer, create_app);
  if (seeder.joinable()) seeder.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace brenlow

int main(int argc, char** argv) { return brenlow::run(argc, argv); }
