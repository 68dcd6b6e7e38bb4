/*
 * Builds the GUI application and runs its per-frame logic. build_app wires the settings, shared
 * state, command channel, worker, tray thread and single-instance requests into an App. Worker,
 * tray and instance handlers only raise flags in the shared state under its lock and wake the UI.
 * app_frame_logic then takes those flags once per frame, routes close requests and checks
 * auto-lock. Helpers such as auto_lock_due, close_hides_window and toast_look decide from plain
 * values passed in rather than reading the state themselves.
 */
#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/lock_copy.hpp"
#include "core/settings.hpp"
#include "platform/linux/desktop_state.hpp"

namespace brenlow {

App build_app(AppStart start, WakeUi wake) {
  // Fonts are installed by the caller, which owns the GUI context, before this runs.
  SharedStateHandle shared = make_shared_state(load_settings());
  auto [sender, receiver] = make_command_channel();

  // An empty starter skips the worker; the receiver then stays in this function and is destroyed
  // on return, so the commands sent below are dropped. A starter that fails ends the process.
  if (start.start_worker && !start.start_worker(shared, std::move(receiver), wake, sender)) {
    std::fprintf(stderr, "Error: thread do trabalhador\n");
    std::exit(1);
  }
  // The queue is first in, first out, so the worker handles OpenVault before any AuthCallback sent
  // below.
  sender.send(Command::OpenVault{});

  // Shared with the tray thread; false until that thread sets it, and stays false without a tray.
  auto tray_available = std::make_shared<std::atomic<bool>>(false);
  if (start.tray) start_tray_thread(shared, wake, tray_available, std::move(*start.tray));

  // Any request from a later start shows the window; a URL request is also forwarded to the
  // worker. The copied sender keeps the channel's sender count above zero while the handler lives.
  InstanceRequestHandler on_request = [shared, sender, wake](InstanceRequest request) {
    shared->lock()->show_window_requested = true;
    if (request.kind == InstanceRequest::Kind::Url) sender.send(Command::AuthCallback{std::move(request.url)});
    if (wake) wake();
  };
  // Three cases: attach to a relay, start a server from a listener, or keep the server given,
  // which may be null.
  std::shared_ptr<InstanceServer> server = std::move(start.server);
  if (start.relay) {
    start.relay->attach(std::move(on_request));
  } else if (start.listener) {
    server = InstanceServer::start(std::move(*start.listener), std::move(on_request));
  }
  if (start.deep_link) sender.send(Command::AuthCallback{*start.deep_link});
  // A hidden start opened the window invisible already.

  App app{.shared = std::move(shared), .commands = std::move(sender), .wake = std::move(wake)};
  app.pending_copy = std::make_shared<PendingCopySlot>();
  app.tray_available = std::move(tray_available);
  app.instance_server = std::move(server);
  app.vault_writer = std::make_shared<VaultWriter>(app.wake);
  app.last_activity = std::chrono::steady_clock::now();
  return app;
}

// All flags are read under one lock and acted on after it is released. show, hide and lock are
// cleared as they are read, so each request acts once; quit stays set.
void app_frame_logic(App& app, WindowFrame& frame, SteadyTime now) {
  Screen screen;
  bool show = false, hide = false, quit = false, lock = false, key_held = false;
  {
    auto state = app.shared->lock();
    screen = state->screen;
    key_held = state->vault && state->vault->vault_key.has_value();
    show = std::exchange(state->show_window_requested, false);
    hide = std::exchange(state->hide_window_requested, false);
    lock = std::exchange(state->lock_requested, false);
    quit = state->quit_requested;
  }
  // A scan that ended (or never started) before the hide was carried out must leave the window shown.
  if (show) {
    frame.show = true;
  } else if (hide) {
    frame.hide = true;
  }
  if (lock) {
    auto state = app.shared->lock();
    lock_vault(app, *state);
  }
  // quitting keeps later close requests away from decide_close, so a quit is never turned into a
  // hide.
  if (quit) {
    clear_clipboard_if_ours(*app.pending_copy);
    app.quitting = true;
    frame.close = true;
  }
  // Every close request is decided here, on every frame: a minimised or hidden window draws nothing.
  if (frame.close_requested && !app.quitting) decide_close(app, frame);
  if (auto_lock_watches(screen.kind, key_held)) {
    std::uint32_t minutes = 0;
    {
      auto state = app.shared->lock();
      minutes = state->settings.auto_lock_minutes;
    }
    // Zero minutes turns auto-lock off, and the D-Bus thread is not started for it.
    if (minutes != 0) {
      start_dbus_thread_once();
      const DesktopState& desktop = desktop_state();
      // For example, 5 minutes and an idle_ms of 301000 give 301 seconds, at least 300, so the
      // vault locks.
      if (auto_lock_due(minutes, desktop.screensaver_active.load(), desktop.idle_ms.load(), now - app.last_activity)) {
        auto state = app.shared->lock();
        lock_vault(app, *state);
      }
    }
  }
  // The one-second repaint keeps this logic running, and auto-lock checked, while nothing else
  // asks for frames.
  frame.request_repaint(std::chrono::seconds(1));
}

bool auto_lock_watches(Screen::Kind screen, bool vault_key_held) {
  if (screen == Screen::Codes) return true;
  return vault_key_held && (screen == Screen::SignIn || screen == Screen::EmailCode);
}

bool window_can_hide_to_tray(const App& app) {
  // A null or unset flag answers before the D-Bus thread is started.
  if (!app.tray_available || !app.tray_available->load()) return false;
  start_dbus_thread_once();
  // Passes true for the setting and for the tray, because decide_close checks the setting and the
  // lines above check the icon.
  return close_hides_window(true, true, desktop_state().tray_watcher.load(), wayland_display_set());
}

// The setting is read under the lock, which is released before window_can_hide_to_tray starts the
// D-Bus thread.
void decide_close(App& app, WindowFrame& frame) {
  bool close_to_tray = false;
  {
    auto state = app.shared->lock();
    close_to_tray = state->settings.close_to_tray;
  }
  const bool hide = close_to_tray && window_can_hide_to_tray(app);
  if (hide) {
    frame.cancel_close = true;
    frame.hide = true;
  } else {
    clear_clipboard_if_ours(*app.pending_copy);
  }
}

void app_on_exit(App& app) {
  // First of all, later starts must no longer hear "ok" from a window that is going away.
  if (app.instance_server) app.instance_server->stop();
  if (app.pending_copy) clear_clipboard_if_ours(*app.pending_copy);
}

void on_tray_menu_event(const SharedStateHandle& shared, const WakeUi& wake, std::string_view id) {
  {
    auto state = shared->lock();
    if (id == "open") state->show_window_requested = true;
    if (id == "lock") state->lock_requested = true;
    if (id == "quit") state->quit_requested = true;
  }
  if (wake) wake();
}

void on_tray_icon_event(const SharedStateHandle& shared, const WakeUi& wake, const TrayIconEvent& event) {
  if (event.button != TrayIconEvent::Button::Left || !event.released) return;
  raise_request(shared, &SharedState::show_window_requested, wake);
}

bool auto_lock_due(std::uint32_t auto_lock_minutes, std::uint8_t screensaver_active, std::uint64_t idle_ms,
                   std::chrono::steady_clock::duration since_last_activity) {
  if (auto_lock_minutes == 0) return false;
  // Only the value 1 locks at once; any other screensaver value falls through to the idle time.
  if (screensaver_active == 1) return true;
  // idle_unknown selects the window's own inactivity time; a negative duration counts as 0
  // seconds.
  const std::uint64_t idle_seconds =
      idle_ms != idle_unknown
          ? idle_ms / 1000
          : static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_last_activity).count()));
  return idle_seconds >= static_cast<std::uint64_t>(auto_lock_minutes) * 60;
}

