#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/result.hpp"

// The native window and its frame loop: one SDL window drawn by Dear ImGui with the Vulkan or the
// OpenGL 3 renderer.
namespace brenlow {

enum class RendererKind { Vulkan, OpenGL };

// What the window looks like when it opens.
struct WindowOptions {
  std::string title = "Brenlow";
  std::string app_id = "app.brenlow.Brenlow";
  int width = 460;
  int height = 700;
  int min_width = 380;
  int min_height = 520;
  bool visible = true;
  // The window icon as RGBA pixels, icon_width x icon_height; none when empty.
  std::vector<unsigned char> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // Called once right before the toolkit's context is created; a non-null atlas (fonts already
  // built) is shared by the context, which then neither builds nor frees it.
  std::function<ImFontAtlas*()> font_atlas;
};

// One key press of a frame as the window system delivered it: `symbol` is the key's symbol in the
// current keyboard layout (SDL key code: a lower-case letter, ',' and the like), `scancode` the physical
// key, which is the toolkit's key index. Shortcuts match the symbol, so they follow the layout; when it is
// no Latin character (a Russian or Greek layout is active), `latin` is the key's symbol in its Latin
// layout (app/keyboard_layout.hpp), which shortcuts match instead (0 when there is none).
struct KeyPress {
  std::int32_t symbol = 0;
  std::int32_t latin = 0;
  int scancode = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  bool taken = false;  // a shortcut consumed it in this frame
};

// The per-frame exchange between the loop and the application: the loop fills the window facts, the
// application fills its requests, which the loop carries out after the frame.
struct WindowFrame {
  // The window was asked to close (its close button, the window manager) before this frame.
  bool close_requested = false;
  // At least one input event (keys, text, pointer, wheel) arrived for this frame.
  bool had_input = false;
  // The window has the keyboard focus.
  bool focused = false;
  // The window is shown; hidden frames run only the frame logic.
  bool visible = true;
  // The window system's light or dark theme, when it reports one.
  std::optional<bool> system_dark;
  // The window's position on the screen, logical pixels (0, 0 where the window system does not tell).
  int x = 0;
  int y = 0;
  // The key presses that reached the toolkit for this frame, in order.
  std::vector<KeyPress> key_presses;

  // Requests of the application.
  bool cancel_close = false;  // keep the window although it was asked to close
  bool show = false;          // visible, un-minimised and focused
  bool hide = false;          // invisible
  bool close = false;         // end the loop after this frame
  // The earliest next frame asked for in this frame (absent: none asked).
  std::optional<std::chrono::milliseconds> repaint_after;

  // Asks for the next frame no later than `after` from now.
  void request_repaint(std::chrono::milliseconds after) {
    if (!repaint_after || after < *repaint_after) repaint_after = after;
  }
};

// The application the loop drives, on the GUI thread.
class GuiApp {
 public:
  virtual ~GuiApp() = default;
  // Once per frame, also while the window is hidden.
  virtual void frame_logic(WindowFrame& frame) = 0;
  // Once per shown frame, between the toolkit's NewFrame and Render.
  virtual void draw(WindowFrame& frame) = 0;
  // When the loop ends, before anything is torn down.
  virtual void on_exit() = 0;
  // The colour the window is cleared with.
  [[nodiscard]] virtual ImVec4 clear_color() const = 0;
};

// A repaint request that any thread may call; calls before the next frame coalesce into it.
using WakeFn = std::function<void()>;

// Builds the application once the window and the toolkit context exist (fonts go into the context's
// atlas here, before the renderer uploads them).
using AppCreator = std::function<std::unique_ptr<GuiApp>(WakeFn wake)>;

// Why the window could not run.
struct GuiError {
  // The renderer could not start before the application was created: another renderer may.
  bool renderer_unavailable = false;
  std::string text;
};

// The text of the error when no display can be reached (nothing names one, or what is named does not
// answer).
inline constexpr const char* no_display_text = "nenhuma tela gráfica disponível (verifique DISPLAY ou WAYLAND_DISPLAY)";

// The window's answer to the input of the frame just drawn is still in progress: a keyboard focus the
// toolkit was asked for in it is given only at the start of the next frame, or a window that appeared in
// it (a menu, a drop-down, a sheet) is measured before it is shown. Further key presses wait meanwhile.
[[nodiscard]] bool answer_in_progress(const ImGuiContext& context);

// Frees the font atlas's CPU copies (the RGBA and alpha pixels and the glyph-building input) once the
// renderer holds the texture, and hands freed heap pages back to the system. The fonts keep drawing; the
// atlas can be neither rebuilt nor uploaded again afterwards.
void release_font_atlas_memory(ImFontAtlas& atlas);

// The keyboard setup of the window's toolkit context: keyboard navigation on and the toolkit's named keys
// mapped to the physical keys (SDL scancodes) the SDL backend writes into the key array. Tests of the
// screens use the same setup.
void configure_keyboard(ImGuiIO& io);

// One frame of a display refreshing `refresh_rate` times a second (60 when it is not positive).
[[nodiscard]] std::chrono::nanoseconds frame_interval_for_rate(int refresh_rate);

// When the next frame is due: `after` past the end of this frame, but never sooner than one display
// frame (`interval`) past its start. An immediate repaint (a toast fading) is thereby paced to the
// display whether or not the frame was presented: an unchanged frame is not presented, so nothing
// else would wait for the display.
[[nodiscard]] std::chrono::steady_clock::time_point next_frame_due(std::chrono::steady_clock::time_point frame_start,
                                                                   std::chrono::steady_clock::time_point frame_end,
                                                                   std::chrono::milliseconds after,
                                                                   std::chrono::nanoseconds interval);

// Opens the window with the renderer and runs the loop until the application closes it or the
// process gets SIGTERM or SIGINT (which end it whatever the application would do with a close). Only
// X11 and Wayland displays are used: without one it fails with `no_display_text`. A renderer that
// cannot start before the application was created gives renderer_unavailable.
[[nodiscard]] Result<void, GuiError> run_gui(const WindowOptions& options, RendererKind renderer,
                                             const AppCreator& create_app);

}  // namespace brenlow
