#include "app/window.hpp"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui_internal.h>
#include <malloc.h>

#include <algorithm>
#include <cfloat>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "app/frame_damage.hpp"
#include "app/key_batch.hpp"
#include "app/keyboard_layout.hpp"
#include "app/renderer.hpp"
#include "app/screen_scan_start.hpp"
#include "app/text_paste.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/xsettings.hpp"
#include "app/stop_signal.hpp"
#include "app/window_wake.hpp"
#include "app/window_x11.hpp"

namespace brenlow {

namespace {

using Clock = std::chrono::steady_clock;

WakeFn make_wake(const std::shared_ptr<WindowWake>& channel) {
  return [channel] { channel->wake(); };
}

// One refresh of the window's display; 60 per second when the display does not say.
std::chrono::nanoseconds display_frame_interval(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
    return frame_interval_for_rate(mode.refresh_rate);
  return frame_interval_for_rate(60);
}

// The video drivers SDL may try: those of the displays the environment names, X11 first. With none
// named, SDL would run the window on its invisible offscreen driver, where nobody could see it.
std::optional<const char*> video_drivers() {
  const bool x11 = std::getenv("DISPLAY") != nullptr;
  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (x11 && wayland) return "x11,wayland";
  if (x11) return "x11";
  if (wayland) return "wayland";
  return std::nullopt;
}

bool on_a_display() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

// Hides the window. A minimised window is not mapped, so hiding it only told SDL: on X11 the window
// manager is also told to let it go (withdrawn, as a shown window that is hidden is), or it would stay
// in the task bar as a minimised window that nothing draws.
void hide_window(SDL_Window* window) {
  const bool minimised = (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
  SDL_HideWindow(window);
  if (minimised) withdraw_from_window_manager(window);
}

struct SdlSession {
  bool ok = false;
  SdlSession() { ok = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0; }
  ~SdlSession() {
    if (ok) SDL_Quit();
  }
};

}  // namespace

bool answer_in_progress(const ImGuiContext& g) {
  // A keyboard focus asked for in this frame is given at the start of the next one.
  if (g.NavInitRequest || g.NavMoveSubmitted || g.NavNextActivateId != 0) return true;
  // A window that appeared (a menu, a drop-down, a sheet) is measured first and shown from a later frame.
  for (const ImGuiWindow* w : g.Windows)
    if (w->Active && (w->Appearing || w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0)) return true;
  return false;
}

void release_font_atlas_memory(ImFontAtlas& atlas) {
  atlas.ClearTexData();
  atlas.ClearInputData();
  // The atlas's buffers were the largest blocks of the heap; without a trim their pages stay resident.
  ::malloc_trim(0);
}

void configure_keyboard(ImGuiIO& io) {
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  for (const auto& [key, code] : keys) io.KeyMap[key] = code;
}

std::chrono::nanoseconds frame_interval_for_rate(int refresh_rate) {
  return std::chrono::nanoseconds(1'000'000'000LL / (refresh_rate > 0 ? refresh_rate : 60));
}

Clock::time_point next_frame_due(Clock::time_point frame_start, Clock::time_point frame_end,
                                 std::chrono::milliseconds after, std::chrono::nanoseconds interval) {
  return std::max(frame_end + after, frame_start + interval);
}

namespace {

// The pointer where this window's own motion and crossing events put it. The backend reads the
// pointer's place on the whole desktop instead, which SDL refreshes only when a device reports motion:
// a pointer moved by a warp (a window manager centring it on the window it focuses, a keyboard pointer
// tool) left the hover and the tooltips where they were until a button was pressed. When the pointer
// `moved` over the window in this frame, hovering is on again: the toolkit turns it back on after
// keyboard use only when it sees the pointer move between two frames, never when the pointer comes into
// the window within one, so a row stayed dark under a pointer that had just come in.
void follow_window_pointer(SDL_Window* window, ImGuiIO& io, bool moved) {
  int x = 0;
  int y = 0;
  const Uint32 buttons = SDL_GetMouseState(&x, &y);
  if (SDL_GetMouseFocus() == window) {
    io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
    if (moved) GImGui->NavDisableMouseHover = false;
  } else if (buttons == 0) {
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }
}

}  // namespace

Result<void, GuiError> run_gui(const WindowOptions& options, RendererKind kind, const AppCreator& create_app) {
  // The application id (the caller also sets SDL's environment variables for the X11 window class
  // and the Wayland app id, which this SDL reads from the environment).
  SDL_SetHint(SDL_HINT_APP_NAME, options.app_id.c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // SDL's quit event then means SIGTERM or SIGINT only (closing the window is its own event), and a
  // signal ends the program whatever closing the window would do.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");

  const std::optional<const char*> drivers = video_drivers();
  if (!drivers) return fail(GuiError{false, no_display_text});
  // An SDL_VIDEODRIVER in the environment still wins over this.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, *drivers);

  SdlSession sdl;
  if (!sdl.ok || !on_a_display()) return fail(GuiError{false, no_display_text});

  std::unique_ptr<Renderer> renderer = kind == RendererKind::Vulkan ? make_vulkan_renderer() : make_opengl_renderer();
  Uint32 flags = renderer->window_flags() | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (!options.visible) flags |= SDL_WINDOW_HIDDEN;
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        options.width, options.height, flags);
  if (window == nullptr) return fail(GuiError{true, SDL_GetError()});
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
  if (!options.icon_rgba.empty() &&
      options.icon_rgba.size() == static_cast<std::size_t>(options.icon_width) * options.icon_height * 4) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(options.icon_rgba.data()),
                                                           options.icon_width, options.icon_height, 32,
                                                           options.icon_width * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }

  IMGUI_CHECKVERSION();
  ImFontAtlas* shared_atlas = options.font_atlas ? options.font_atlas() : nullptr;
  ImGuiContext* context = ImGui::CreateContext(shared_atlas);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the toolkit stores nothing of its own
  io.LogFilename = nullptr;
  configure_keyboard(io);

  const auto teardown = [&](std::unique_ptr<GuiApp>& app) {
    renderer->shutdown();
    ImGui::DestroyContext(context);
    app.reset();
    SDL_DestroyWindow(window);
  };

  std::unique_ptr<GuiApp> app;
  if (auto r = renderer->init(window); !r) {
    teardown(app);
    return fail(GuiError{true, r.error()});
  }

  configure_keyboard(io);  // the same map the backend's init wrote

  // The wake-up shared with other threads: one SDL user event per frame at most, and none once this
  // function returns (SDL shuts down after it; those threads go on).
  const Uint32 wake_event = SDL_RegisterEvents(1);
  auto wake = std::make_shared<WindowWake>([wake_event] {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = wake_event;
    return SDL_PushEvent(&e) == 1;
  });
  struct CloseWake {
    WindowWake& wake;
    ~CloseWake() { wake.close(); }
  } close_wake{*wake};
  TextPaste paste(
      [](Clock::time_point deadline) -> std::optional<std::string> {
        std::unique_ptr<ClipboardBackend> clipboard = open_clipboard_for_reading();
        if (!clipboard) return std::nullopt;
        auto text = clipboard->get_text(max_clipboard_text_bytes, deadline);
        if (!text) return std::nullopt;
        return std::move(*text);
      },
      make_wake(wake), launch_detached);
  paste.install(io);
  app = create_app(make_wake(wake));
  if (auto r = renderer->upload_fonts(); !r) {
    app->on_exit();
    teardown(app);
    return fail(GuiError{false, r.error()});
  }
  // The texture lives on the GPU now; the process keeps no copy of it.
  release_font_atlas_memory(*io.Fonts);

  Result<void, GuiError> result;
  bool pending_close = false;
  bool terminate = false;
  bool had_input = false;
  bool pointer_moved = false;
  FrameTiles tiles;  // what the last presented frame drew, to find what the next one changes
  XSettingsWatch xsettings;  // the desktop's theme where it publishes X settings
  auto next_frame = Clock::now();
  KeyBatch keys;
  std::vector<KeyPress> key_presses;
  int settling_frames = 0;  // frames drawn in a row while the window's answer to input was incomplete
  for (;;) {
    // At most a few frames wait for a slow answer, so that input is never held for long.
    const bool answer_pending = settling_frames > 0 && settling_frames <= 4;
    // Sleep until an event arrives or the next frame is due; held-back key events are due at once, and so
    // is the next frame of an answer still in progress.
    const auto wait = keys.holding() || answer_pending
                          ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(next_frame - Clock::now()).count();
    SDL_Event event;
    bool have_event = wait > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(std::min<long long>(wait, 1000))) != 0
                               : SDL_PollEvent(&event) != 0;
    std::vector<SDL_Event> earlier = keys.begin(answer_pending);
    std::size_t next_earlier = 0;
    const auto next_event = [&](SDL_Event& e, bool polled) {
      // The held-back events go first, then the one just waited for, then the queue.
      if (next_earlier < earlier.size()) {
        if (polled) {
          earlier.push_back(e);
        }
        e = earlier[next_earlier++];
        return true;
      }
      return polled;
    };
    have_event = next_event(event, have_event);
    while (have_event) {
      if (event.type == wake_event) {
        wake->taken();
      } else if (keys.hold(event)) {
        had_input = true;
      } else {
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
          // The modifiers as they were with this key, not as they are once the whole batch was read.
          const Uint16 mod = event.key.keysym.mod;
          io.KeyCtrl = (mod & KMOD_CTRL) != 0;
          io.KeyShift = (mod & KMOD_SHIFT) != 0;
          io.KeyAlt = (mod & KMOD_ALT) != 0;
          io.KeySuper = (mod & KMOD_GUI) != 0;
          if (event.type == SDL_KEYDOWN)
            key_presses.push_back(KeyPress{.symbol = event.key.keysym.sym,
                                           .latin = latin_symbol(window, event.key.keysym),
                                           .scancode = event.key.keysym.scancode,
                                           .ctrl = io.KeyCtrl,
                                           .shift = io.KeyShift,
                                           .alt = io.KeyAlt,
                                           .super = io.KeySuper});
        }
        switch (event.type) {
          case SDL_MOUSEMOTION:
            pointer_moved = true;
            had_input = true;
            break;
          case SDL_KEYDOWN:
          case SDL_KEYUP:
          case SDL_TEXTINPUT:
          case SDL_MOUSEBUTTONDOWN:
          case SDL_MOUSEBUTTONUP:
          case SDL_MOUSEWHEEL:
            had_input = true;
            break;
          default:
            break;
        }
        if (event.type == SDL_QUIT) terminate = true;  // SDL's own handler of SIGTERM and SIGINT
        if (event.type == SDL_KEYMAPCHANGED) keyboard_layout_changed();
        if (event.type == SDL_WINDOWEVENT && event.window.windowID == SDL_GetWindowID(window)) {
          if (event.window.event == SDL_WINDOWEVENT_CLOSE) pending_close = true;
          if (event.window.event == SDL_WINDOWEVENT_EXPOSED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
              event.window.event == SDL_WINDOWEVENT_SHOWN || event.window.event == SDL_WINDOWEVENT_RESTORED)
            tiles.invalidate();
        }
      }
      have_event = next_event(event, SDL_PollEvent(&event) != 0);
    }
    if (terminate || stop_requested()) break;
    const auto frame_start = Clock::now();
    const Uint32 wflags = SDL_GetWindowFlags(window);
    WindowFrame frame;
    frame.close_requested = pending_close;
    frame.had_input = had_input;
    frame.key_presses = std::exchange(key_presses, {});
    pending_close = false;
    had_input = false;
    frame.focused = (wflags & SDL_WINDOW_INPUT_FOCUS) != 0;
    SDL_GetWindowPosition(window, &frame.x, &frame.y);
    frame.system_dark = xsettings.dark();
    frame.visible = (wflags & SDL_WINDOW_SHOWN) != 0 && (wflags & SDL_WINDOW_HIDDEN) == 0 &&
                    (wflags & SDL_WINDOW_MINIMIZED) == 0;

