// Which part of the window a frame changes, and the clipping of a partial redraw to it.

#include "app/frame_damage.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <imgui.h>

namespace brenlow {
namespace {

using Scene = std::function<void(ImDrawList&)>;

// A toolkit context of 200 x 120 pixels whose frames draw a scene into the background list.
class Frames {
 public:
  // IniFilename is set to null so the context neither reads nor writes a settings file. The font
  // atlas is built before the first frame so that the scenes' AddText calls have glyphs to draw.
  Frames() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(200, 120);
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->Build();
  }
  // Each Frames owns exactly one context, and copying is deleted so that context is destroyed only
  // once.
  ~Frames() { ImGui::DestroyContext(context_); }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // The display size is set before NewFrame so the frame is built at that size. The returned draw
  // data belongs to the context, and the next Render rebuilds it, so a reference holds only until
  // the next draw.
  ImDrawData& draw(const Scene& scene, ImVec2 size = ImVec2(200, 120)) {
    ImGui::GetIO().DisplaySize = size;
    ImGui::NewFrame();
    scene(*ImGui::GetBackgroundDrawList());
    ImGui::Render();
    return *ImGui::GetDrawData();
  }

 private:
  ImGuiContext* context_;
};

// The clear colour passed to every comparison; the second test shows that changing it makes the
// whole frame damaged.
const ImVec4 kClear(0.1f, 0.1f, 0.1f, 1.0f);

// The scene that every comparison starts from: a filled red rectangle, the text "12" and a green
// ring outline.
void base(ImDrawList& l) {
  l.AddRectFilled(ImVec2(20, 20), ImVec2(60, 50), IM_COL32(200, 0, 0, 255));
  l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "12");
  l.AddCircle(ImVec2(170, 30), 8.5f, IM_COL32(0, 200, 0, 255), 32, 2.0f);
}

// True when r, given as x0, y0, x1, y1 in x, y, z, w, lies inside outer with edges included.
bool contains(DamageRect outer, ImVec4 r) {
  return outer.x0 <= r.x && outer.y0 <= r.y && outer.x1 >= r.z && outer.y1 >= r.w;
}

// The rectangle grown by one pixel and out to whole tiles: the most a change inside `r` may damage.
DamageRect tiles_around(ImVec4 r) {
  // down takes one pixel off and truncates to a multiple of t; at 0 it stays 0 because -1 / t
  // truncates toward zero. up adds one pixel and a whole tile before truncating, so it gives the
  // first multiple of t above v + 1. With a tile of 32, for instance, (20, 20)-(60, 50) becomes
  // (0, 0)-(64, 64).
  const int t = FrameTiles::kTile;
  const auto down = [t](float v) { return (static_cast<int>(v) - 1) / t * t; };
  const auto up = [t](float v) { return (static_cast<int>(v) + 1 + t) / t * t; };
  return DamageRect{down(r.x), down(r.y), up(r.z), up(r.w)};
}

