// Start-up: the command line, the single instance, the window with its renderer and the frame loop.

#include <imgui.h>
#include <stb_image.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/instance_guard.hpp"
#include "app/stop_signal.hpp"
#include "app/window.hpp"
#include "worker/start.hpp"
#include "worker/update.hpp"
#include "core/files.hpp"
#include "platform/linux/accessibility_bridge.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/gpu_drivers.hpp"
#include "platform/linux/keyring.hpp"
#include "platform/linux/portal_relay.hpp"
#include "platform/linux/process_hardening.hpp"
#include "platform/linux/runtime.hpp"
#include "ui/accessibility.hpp"
#include "ui/fonts.hpp"
#include "ui/root_draw.hpp"
#include "ui/theme.hpp"

namespace brenlow::assets {
extern const unsigned char icon_brenlow_256[];
extern const std::size_t icon_brenlow_256_size;
}  // namespace brenlow::assets

namespace brenlow {
namespace {

// The embedded 256 x 256 icon as RGBA pixels; the window goes without an icon when it cannot be read.
void load_window_icon(WindowOptions& options) {
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(assets::icon_brenlow_256, static_cast<int>(assets::icon_brenlow_256_size),
                                                &w, &h, &channels, 4);
  if (pixels == nullptr) return;
  options.icon_rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  options.icon_width = w;
  options.icon_height = h;
  stbi_image_free(pixels);
}

// The App as the frame loop drives it. Each drawn frame starts with the requests of assistive
// technologies and ends by handing its accessibility records to the bridge; a hidden window exports none.
class BrenlowGui final : public GuiApp {
 public:
  BrenlowGui(App app, AccessibilityBridge& bridge) : app_(std::move(app)), bridge_(bridge) {}
  void frame_logic(WindowFrame& frame) override {
    app_frame_logic(app_, frame, std::chrono::steady_clock::now());
    if (!frame.visible) bridge_.publish({}, AccessibleWindow{.shown = false});
  }
  void draw(WindowFrame& frame) override {
    a11y::begin_frame(bridge_.take_actions());
    app_draw(app_, frame, std::chrono::steady_clock::now());
    bridge_.publish(a11y::end_frame(), a11y::drawn_window(frame));
  }
  void on_exit() override { app_on_exit(app_); }
  ImVec4 clear_color() const override { return brenlow::clear_color(app_.applied_dark); }

