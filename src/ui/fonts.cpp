#include "ui/fonts.hpp"

#include <imgui_freetype.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

namespace brenlow::assets {
extern const unsigned char font_inter_regular[];
extern const std::size_t font_inter_regular_size;
extern const unsigned char font_inter_semibold[];
extern const std::size_t font_inter_semibold_size;
extern const unsigned char font_jetbrainsmono_regular[];
extern const std::size_t font_jetbrainsmono_regular_size;
extern const unsigned char font_phosphor[];
extern const std::size_t font_phosphor_size;
extern const unsigned char font_phosphor_fill[];
extern const std::size_t font_phosphor_fill_size;
}  // namespace brenlow::assets

namespace brenlow {

namespace {

struct FontData {
  const unsigned char* bytes;
  std::size_t size;
};

const FontData ui_font{assets::font_inter_regular, assets::font_inter_regular_size};
const FontData ui_semibold_font{assets::font_inter_semibold, assets::font_inter_semibold_size};
const FontData mono_font{assets::font_jetbrainsmono_regular, assets::font_jetbrainsmono_regular_size};
const FontData phosphor_font{assets::font_phosphor, assets::font_phosphor_size};
const FontData phosphor_fill_font{assets::font_phosphor_fill, assets::font_phosphor_fill_size};

// Text: Latin with its supplement and Extended-A (names of services and accounts), the dashes,
// quotes, bullet and ellipsis of general punctuation, the euro and trade-mark signs, arrows.
const ImWchar text_ranges[] = {0x0020, 0x017F, 0x2013, 0x2014, 0x2018, 0x201D, 0x2022, 0x2022, 0x2026, 0x2026,
                               0x20AC, 0x20AC, 0x2122, 0x2122, 0x2190, 0x2193, 0};

// Only the icons the window draws are baked: the whole icon font at every size would make the atlas
// tens of megabytes. Add a code point here when a widget starts using a new icon.
const ImWchar icon_ranges[] = {
    0xE058, 0xE058, 0xE094, 0xE094, 0xE136, 0xE136, 0xE13A, 0xE13A, 0xE182, 0xE182, 0xE184, 0xE184,
    0xE198, 0xE198, 0xE1B0, 0xE1B0, 0xE1B6, 0xE1B6, 0xE1CA, 0xE1CA, 0xE20C, 0xE20C, 0xE220, 0xE220,
    0xE224, 0xE224, 0xE272, 0xE272, 0xE2CA, 0xE2CA, 0xE2FA, 0xE2FA, 0xE2FE, 0xE2FE, 0xE30C, 0xE30C,
    0xE32E, 0xE32E, 0xE3B4, 0xE3B4, 0xE3D4, 0xE3D4, 0xE3E6, 0xE3E6, 0xE40C, 0xE40C, 0xE46A, 0xE46A,
    0xE4A6, 0xE4A6, 0xE4E2, 0xE4E2, 0xE4F6, 0xE4F6, 0};

// Sizes in points that the screens, sheets and widgets use, per family.
const float proportional_sizes[] = {11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 14.5f, 15.0f, 16.0f, 17.0f, 18.0f, 24.0f};
const float semibold_sizes[] = {12.0f, 13.0f, 14.0f, 15.0f, 17.0f, 22.0f};
const float mono_sizes[] = {14.0f, 16.0f, 21.0f, 24.0f, 26.0f};
const float fill_sizes[] = {13.0f, 15.0f, 17.0f, 24.0f};

struct Baked {
  float size;
  ImFont* font;
};

std::map<FontFamily, std::vector<Baked>> baked;

ImFont* add_font(ImFontAtlas& atlas, const FontData& data, float size, const ImWchar* ranges, bool merge) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes are embedded in the executable
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;  // FreeType renders with hinting; oversampling only grows the atlas
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.bytes), static_cast<int>(data.size), size, &cfg,
                                    ranges);
}

// One font of a family: the first face, then the fallbacks merged in order (a merged face only
// contributes code points that the earlier ones lack).
ImFont* add_family_font(ImFontAtlas& atlas, FontFamily family, float size) {
  ImFont* f = nullptr;
  switch (family) {
    case FontFamily::Proportional:
    case FontFamily::Phosphor:
      f = add_font(atlas, ui_font, size, text_ranges, false);
      add_font(atlas, phosphor_font, size, icon_ranges, true);
      break;
    case FontFamily::Semibold:
      f = add_font(atlas, ui_semibold_font, size, text_ranges, false);
      add_font(atlas, phosphor_font, size, icon_ranges, true);
      add_font(atlas, ui_font, size, text_ranges, true);
      break;
    case FontFamily::Mono:
      f = add_font(atlas, mono_font, size, text_ranges, false);
      add_font(atlas, phosphor_font, size, icon_ranges, true);
      break;
    case FontFamily::PhosphorFill:
      f = add_font(atlas, ui_font, size, text_ranges, false);
      add_font(atlas, phosphor_fill_font, size, icon_ranges, true);
      add_font(atlas, phosphor_font, size, icon_ranges, true);
      break;
  }
  return f;
}

}  // namespace

void build_font_atlas(ImFontAtlas& atlas) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  baked.clear();
  // The 14-point body font goes first: the toolkit's default font is the first one added.
  auto& proportional = baked[FontFamily::Proportional];
  proportional.push_back({14.0f, add_family_font(atlas, FontFamily::Proportional, 14.0f)});
  for (float s : proportional_sizes)
    if (s != 14.0f) proportional.push_back({s, add_family_font(atlas, FontFamily::Proportional, s)});
  for (float s : semibold_sizes) baked[FontFamily::Semibold].push_back({s, add_family_font(atlas, FontFamily::Semibold, s)});
  for (float s : mono_sizes) baked[FontFamily::Mono].push_back({s, add_family_font(atlas, FontFamily::Mono, s)});
  for (float s : fill_sizes)
    baked[FontFamily::PhosphorFill].push_back({s, add_family_font(atlas, FontFamily::PhosphorFill, s)});
  atlas.Build();
  // Both renderers upload RGBA: converting here keeps that work off the GUI thread too.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
}

void install_fonts(ImGuiIO& io) {
  build_font_atlas(*io.Fonts);
  io.FontDefault = default_font();
}

ImFont* default_font() { return font(FontFamily::Proportional, 14.0f); }

ImFont* font(FontFamily family, float size) {
  if (family == FontFamily::Phosphor) family = FontFamily::Proportional;
  const auto it = baked.find(family);
  if (it == baked.end() || it->second.empty()) return nullptr;
  const Baked* best = &it->second.front();
  for (const Baked& b : it->second)
    if (std::fabs(b.size - size) < std::fabs(best->size - size)) best = &b;
  return best->font;
}

}  // namespace brenlow
