// Figures of the window's font atlas: how long the bake takes, how big the texture is, how much heap the
// atlas holds after the bake and what is left after its CPU copies are freed (as the window does once the
// renderer holds the texture).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <imgui.h>

#include "app/window.hpp"
#include "ui/fonts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double heap_mib() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

}  // namespace

int main() {
  std::vector<double> times;
  int width = 0, height = 0;
  int fonts = 0, glyphs = 0;
  double held = 0, after_release = 0;
  for (int run = 0; run < 7; ++run) {
    const double before = heap_mib();
    auto atlas = std::make_unique<ImFontAtlas>();
    const auto start = Clock::now();
    brenlow::build_font_atlas(*atlas);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    width = atlas->TexWidth;
    height = atlas->TexHeight;
    fonts = atlas->Fonts.Size;
    glyphs = 0;
    for (const ImFont* f : atlas->Fonts) glyphs += f->Glyphs.Size;
    held = heap_mib() - before;
    brenlow::release_font_atlas_memory(*atlas);
    after_release = heap_mib() - before;
  }
  std::sort(times.begin(), times.end());
  const double alpha_mib = static_cast<double>(width) * height / (1024.0 * 1024.0);
  std::printf("font atlas: %d fonts, %d glyphs, texture %dx%d (alpha %.1f MiB, RGBA %.1f MiB)\n", fonts, glyphs, width,
              height, alpha_mib, 4 * alpha_mib);
  std::vector<double> one_group;
  for (int run = 0; run < 7; ++run) {
    auto atlas = std::make_unique<ImFontAtlas>();
    const auto start = Clock::now();
    brenlow::build_font_atlas(*atlas, 1);
    one_group.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(one_group.begin(), one_group.end());
  std::printf("bake (FreeType + RGBA conversion): %.1f ms (median of 7); all in one group on one thread: %.1f ms\n",
              times[times.size() / 2], one_group[one_group.size() / 2]);
  std::printf("heap held by the atlas after the bake: %.1f MiB; after its CPU copies are freed: %.1f MiB\n", held,
              after_release);
  return 0;
}
