#include "ui/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/parallel.hpp"
#include "ui/atlas_stack.hpp"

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

const FontData mono_font{assets::font_jetbrainsmono_regular, assets::font_jetbrainsmono_regular_size};
const FontData phosphor_font{assets::font_phosphor, assets::font_phosphor_size};
const FontData phosphor_fill_font{assets::font_phosphor_fill, assets::font_phosphor_fill_size};

// A font's tables as FreeType reads them. Inter is embedded as WOFF2, which FreeType unpacks (Brotli and the
// glyph table's rebuild, some 3 ms) every time a face is opened, and the atlas opens Inter for about thirty
// fonts: it is unpacked once per bake instead, and the atlas opens the plain tables. Should FreeType keep no
// plain copy, the packed bytes serve as they are.
class UnpackedFont {
 public:
  explicit UnpackedFont(const FontData& packed) : data_(packed) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, packed.bytes, static_cast<FT_Long>(packed.size), 0, &face) == 0) {
      const FT_Stream stream = face->stream;
      if (stream != nullptr && stream->base != nullptr && stream->size > 0 && stream->base != packed.bytes) {
        bytes_.assign(stream->base, stream->base + stream->size);
        data_ = FontData{bytes_.data(), bytes_.size()};
      }
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
  }
  UnpackedFont(const UnpackedFont&) = delete;
  UnpackedFont& operator=(const UnpackedFont&) = delete;
  const FontData& data() const { return data_; }

 private:
  FontData data_;
  std::vector<unsigned char> bytes_;
};

// The text faces of one bake.
struct TextFaces {
  FontData ui;
  FontData ui_semibold;
};

// U+FFFD closes every text range: the atlas draws it for any character it lacks.
constexpr ImWchar space_ranges[] = {0x0020, 0x0020, 0};
constexpr ImWchar ascii_ranges[] = {0x0020, 0x007E, 0xFFFD, 0xFFFD, 0};
// The program's own texts: Portuguese letters, the middle dot, dashes, curly quotes, bullet, ellipsis and
// the single guillemet of menu paths.
constexpr ImWchar ui_ranges[] = {0x0020, 0x007E, 0x00A0, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201D, 0x2022, 0x2022,
                                 0x2026, 0x2026, 0x203A, 0x203A, 0xFFFD, 0xFFFD, 0};
// Names of services and accounts, e-mail addresses, search text and messages: the Latin, Greek and Cyrillic
// letters the embedded fonts cover, general punctuation, the euro and trade-mark signs and arrows.
constexpr ImWchar typed_ranges[] = {0x0020, 0x007E, 0x00A0, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF,
                                    0x1E00, 0x1EFF, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC, 0x20AC,
                                    0x2122, 0x2122, 0x2190, 0x2193, 0xFFFD, 0xFFFD, 0};
constexpr ImWchar replacement_ranges[] = {0xFFFD, 0xFFFD, 0};

// Icons by the sizes they are drawn at (proportional family unless named), as single code points and as
// the atlas's range pairs.
template <std::size_t N>
constexpr std::array<ImWchar, 2 * N + 1> pairs(const ImWchar (&icons)[N]) {
  std::array<ImWchar, 2 * N + 1> out{};
  for (std::size_t i = 0; i < N; ++i) out[2 * i] = out[2 * i + 1] = icons[i];
  return out;
}
// copied mark, clear-search cross, message-line and status-line marks, the "Avançado" caret
constexpr ImWchar icons_13[] = {0xE136, 0xE13A, 0xE182, 0xE1B6, 0xE4E2, 0xE4F6};
// status chip, row menu, show/hide secret, "Copiar" and "Salvar kit…" and "Apagar…" buttons
constexpr ImWchar icons_14[] = {0xE094, 0xE1B0, 0xE1B6, 0xE1CA, 0xE20C, 0xE220,
                                0xE224, 0xE3B4, 0xE46A, 0xE4A6, 0xE4E2};
