#include "ui/atlas_stack.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace brenlow {

namespace {

// A vertical texture coordinate of a part (its glyphs' edges lie on texel edges, the white pixel and the
// lines on texel centres) as the same place in the stacked texture.
float restack_v(float v, int part_height, int offset, float scale) {
  const float y = std::round(v * static_cast<float>(part_height) * 2.0f) / 2.0f;
  return (y + static_cast<float>(offset)) * scale;
}

}  // namespace

bool stack_atlases(ImFontAtlas& into, std::span<ImFontAtlas* const> parts) {
  if (parts.empty() || into.Fonts.Size != 0) return false;
  const int width = parts.front()->TexWidth;
  int height = static_cast<int>(parts.size()) - 1;  // the empty rows between parts
  int configs = 0;
  for (const ImFontAtlas* part : parts) {
    if (part == nullptr || !part->TexReady || part->TexPixelsAlpha8 == nullptr || part->TexWidth != width) return false;
    height += part->TexHeight;
    configs += part->ConfigData.Size;
  }

  into.ClearTexData();
  auto* pixels = static_cast<unsigned char*>(IM_ALLOC(static_cast<std::size_t>(width) * height));
  std::memset(pixels, 0, static_cast<std::size_t>(width) * height);
  into.TexPixelsAlpha8 = pixels;
  into.TexWidth = width;
  into.TexHeight = height;
  into.TexUvScale = ImVec2(1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height));
  // The fonts point into the configurations: no growth may move them once the first is copied.
  into.ConfigData.reserve(into.ConfigData.Size + configs);

  int offset = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    ImFontAtlas& part = *parts[k];
    const auto at = [&](float v) { return restack_v(v, part.TexHeight, offset, into.TexUvScale.y); };
    std::memcpy(pixels + static_cast<std::size_t>(offset) * width, part.TexPixelsAlpha8,
                static_cast<std::size_t>(width) * part.TexHeight);
    const int first_config = into.ConfigData.Size;
    for (const ImFontConfig& cfg : part.ConfigData) into.ConfigData.push_back(cfg);
    for (ImFont* font : part.Fonts) {
      for (ImFontGlyph& g : font->Glyphs) {
        g.V0 = at(g.V0);
        g.V1 = at(g.V1);
      }
      if (font->ConfigData != nullptr)
        font->ConfigData = into.ConfigData.Data + first_config + (font->ConfigData - part.ConfigData.Data);
      font->ContainerAtlas = &into;
      into.Fonts.push_back(font);
    }
    if (k == 0) {
      into.TexUvWhitePixel = ImVec2(part.TexUvWhitePixel.x, at(part.TexUvWhitePixel.y));
      for (int i = 0; i <= IM_DRAWLIST_TEX_LINES_WIDTH_MAX; ++i) {
        const ImVec4& line = part.TexUvLines[i];
        into.TexUvLines[i] = ImVec4(line.x, at(line.y), line.z, at(line.w));
      }
      into.CustomRects = part.CustomRects;
      into.PackIdMouseCursors = part.PackIdMouseCursors;
      into.PackIdLines = part.PackIdLines;
    }
    offset += part.TexHeight + 1;
    // The part keeps nothing: its fonts and their configurations (with the font bytes) moved.
    part.Fonts.clear();
    part.ConfigData.clear();
    part.CustomRects.clear();
    part.ClearTexData();
    part.TexReady = false;
  }
  into.TexReady = true;
  return true;
}

}  // namespace brenlow
