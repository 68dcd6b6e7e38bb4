/*
 * Works out which pixels a frame can change by hashing every triangle into each 16-pixel tile it
 * may touch and comparing those hashes with the previous frame's. It then cuts every draw
 * command's clip rectangle down to that damage. update reads the same clip rectangles that
 * clip_draw_data rewrites, so it has to see the draw data before that call. A frame with a pixel
 * scale, an offset display or a draw callback is never compared and always counts as whole.
 */
#include "app/frame_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brenlow {

namespace {

constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15ull;

// One mixing step rotates the running hash left by 23 bits, xors in the value and multiplies. Each
// step depends on the hash so far, so the same values folded in another order give another result.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h << 23 | h >> 41) ^ v;
  return h * kPrime;
}

// Reads eight bytes at a time. The last 0 to 7 bytes go into a zero-filled word that is xored with
// their count, so three trailing bytes and the same bytes followed by a zero byte hash
// differently.
std::uint64_t mix_bytes(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, b, 8);
    h = mix(h, v);
    b += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, b, n);
  return mix(h, tail ^ n);
}

DamageRect whole(int width, int height) { return DamageRect{0, 0, width, height}; }

}  // namespace

DamageRect FrameTiles::update(const ImDrawData& d, ImVec4 clear) {
  // Rounded to whole pixels, so a display 799.6 wide at scale 1 gives 800.
  const int width = static_cast<int>(std::lround(d.DisplaySize.x * d.FramebufferScale.x));
  const int height = static_cast<int>(std::lround(d.DisplaySize.y * d.FramebufferScale.y));
  // Tiles are in display units; only a one-to-one mapping to pixels keeps them exact.
  bool comparable = d.FramebufferScale.x == 1.0f && d.FramebufferScale.y == 1.0f && d.DisplayPos.x == 0.0f &&
                    d.DisplayPos.y == 0.0f && width > 0 && height > 0;
  // A draw callback can paint anything, so a single one anywhere makes the whole frame
  // incomparable.
  if (comparable) {
    for (int i = 0; i < d.CmdListsCount && comparable; ++i)
      for (const ImDrawCmd& cmd : d.CmdLists[i]->CmdBuffer)
        if (cmd.UserCallback != nullptr) comparable = false;
  }
  // Computed before the stored size and clear colour are overwritten below. memcmp compares the
  // colour's bits, so a change in any component counts.
  const bool same_frame = valid_ && comparable && width == width_ && height == height_ &&
                          std::memcmp(&clear, &clear_, sizeof clear) == 0;
  width_ = width;
  height_ = height;
  clear_ = clear;
  // Invalidating here means the next comparable frame is reported whole as well, since this frame
  // leaves no tile hashes to compare with.
  if (!comparable) {
    valid_ = false;
    return whole(width, height);
  }

  // Rounded up: a width of 100 gives 7 columns, and the last one covers only pixels 96 to 99.
  columns_ = (width + kTile - 1) / kTile;
  rows_ = (height + kTile - 1) / kTile;
  // The swap keeps the last frame's hashes in previous_ and reuses its buffer for this frame's
  // hashes.
  std::swap(hashes_, previous_);
  hashes_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0);

  const float left = d.DisplayPos.x;
  const float top = d.DisplayPos.y;
  for (int i = 0; i < d.CmdListsCount; ++i) {
    const ImDrawList* list = d.CmdLists[i];
    const ImDrawVert* vertices = list->VtxBuffer.Data;
    const ImDrawIdx* indices = list->IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Where the command can draw, in pixels, one pixel wider on each side than its clip rectangle so that
      // the rounding of either the clip or a triangle's edge never puts a pixel outside its tiles.
      const float cx0 = std::max(cmd.ClipRect.x - left, 0.0f);
      const float cy0 = std::max(cmd.ClipRect.y - top, 0.0f);
      const float cx1 = std::min(cmd.ClipRect.z - left, static_cast<float>(width));
      const float cy1 = std::min(cmd.ClipRect.w - top, static_cast<float>(height));
      if (cx1 <= cx0 || cy1 <= cy0) continue;
      // The clip rectangle and the texture seed every triangle's hash. The same triangle drawn
      // under another clip or texture therefore changes its tiles.
      std::uint64_t base = mix_bytes(kPrime, &cmd.ClipRect, sizeof cmd.ClipRect);
      base = mix_bytes(base, &cmd.TextureId, sizeof cmd.TextureId);
      const ImDrawIdx* index = indices + cmd.IdxOffset;
      // Only whole triangles are read; if the count is not a multiple of three, the leftover
      // indices are ignored.
      for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
        const ImDrawVert& a = vertices[cmd.VtxOffset + index[t]];
        const ImDrawVert& b = vertices[cmd.VtxOffset + index[t + 1]];
        const ImDrawVert& c = vertices[cmd.VtxOffset + index[t + 2]];
        const float x0 = std::max(std::min({a.pos.x, b.pos.x, c.pos.x}) - left, cx0);
        const float y0 = std::max(std::min({a.pos.y, b.pos.y, c.pos.y}) - top, cy0);
        const float x1 = std::min(std::max({a.pos.x, b.pos.x, c.pos.x}) - left, cx1);
        const float y1 = std::min(std::max({a.pos.y, b.pos.y, c.pos.y}) - top, cy1);
        if (x1 < x0 || y1 < y0) continue;  // entirely clipped away: draws nothing
        std::uint64_t h = mix_bytes(base, &a, sizeof a);
        h = mix_bytes(h, &b, sizeof b);
        h = mix_bytes(h, &c, sizeof c);
        // Example: a triangle spanning x 33.4 to 47.2 widens to pixels 32 to 49, which is tiles
        // 32/16 = 2 to 49/16 = 3. The clamps keep both indices inside the grid.
        const int tx0 = std::max(static_cast<int>(std::floor(x0)) - 1, 0) / kTile;
        const int ty0 = std::max(static_cast<int>(std::floor(y0)) - 1, 0) / kTile;
        const int tx1 = std::min(static_cast<int>(std::ceil(x1)) + 1, width - 1) / kTile;
        const int ty1 = std::min(static_cast<int>(std::ceil(y1)) + 1, height - 1) / kTile;
        for (int ty = ty0; ty <= ty1; ++ty) {
          std::uint64_t* row = hashes_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns_);
          // Each tile the triangle may touch folds in its hash, in drawing order.
          for (int tx = tx0; tx <= tx1; ++tx) row[tx] = mix(row[tx], h);
        }
      }
    }
  }

  // A new size, a new clear colour or an invalid last frame gives the whole frame. This frame's
  // hashes are still kept and valid_ is set, so the next frame can be compared.
  if (!same_frame || previous_.size() != hashes_.size()) {
    valid_ = true;
    return whole(width, height);
  }
  // Starts inverted, so tx1 stays -1 when no tile changed.
  int tx0 = columns_, ty0 = rows_, tx1 = -1, ty1 = -1;
  for (int ty = 0; ty < rows_; ++ty)
    for (int tx = 0; tx < columns_; ++tx) {
      const std::size_t k = static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(tx);
      if (hashes_[k] == previous_[k]) continue;
      tx0 = std::min(tx0, tx);
      ty0 = std::min(ty0, ty);
      tx1 = std::max(tx1, tx);
      ty1 = std::max(ty1, ty);
    }
  if (tx1 < 0) return DamageRect{};
  // Tile bounds turned back into pixels and clamped to the frame. With changed columns 2 to 6 and
  // a width of 100, x runs from 32 to min(112, 100) = 100.
  return DamageRect{tx0 * kTile, ty0 * kTile, std::min((tx1 + 1) * kTile, width), std::min((ty1 + 1) * kTile, height)};
}