// toast check, search magnifier
constexpr ImWchar icons_15[] = {0xE184, 0xE30C};
// icon buttons: back, settings, lock, add, close
constexpr ImWchar icons_17[] = {0xE058, 0xE272, 0xE2FA, 0xE3D4, 0xE4F6};
// option cards of the add sheet, code preview
constexpr ImWchar icons_18[] = {0xE198, 0xE2CA, 0xE32E, 0xE40C};
// logo tile
constexpr ImWchar icons_24[] = {0xE2FE};
// empty list, nothing found
constexpr ImWchar icons_26[] = {0xE30C, 0xE3E6};
// favourite star (filled)
constexpr ImWchar fill_icons_12[] = {0xE46A};
constexpr auto icons_13_ranges = pairs(icons_13);
constexpr auto icons_14_ranges = pairs(icons_14);
constexpr auto icons_15_ranges = pairs(icons_15);
constexpr auto icons_17_ranges = pairs(icons_17);
constexpr auto icons_18_ranges = pairs(icons_18);
constexpr auto icons_24_ranges = pairs(icons_24);
constexpr auto icons_26_ranges = pairs(icons_26);
constexpr auto fill_icons_12_ranges = pairs(fill_icons_12);

using enum FontFamily;
using enum FontGlyphs;

// The first entry is the toolkit's default font (body text).
constexpr FontBake bakes[] = {
    {Proportional, 14.0f, Typed, icons_14, icons_14_ranges.data()},  // body, search, secondary buttons, row menu, settings rows
    {Proportional, 11.5f, Ui, {}, nullptr},     // search shortcut hint
    {Proportional, 12.0f, Ui, {}, nullptr},     // small captions
    {Proportional, 12.5f, Typed, {}, nullptr},  // row subtitles, field labels, descriptions, footers
    {Proportional, 13.0f, Typed, icons_13, icons_13_ranges.data()},  // toasts, message lines, errors, links, segment labels
    {Proportional, 13.5f, Typed, {}, nullptr},  // screen subtitles (with the e-mail), confirmation texts
    {Proportional, 14.5f, Typed, {}, nullptr},  // text fields
    {Proportional, 15.0f, Space, icons_15, icons_15_ranges.data()},
    {Proportional, 17.0f, Space, icons_17, icons_17_ranges.data()},
    {Proportional, 18.0f, Space, icons_18, icons_18_ranges.data()},
    {Proportional, 24.0f, Space, icons_24, icons_24_ranges.data()},
    {Proportional, 26.0f, Space, icons_26, icons_26_ranges.data()},
    {Semibold, 12.0f, Ui, {}, nullptr},     // list section headers
    {Semibold, 12.5f, Ui, {}, nullptr},     // settings section titles
    {Semibold, 13.0f, Ui, {}, nullptr},     // selected segment
    {Semibold, 13.5f, Typed, {}, nullptr},  // import review titles
    {Semibold, 14.0f, Ui, {}, nullptr},     // primary and danger buttons, option card titles
    {Semibold, 14.5f, Typed, {}, nullptr},  // row titles
    {Semibold, 15.0f, Typed, {}, nullptr},  // row monograms
    {Semibold, 17.0f, Ui, {}, nullptr},     // sheet and section titles
    {Semibold, 22.0f, Ui, {}, nullptr},     // screen titles
    {Mono, 13.0f, Typed, {}, nullptr},      // pasted links
    {Mono, 16.0f, Ascii, {}, nullptr},      // recovery key
    {Mono, 21.0f, Ascii, {}, nullptr},      // row codes
    {Mono, 22.0f, Ascii, {}, nullptr},      // code preview
    {Mono, 24.0f, Ascii, {}, nullptr},      // e-mail code boxes
    {PhosphorFill, 12.0f, Space, fill_icons_12, fill_icons_12_ranges.data()},
};

struct Baked {
  float size;
  ImFont* font;
};

std::map<FontFamily, std::vector<Baked>> baked;

std::mutex unbaked_mutex;
std::vector<FontRequest> unbaked;

ImFont* add_font(ImFontAtlas& atlas, const FontData& data, float size, const ImWchar* ranges, bool merge) {
  ImFontConfig cfg;
  // The atlas takes the embedded bytes as they are instead of copying them for every font; the pointers
  // are cleared after the build so that it never frees them.
  cfg.FontDataOwnedByAtlas = true;
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;  // FreeType renders with hinting; oversampling only grows the atlas
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.bytes), static_cast<int>(data.size), size, &cfg,
                                    ranges);
}