// Each row runs the same sequence. The first frame is damaged in full, an identical repeat damages
// nothing, and the changed frame must damage at least the changed pixels and at most the tiles
// around them. Repeating the changed frame then damages nothing.
TEST(FrameDamage, AChangeDamagesOnlyTheTilesItTouches) {
  struct Row {
    const char* name;
    Scene after;
    ImVec4 changed;  // the pixels that differ (x0, y0, x1, y1)
  };
  const Row rows[] = {
      {"the colour of a rectangle",
       [](ImDrawList& l) {
         l.AddRectFilled(ImVec2(20, 20), ImVec2(60, 50), IM_COL32(0, 0, 200, 255));
         l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "12");
         l.AddCircle(ImVec2(170, 30), 8.5f, IM_COL32(0, 200, 0, 255), 32, 2.0f);
       },
       ImVec4(20, 20, 60, 50)},
      {"a rectangle moved by a fraction of a pixel",
       [](ImDrawList& l) {
         // The quarter-pixel shift changes the coverage of the partly covered column past x = 60,
         // so the changed box reaches 61.
         l.AddRectFilled(ImVec2(20.25f, 20), ImVec2(60.25f, 50), IM_COL32(200, 0, 0, 255));
         l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "12");
         l.AddCircle(ImVec2(170, 30), 8.5f, IM_COL32(0, 200, 0, 255), 32, 2.0f);
       },
       ImVec4(20, 20, 61, 50)},
      {"a text changed",
       [](ImDrawList& l) {
         l.AddRectFilled(ImVec2(20, 20), ImVec2(60, 50), IM_COL32(200, 0, 0, 255));
         l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "13");
         l.AddCircle(ImVec2(170, 30), 8.5f, IM_COL32(0, 200, 0, 255), 32, 2.0f);
       },
       ImVec4(100, 70, 120, 90)},
      {"a ring drawn as an arc",
       [](ImDrawList& l) {
         l.AddRectFilled(ImVec2(20, 20), ImVec2(60, 50), IM_COL32(200, 0, 0, 255));
         l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "12");
         // The arc runs from -pi/2 to pi and is stroked open, so a quarter of the ring is missing.
         // The differing pixels all lie within the ring's box: 170 ± (8.5 radius + 1 half stroke)
         // fits inside 160 to 180.
         l.PathArcTo(ImVec2(170, 30), 8.5f, -1.5707964f, 3.1415927f);
         l.PathStroke(IM_COL32(0, 200, 0, 255), 0, 2.0f);
       },
       ImVec4(160, 20, 180, 40)},
      {"a shape added under the others",
       [](ImDrawList& l) {
         // This rectangle is drawn before base, so every base shape's vertices and indices sit at
         // later offsets than in the first frame. The damage must still cover only the new
         // rectangle's tiles.
         l.AddRectFilled(ImVec2(120, 100), ImVec2(130, 110), IM_COL32(9, 9, 9, 255));
         base(l);
       },
       ImVec4(120, 100, 130, 110)},
      // A new clip rectangle counts as a change of every triangle the command draws.
      {"a shape cut by a new clip rectangle",
       [](ImDrawList& l) {
         l.PushClipRect(ImVec2(0, 0), ImVec2(40.5f, 120));
         l.AddRectFilled(ImVec2(20, 20), ImVec2(60, 50), IM_COL32(200, 0, 0, 255));
         l.PopClipRect();
         l.AddText(ImVec2(100, 70), IM_COL32_WHITE, "12");
         l.AddCircle(ImVec2(170, 30), 8.5f, IM_COL32(0, 200, 0, 255), 32, 2.0f);
       },
       ImVec4(20, 20, 60, 50)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh context and tile state for each row, so no earlier frame is compared against.
    Frames frames;
    FrameTiles tiles;
    // The first update has nothing to compare with, so it damages the full 200 x 120 frame.
    EXPECT_EQ(tiles.update(frames.draw(base), kClear), (DamageRect{0, 0, 200, 120})) << "the first frame is new";
    EXPECT_TRUE(tiles.update(frames.draw(base), kClear).empty()) << "the same frame again";
    const DamageRect damage = tiles.update(frames.draw(row.after), kClear);
    // The lower bound: every changed pixel lies inside the damage.
    EXPECT_TRUE(contains(damage, row.changed)) << damage.x0 << "," << damage.y0 << " " << damage.x1 << "," << damage.y1;
    // The upper bound: the damage lies inside the changed box grown to whole tiles.
    const DamageRect most = tiles_around(row.changed);
    EXPECT_TRUE(contains(most, ImVec4(static_cast<float>(damage.x0), static_cast<float>(damage.y0),
                                      static_cast<float>(damage.x1), static_cast<float>(damage.y1))))
        << damage.x0 << "," << damage.y0 << " " << damage.x1 << "," << damage.y1;
    EXPECT_TRUE(tiles.update(frames.draw(row.after), kClear).empty()) << "and then nothing";
  }
}