 private:
  App app_;
  AccessibilityBridge& bridge_;
};

int run(int argc, char** argv) {
  // Before anything holds a secret or starts a child: no core file, no tracing, SIGCHLD at its default.
  harden_process();
  // A SIGTERM at any moment from here on ends the program with success, as it does once the window runs.
  catch_stop_signals();
  silence_library_logs();
  // The application id: SDL reads the X11 window class and the Wayland app id from the environment
  // when its video layer starts, so it is set here, while the process has a single thread.
  const WindowOptions defaults;
  ::setenv("SDL_VIDEO_X11_WMCLASS", defaults.app_id.c_str(), 1);
  ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", defaults.app_id.c_str(), 1);
  skip_absent_gpu_drivers();
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const StartArgs start = parse_start_args(args);
  const std::filesystem::path dir = data_dir();
  if (auto checked = check_data_dir(dir); !checked) {
    std::fprintf(stderr, "Error: %s\n", data_dir_problem_text(dir, checked.error()).c_str());
    return 1;
  }

  // One instance per data directory: become the primary, or hand the request over to it.
  InstanceClaim claim = claim_instance(dir, start.deep_link);
  if (claim.outcome == InstanceClaim::Outcome::Forwarded) return 0;
  if (claim.outcome == InstanceClaim::Outcome::Unusable) {
    std::fprintf(stderr, "Error: %s\n", claim.problem.c_str());
    return 1;
  }
  if (claim.outcome == InstanceClaim::Outcome::Blocked) {
    if (!link_fits_request(start.deep_link))
      std::fprintf(stderr, "Error: o link é longo demais para o Brenlow que já está aberto\n");
    else
      std::fprintf(stderr, "Error: o Brenlow já está aberto neste diretório de dados e não respondeu\n");
    return 1;
  }
  errno = 0;
  std::optional<std::string> token = make_instance_token();
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  // The server answers from now on; requests wait in the relay until the application exists. Without
  // a listener the instance runs unreachable (later starts then wait for the lock and give up).
  auto relay = std::make_shared<InstanceRequestRelay>();
  std::shared_ptr<InstanceServer> server;
  if (std::optional<InstanceListener> listener = become_primary_instance(dir, *token))
    server = InstanceServer::start(std::move(*listener), [relay](InstanceRequest r) { relay->deliver(std::move(r)); });
  const auto primary = std::make_shared<PrimaryInstance>(dir, std::move(*claim.lock), *token, server);

  // The desktop portal identifies its callers through their /proc entries, which this process never
  // offers: its portal calls go through a relay, a fresh start of this executable that holds nothing of
  // this one. Without the relay they are made from here, and a portal that identifies callers refuses them.
  (void)start_portal_relay();

  // The updater. While a new AppImage starts, this instance stops answering but keeps the lock: the
  // new process finds nobody to hand its start to and waits for the lock. Once it runs, the lock is
  // let go and this window quits; when it cannot start, this instance serves again and stays the
  // one guarded primary.
  auto updates = std::make_shared<UpdateConfig>();
  updates->download_dir = dir / "updates";
  updates->before_appimage_start = [primary] { primary->pause_for_successor(); };
  updates->after_appimage_start = [primary](bool started) {
    if (started)
      primary->release();
    else
      primary->resume();
  };

  // Screen readers see the window through the accessibility bridge; it registers while the window opens.
  AccessibilityBridge bridge = AccessibilityBridge::start();

  // The device key comes from the keyring; installed before the worker can ask for it.
  install_keyring_device_key_provider();

  // As an AppImage: the desktop entry, icon and link registration, written in the background.
  try {
    std::thread([] { install_desktop_entry({assets::icon_brenlow_256, assets::icon_brenlow_256_size}); }).detach();
  } catch (const std::system_error&) {
    // Without the thread the program runs as it is; the entry is written at a later start.
  }

  // The fonts are baked while the window and the renderer start; the context takes the atlas.
  auto atlas = std::make_unique<ImFontAtlas>();
  std::thread font_thread;
  try {
    font_thread = std::thread([&atlas] { build_font_atlas(*atlas); });
  } catch (const std::system_error&) {
    build_font_atlas(*atlas);
  }
  const auto fonts_ready = [&font_thread] {
    if (font_thread.joinable()) font_thread.join();
  };

  // The worker thread. It is never joined: it may be waiting without a deadline (a keyring prompt, an
  // Argon2id job), and it ends with the process.
  std::optional<WorkerThread> worker;

  WindowOptions options;
  options.visible = !start.hidden;
  load_window_icon(options);
  options.font_atlas = [&] {
    fonts_ready();
    return atlas.get();
  };
  const AppCreator create_app = [&](WakeFn wake) -> std::unique_ptr<GuiApp> {
    // The bridge is set up before the tray thread initialises GTK, which would set it up for its own tree.
    bridge.wait_ready();
    bridge.set_wake(wake);
    ImGui::GetIO().FontDefault = default_font();
    AppStart app_start{.hidden = start.hidden, .server = server, .relay = relay, .deep_link = start.deep_link};
    app_start.tray = TrayLaunch{.args = std::vector<std::string>(argv, argv + argc)};
    app_start.start_worker = [&worker, updates](SharedStateHandle shared, CommandReceiver receiver,
                                                WakeUi wake_ui, CommandSender sender) {
      auto started = WorkerThread::start(WorkerArgs{.shared_state = std::move(shared),
                                                    .command_sender = std::move(sender),
                                                    .wake_ui = std::move(wake_ui),
                                                    .command_receiver = std::move(receiver),
                                                    .options = {.update_config = updates}});
      if (!started) return false;
      worker.emplace(std::move(*started));
      return true;
    };
    return std::make_unique<BrenlowGui>(build_app(std::move(app_start), std::move(wake)), bridge);
  };

  // Stopped while starting: nothing was opened that needs closing.
  if (stop_requested()) {
    primary->release();
    std::_Exit(0);
  }
  Result<void, GuiError> result = run_gui(options, RendererKind::Vulkan, create_app);
  if (!result && result.error().renderer_unavailable) {
    std::fprintf(stderr, "Aviso: o renderizador Vulkan não está disponível (%s); usando OpenGL.\n",
                 result.error().text.c_str());
    result = run_gui(options, RendererKind::OpenGL, create_app);
  }
  if (!result) std::fprintf(stderr, "Error: %s\n", result.error().text.c_str());
  // The window's exit hook stopped the instance server; every change was written when it was made.
  // The lock goes last, and the process ends without waiting for its other threads (the fonts' among
  // them, which a start that opened no window never waited for: on a busy machine that cost seconds).
  primary->release();
  std::fflush(nullptr);
  std::_Exit(result ? 0 : 1);
}

}  // namespace
}  // namespace brenlow

int main(int argc, char** argv) {
  // The portal relay started by the program: it must stay dumpable for the portal, and holds nothing.
  if (brenlow::is_portal_relay_start(argc, argv)) return brenlow::run_portal_relay();
  return brenlow::run(argc, argv);
}