// One font of a family: the first face, then the fallbacks merged in order (a merged face only contributes
// code points that the earlier ones lack).
ImFont* add_baked_font(ImFontAtlas& atlas, const TextFaces& faces, const FontBake& bake) {
  const ImWchar* text = font_glyph_ranges(bake.glyphs);
  const bool icons = !bake.icons.empty();
  ImFont* f = nullptr;
  switch (bake.family) {
    case Proportional:
    case Phosphor:
      f = add_font(atlas, faces.ui, bake.size, text, false);
      if (icons) add_font(atlas, phosphor_font, bake.size, bake.icon_ranges, true);
      break;
    case Semibold:
      f = add_font(atlas, faces.ui_semibold, bake.size, text, false);
      if (icons) add_font(atlas, phosphor_font, bake.size, bake.icon_ranges, true);
      add_font(atlas, faces.ui, bake.size, text, true);
      break;
    case Mono:
      f = add_font(atlas, mono_font, bake.size, text, false);
      if (icons) add_font(atlas, phosphor_font, bake.size, bake.icon_ranges, true);
      break;
    case PhosphorFill:
      f = add_font(atlas, faces.ui, bake.size, text, false);
      add_font(atlas, phosphor_fill_font, bake.size, bake.icon_ranges, true);
      add_font(atlas, phosphor_font, bake.size, bake.icon_ranges, true);
      break;
  }
  // Inter has no replacement character: JetBrains Mono lends its U+FFFD to every text font.
  if (bake.family != Mono && bake.glyphs != Space) add_font(atlas, mono_font, bake.size, replacement_ranges, true);
  return f;
}

// The toolkit sizes a font's lookup tables by its highest code point, 6 bytes per code point up to it: with
// U+FFFD that is 384 KiB per font. The replacement mark is found as the fallback glyph anyway, so the tables
// end at the font's highest other glyph (glyphs and fallback stay untouched).
void trim_lookup_tables(ImFont& f) {
  int top = 0;
  for (const ImFontGlyph& g : f.Glyphs)
    if (g.Codepoint != IM_UNICODE_CODEPOINT_INVALID) top = std::max(top, static_cast<int>(g.Codepoint));
  const int size = top + 1;
  if (f.FallbackChar != IM_UNICODE_CODEPOINT_INVALID || size >= f.IndexLookup.Size) return;
  ImVector<ImWchar> lookup;
  lookup.resize(size);
  std::memcpy(lookup.Data, f.IndexLookup.Data, sizeof(ImWchar) * static_cast<std::size_t>(size));
  f.IndexLookup.swap(lookup);
  ImVector<float> advance;
  advance.resize(size);
  std::memcpy(advance.Data, f.IndexAdvanceX.Data, sizeof(float) * static_cast<std::size_t>(size));
  f.IndexAdvanceX.swap(advance);
}

FontFamily lookup_family(FontFamily family) { return family == Phosphor ? Proportional : family; }

void prepare_atlas(ImFontAtlas& atlas) {
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  // The window draws the system's pointer, never the toolkit's; a texture of the height it needs instead of
  // the next power of two.
  atlas.Flags |= ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoPowerOfTwoHeight;
}

// Adds the bakes `indices` to `atlas` and builds it; their fonts go to `fonts` at the bakes' places.
bool bake_into(ImFontAtlas& atlas, const TextFaces& faces, std::span<const std::size_t> indices,
               std::vector<ImFont*>& fonts) {
  for (std::size_t i : indices) fonts[i] = add_baked_font(atlas, faces, bakes[i]);
  const bool built = atlas.Build();
  // The atlas must never free the font bytes (whether or not the build succeeded).
  for (ImFontConfig& cfg : atlas.ConfigData) cfg.FontData = nullptr;
  return built;
}

// The texture's width: what the toolkit picks for all the bakes, given to every group so that they stack.
constexpr int atlas_width = 1024;

// How many groups the bake is split into: a few of the machine's cores, which are otherwise busy opening the
// window at that moment.
std::size_t atlas_parts() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

// A bake's share of the work: its glyphs by their area.
double bake_cost(const FontBake& bake) {
  double glyphs = static_cast<double>(bake.icons.size());
  for (const ImWchar* r = font_glyph_ranges(bake.glyphs); r[0] != 0; r += 2) glyphs += r[1] - r[0] + 1;
  return glyphs * bake.size * bake.size;
}

// The bakes in `n` groups of about equal work (the costliest first, each to the lightest group), each in the
// list's order; the first group holds the first bake.
std::vector<std::vector<std::size_t>> bake_groups(std::size_t n) {
  std::vector<std::size_t> order(std::size(bakes));
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [](std::size_t a, std::size_t b) { return bake_cost(bakes[a]) > bake_cost(bakes[b]); });
  std::vector<std::vector<std::size_t>> groups(std::max<std::size_t>(n, 1));
  std::vector<double> load(groups.size(), 0.0);
  for (std::size_t i : order) {
    const auto lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[lightest].push_back(i);
    load[lightest] += bake_cost(bakes[i]);
  }
  std::erase_if(groups, [](const std::vector<std::size_t>& g) { return g.empty(); });
  for (auto& g : groups) std::sort(g.begin(), g.end());
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return groups;
}