    app->frame_logic(frame);
    bool answering = false;
    if (frame.visible && !frame.close) {
      map_text_editing_keys(window, io);
      renderer->new_frame();
      follow_window_pointer(window, io, std::exchange(pointer_moved, false));
      const bool pasting = paste.begin_frame(io, !frame.key_presses.empty());
      ImGui::NewFrame();
      app->draw(frame);
      ImGui::Render();
      if (pasting) paste.end_frame(io);
      answering = answer_in_progress(*ImGui::GetCurrentContext());
      const ImVec4 clear = app->clear_color();
      // An unchanged frame is not presented again; a changed one is redrawn where it changed.
      const DamageRect damage = tiles.update(*ImGui::GetDrawData(), clear);
      if (!damage.empty()) {
        if (auto r = renderer->render(ImGui::GetDrawData(), clear, damage); !r) {
          result = fail(GuiError{false, r.error()});
          break;
        }
      }
    }

    settling_frames = answering ? settling_frames + 1 : 0;
    if (frame.close || (frame.close_requested && !frame.cancel_close)) break;
    if (frame.hide) hide_window(window);
    if (frame.show) {
      SDL_ShowWindow(window);
      SDL_RestoreWindow(window);
      SDL_RaiseWindow(window);
      tiles.invalidate();
    }
    const auto after = frame.repaint_after.value_or(std::chrono::milliseconds(1000));
    next_frame = next_frame_due(frame_start, Clock::now(), std::min(after, std::chrono::milliseconds(1000)),
                                display_frame_interval(window));
  }

  app->on_exit();
  teardown(app);
  return result;
}

}  // namespace brenlow
