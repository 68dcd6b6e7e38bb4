#pragma once

#include <cstdint>
#include <vector>

#include <imgui.h>

// Which part of the window a frame changes. On a software rasteriser most of a frame's cost is filling
// pixels, and an idle frame (a countdown ring moving) changes only a few of them: the renderers keep the
// last image and draw again only the rectangle that holds every change.
namespace brenlow {

// A rectangle of framebuffer pixels, [x0, x1) x [y0, y1).
struct DamageRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  [[nodiscard]] bool empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

// The drawing of the last frame, one hash per square tile of the window: the hash of every triangle that
// can touch the tile (its vertices, texture and clip rectangle), in drawing order. Tiles whose hash
// differs from the last frame's are the ones whose pixels can differ.
class FrameTiles {
 public:
  // Side of a tile in pixels.
  static constexpr int kTile = 16;

  // Compares the frame with the last one given and keeps it: the bounding rectangle of every tile that
  // changed; the whole frame on the first call, after `invalidate`, when the size, the clear colour or the
  // pixel scale changed, or when the frame cannot be compared (a drawing callback, a scale other than 1);
  // empty when no pixel can differ.
  [[nodiscard]] DamageRect update(const ImDrawData& draw_data, ImVec4 clear);

  // The next update reports the whole frame (the window was exposed, the renderer lost its image).
  void invalidate() { valid_ = false; }

 private:
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> previous_;
  int columns_ = 0;
  int rows_ = 0;
  int width_ = 0;
  int height_ = 0;
  ImVec4 clear_{};
  bool valid_ = false;
};

// Restricts every draw command of the frame to `damage` (framebuffer pixels; a scale of 1 and the display
// at 0, 0, as `FrameTiles` compares only such frames): each clip rectangle becomes the whole pixels the Vulkan
// renderer's scissor would cover for it, cut to the damage, so a partial redraw fills exactly the pixels a
// whole one would fill there (the OpenGL renderer, which rounds otherwise, passes its whole frames through
// here too). A command outside the damage gets an inverted rectangle, which the renderer
// skips. The draw data is the toolkit's for this frame only.
void clip_draw_data(ImDrawData& draw_data, DamageRect damage);

}  // namespace brenlow