// Rendering the glyphs is nearly all of a bake's time: each group is built into an atlas of its own on a
// thread of its own, and the groups' textures are stacked into `atlas`. False, with `atlas` untouched, when a
// group could not be built.
bool bake_in_parts(ImFontAtlas& atlas, const TextFaces& faces, const std::vector<std::vector<std::size_t>>& groups,
                   std::vector<ImFont*>& fonts) {
  std::vector<std::unique_ptr<ImFontAtlas>> parts;
  std::vector<ImFontAtlas*> stack;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto part = std::make_unique<ImFontAtlas>();
    prepare_atlas(*part);
    part->TexDesiredWidth = atlas_width;
    if (g > 0) part->Flags |= ImFontAtlasFlags_NoBakedLines;  // the first group's serve
    stack.push_back(part.get());
    parts.push_back(std::move(part));
  }
  std::vector<char> built(groups.size(), 0);
  run_parts(groups.size(), [&](std::size_t g) { built[g] = bake_into(*parts[g], faces, groups[g], fonts); });
  if (std::find(built.begin(), built.end(), 0) != built.end() || !stack_atlases(atlas, stack)) return false;
  // The atlas lists its fonts in the order of the bakes, the default font first.
  for (std::size_t i = 0; i < fonts.size(); ++i) atlas.Fonts[static_cast<int>(i)] = fonts[i];
  return true;
}

}  // namespace

std::span<const FontBake> font_bakes() { return bakes; }

const ImWchar* font_glyph_ranges(FontGlyphs glyphs) {
  switch (glyphs) {
    case Space: return space_ranges;
    case Ascii: return ascii_ranges;
    case Ui: return ui_ranges;
    case Typed: return typed_ranges;
  }
  return space_ranges;
}

void build_font_atlas(ImFontAtlas& atlas, std::size_t parts) {
  atlas.Clear();
  prepare_atlas(atlas);
  baked.clear();
  {
    std::lock_guard lock(unbaked_mutex);
    unbaked.clear();
  }
  // The atlas reads the unpacked tables only while it builds.
  const UnpackedFont ui({assets::font_inter_regular, assets::font_inter_regular_size});
  const UnpackedFont ui_semibold({assets::font_inter_semibold, assets::font_inter_semibold_size});
  const TextFaces faces{ui.data(), ui_semibold.data()};

  std::vector<ImFont*> fonts(std::size(bakes), nullptr);
  const std::vector<std::vector<std::size_t>> groups = bake_groups(parts != 0 ? parts : atlas_parts());
  if (groups.size() < 2 || !bake_in_parts(atlas, faces, groups, fonts)) {
    std::vector<std::size_t> all(std::size(bakes));
    std::iota(all.begin(), all.end(), std::size_t{0});
    bake_into(atlas, faces, all, fonts);
  }
  for (std::size_t i = 0; i < fonts.size(); ++i) baked[lookup_family(bakes[i].family)].push_back({bakes[i].size, fonts[i]});
  for (ImFont* f : atlas.Fonts) trim_lookup_tables(*f);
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
  family = lookup_family(family);
  const auto it = baked.find(family);
  if (it == baked.end() || it->second.empty()) return nullptr;
  const Baked* best = &it->second.front();
  for (const Baked& b : it->second) {
    if (b.size == size) return b.font;
    if (std::fabs(b.size - size) < std::fabs(best->size - size)) best = &b;
  }
  {
    std::lock_guard lock(unbaked_mutex);
    bool known = false;
    for (const FontRequest& r : unbaked) known = known || (r.family == family && r.size == size);
    if (!known) unbaked.push_back({family, size});
  }
  return best->font;
}

std::vector<FontRequest> unbaked_font_requests() {
  std::lock_guard lock(unbaked_mutex);
  return unbaked;
}

std::string font_family_name(FontFamily family) {
  switch (family) {
    case Proportional: return "proportional";
    case Semibold: return "semibold";
    case Mono: return "monospace";
    case Phosphor: return "phosphor";
    case PhosphorFill: return "phosphor-fill";
  }
  return "?";
}

}  // namespace brenlow