void clip_draw_data(ImDrawData& d, DamageRect damage) {
  const float fb_width = d.DisplaySize.x;
  const float fb_height = d.DisplaySize.y;
  for (int i = 0; i < d.CmdListsCount; ++i)
    for (ImDrawCmd& cmd : d.CmdLists[i]->CmdBuffer) {
      ImVec4& r = cmd.ClipRect;
      // The pixels the renderer's scissor covers for this clip rectangle (clamped to the framebuffer, offset
      // and extent cut to whole pixels separately), so that the part inside the damage is exactly the part a
      // whole redraw would fill there.
      const float min_x = std::max(r.x, 0.0f);
      const float min_y = std::max(r.y, 0.0f);
      const float max_x = std::min(r.z, fb_width);
      const float max_y = std::min(r.w, fb_height);
      // These defaults leave an inverted rectangle when the clip lies wholly outside the
      // framebuffer.
      int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
      if (max_x >= min_x && max_y >= min_y) {
        x0 = static_cast<int>(min_x);
        y0 = static_cast<int>(min_y);
        // Offset and extent are truncated separately. A clip from 10.6 to 20.4 gives x0 = 10 and
        // an extent of 9.8, cut to 9, so x1 is 19 and not 20.
        x1 = x0 + static_cast<int>(static_cast<unsigned>(max_x - min_x));
        y1 = y0 + static_cast<int>(static_cast<unsigned>(max_y - min_y));
        x0 = std::max(x0, damage.x0);
        y0 = std::max(y0, damage.y0);
        x1 = std::min(x1, damage.x1);
        y1 = std::min(y1, damage.y1);
      }
      // Nothing left: an inverted rectangle, which the renderer skips.
      if (x1 <= x0 || y1 <= y0) r = ImVec4(0.0f, 0.0f, -1.0f, -1.0f);
      else r = ImVec4(static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1), static_cast<float>(y1));
    }
}

}  // namespace brenlow
