#pragma once

#include <memory>
#include <string>

#include <SDL.h>
#include <imgui.h>

#include "app/frame_damage.hpp"
#include "app/window.hpp"
#include "core/result.hpp"

// The GPU side of the window: sets up the toolkit's renderer backend, uploads the font atlas and
// draws the toolkit's draw data.
namespace brenlow {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // The SDL window flag the renderer needs.
  [[nodiscard]] virtual Uint32 window_flags() const = 0;
  // Sets up the device and the toolkit's platform and renderer backends for the window.
  [[nodiscard]] virtual Result<void, std::string> init(SDL_Window* window) = 0;
  // Uploads the font atlas (after the application has built it).
  [[nodiscard]] virtual Result<void, std::string> upload_fonts() = 0;
  virtual void new_frame() = 0;
  // Draws and presents one frame; an error ends the loop. `damage` holds every pixel that differs from the
  // frame given last time: a renderer that keeps its last image draws only that part again (and the whole
  // frame whenever it has no image to keep); `draw_data` may be changed for this.
  [[nodiscard]] virtual Result<void, std::string> render(ImDrawData* draw_data, ImVec4 clear, DamageRect damage) = 0;
  // Tears the backends and the device down.
  virtual void shutdown() = 0;
};

[[nodiscard]] std::unique_ptr<Renderer> make_vulkan_renderer();
[[nodiscard]] std::unique_ptr<Renderer> make_opengl_renderer();

}  // namespace brenlow