TEST(FrameDamage, TheWholeFrameWhenItCannotBeCompared) {
  Frames frames;
  FrameTiles tiles;
  const DamageRect whole{0, 0, 200, 120};
  EXPECT_EQ(tiles.update(frames.draw(base), kClear), whole);
  // The same scene with another clear colour still damages everything.
  EXPECT_EQ(tiles.update(frames.draw(base), ImVec4(1, 1, 1, 1)), whole) << "another clear colour";
  // A new size damages the whole frame at the new size of 210 x 120.
  EXPECT_EQ(tiles.update(frames.draw(base, ImVec2(210, 120)), ImVec4(1, 1, 1, 1)), (DamageRect{0, 0, 210, 120}))
      << "another size";
  // After invalidate, even the same scene at the same size and clear colour damages everything.
  tiles.invalidate();
  EXPECT_EQ(tiles.update(frames.draw(base, ImVec2(210, 120)), ImVec4(1, 1, 1, 1)), (DamageRect{0, 0, 210, 120}))
      << "invalidated (the window was exposed)";
  ImDrawData& scaled = frames.draw(base);
  // The scale is changed after Render, and the damage is then given in framebuffer pixels: 200 x 2
  // by 120 x 2.
  scaled.FramebufferScale = ImVec2(2, 2);
  EXPECT_EQ(tiles.update(scaled, kClear), (DamageRect{0, 0, 400, 240})) << "pixels not one to one";
  // Back at scale 1, the frame is still whole, because the frame before it was not compared.
  EXPECT_EQ(tiles.update(frames.draw(base), kClear), whole) << "nor the frame after one that was not compared";
}

TEST(FrameDamage, ClippingKeepsTheScissorPixelsInsideTheDamage) {
  struct Row {
    const char* name;
    ImVec4 clip;
    DamageRect damage;
    ImVec4 expected;
  };
  // Each expected rectangle is the scissor pixels intersected with the damage. In the first row, x
  // runs from max(10, 32) = 32 to min(49, 64) = 49, and y from 0 to min(40, 32) = 32. An empty
  // intersection comes back as (0, 0, -1, -1).
  const Row rows[] = {
      // The scissor of (10.5, 0)-(50, 40) starts at pixel 10 and is 39 pixels wide: 10 to 49.
      {"fractional clip, damage on its right", ImVec4(10.5f, 0, 50, 40), DamageRect{32, 0, 64, 32}, ImVec4(32, 0, 49, 32)},
      {"fractional clip, damage on its left", ImVec4(10.5f, 0, 50, 40), DamageRect{0, 0, 32, 32}, ImVec4(10, 0, 32, 32)},
      {"clip beyond the frame", ImVec4(-5, -5, 300, 300), DamageRect{192, 112, 200, 120}, ImVec4(192, 112, 200, 120)},
      {"clip outside the damage", ImVec4(40, 40, 60, 60), DamageRect{0, 0, 32, 32}, ImVec4(0, 0, -1, -1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Frames frames;
    // A single fill of the whole frame under the row's clip, so the first command carries that
    // clip.
    ImDrawData& data = frames.draw([&](ImDrawList& l) {
      l.PushClipRect(ImVec2(row.clip.x, row.clip.y), ImVec2(row.clip.z, row.clip.w));
      l.AddRectFilled(ImVec2(0, 0), ImVec2(200, 120), IM_COL32_WHITE);
      l.PopClipRect();
    });
    // PushClipRect cuts its rectangle to the list's own (the frame); the row's clip goes in as it is.
    data.CmdLists[0]->CmdBuffer[0].ClipRect = row.clip;
    clip_draw_data(data, row.damage);
    const ImVec4 got = data.CmdLists[0]->CmdBuffer[0].ClipRect;
    EXPECT_EQ(got.x, row.expected.x);
    EXPECT_EQ(got.y, row.expected.y);
    EXPECT_EQ(got.z, row.expected.z);
    EXPECT_EQ(got.w, row.expected.w);
  }
}

}  // namespace
}  // namespace brenlow