bool close_hides_window(bool close_to_tray, bool tray_available, std::uint8_t tray_watcher, bool wayland_set) {
  return close_to_tray && tray_available && tray_watcher != 2 && !wayland_set;
}

bool wayland_display_set() { return std::getenv("WAYLAND_DISPLAY") != nullptr; }

// Fades in over 0.15 s and out over the 0.3 s before 2.8 s, and slides up 8 units over 0.18 s. At
// t = 0.075: opacity 0.5 and slide about 4.67; at t = 2.65: opacity 0.5 and slide 0.
ToastLook toast_look(float t) {
  if (t > 2.8f) return {true, 0.0f, 0.0f};
  float opacity = std::min(1.0f, t / 0.15f) * std::clamp((2.8f - t) / 0.3f, 0.0f, 1.0f);
  if (!(opacity == opacity)) opacity = 0.0f;  // not a number
  opacity = std::clamp(opacity, 0.0f, 1.0f);
  const float slide = (1.0f - std::min(1.0f, t / 0.18f)) * 8.0f;
  return {false, opacity, slide};
}

// Whole seconds and the rest are converted apart, so the fraction is not rounded together with a
// large total. 2.5 s gives 2 + 0.5.
float seconds_since(SteadyTime since, SteadyTime now) {
  const auto d = now - since;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace brenlow
