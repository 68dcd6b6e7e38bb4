#include "ui/fonts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <imgui.h>

#include "app/window.hpp"

namespace brenlow::assets {
extern const unsigned char font_inter_regular[];
extern const std::size_t font_inter_regular_size;
extern const unsigned char font_inter_semibold[];
extern const std::size_t font_inter_semibold_size;
}  // namespace brenlow::assets

namespace brenlow {
namespace {

// The revision in a font's header table (16.16 fixed point), as FreeType reads the embedded bytes.
long font_revision(const unsigned char* data, std::size_t size) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return -1;
  FT_Face face = nullptr;
  long revision = -1;
  if (FT_New_Memory_Face(library, data, static_cast<FT_Long>(size), 0, &face) == 0) {
    if (const auto* head = static_cast<const TT_Header*>(FT_Get_Sfnt_Table(face, FT_SFNT_HEAD))) revision = head->Font_Revision;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return revision;
}

TEST(EmbeddedFonts, InterIsRevision4001) {
  // 4.001 in 16.16 fixed point, as the font's version string "Version 4.001" says.
  EXPECT_EQ(font_revision(assets::font_inter_regular, assets::font_inter_regular_size), 0x40042);
  EXPECT_EQ(font_revision(assets::font_inter_semibold, assets::font_inter_semibold_size), 0x40042);
}

// One atlas baked for the whole file (the bake takes a noticeable fraction of a second).
class Fonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    atlas_ = new ImFontAtlas();
    build_font_atlas(*atlas_);
    atlas_->GetTexDataAsAlpha8(&alpha_, &width_, &height_);
  }
  static void TearDownTestSuite() {
    delete atlas_;
    atlas_ = nullptr;
  }

  // The share of covered pixels in a glyph's rectangle of the alpha texture.
  static double ink(const ImFontGlyph& g) {
    const int x0 = static_cast<int>(g.U0 * width_), x1 = static_cast<int>(g.U1 * width_);
    const int y0 = static_cast<int>(g.V0 * height_), y1 = static_cast<int>(g.V1 * height_);
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) sum += alpha_[y * width_ + x] / 255.0;
    return sum / std::max(1, (x1 - x0) * (y1 - y0));
  }

  static inline ImFontAtlas* atlas_ = nullptr;
  static inline unsigned char* alpha_ = nullptr;
  static inline int width_ = 0;
  static inline int height_ = 0;
};

std::string describe(const FontBake& b) { return font_family_name(b.family) + " " + std::to_string(b.size); }

TEST_F(Fonts, EveryListedSizeIsBakedExactlyAndFoundExactly) {
  const std::size_t misses = unbaked_font_requests().size();
  for (const FontBake& bake : font_bakes()) {
    SCOPED_TRACE(describe(bake));
    ImFont* f = font(bake.family, bake.size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FontSize, bake.size);
    for (ImWchar icon : bake.icons) EXPECT_NE(f->FindGlyphNoFallback(icon), nullptr) << std::hex << icon;
  }
  EXPECT_EQ(unbaked_font_requests().size(), misses);
  EXPECT_EQ(default_font(), font(FontFamily::Proportional, 14.0f));
  EXPECT_EQ(atlas_->Fonts[0], default_font()) << "the first font is the toolkit's default";
  EXPECT_EQ(font(FontFamily::Phosphor, 17.0f), font(FontFamily::Proportional, 17.0f));
}

TEST_F(Fonts, AnUnlistedSizeGetsTheNearestAndIsRecorded) {
  const std::size_t before = unbaked_font_requests().size();
  ImFont* near = font(FontFamily::Semibold, 16.8f);
  ASSERT_NE(near, nullptr);
  EXPECT_EQ(near->FontSize, 17.0f);
  EXPECT_EQ(font(FontFamily::Semibold, 16.8f), near);
  const auto misses = unbaked_font_requests();
  ASSERT_EQ(misses.size(), before + 1) << "recorded once";
  EXPECT_EQ(misses.back().family, FontFamily::Semibold);
  EXPECT_EQ(misses.back().size, 16.8f);
}

TEST_F(Fonts, GlyphSetsFollowWhatEachSizeDraws) {
  struct Row {
    const char* name;
    ImWchar c;
    bool ascii, ui, typed;
  };
  const Row rows[] = {
      {"digit", u'7', true, true, true},
      {"c cedilla", u'ç', false, true, true},
      {"a tilde", u'ã', false, true, true},
      {"middle dot", 0x00B7, false, true, true},
      {"ellipsis", 0x2026, false, true, true},
      {"single guillemet", 0x203A, false, true, true},
      {"curly quote", 0x201C, false, true, true},
      {"Latin Extended-A", 0x0151, false, false, true},   // ő
      {"Latin Extended-B", 0x01A0, false, false, true},   // Ơ
      {"Latin Extended Additional", 0x1EA1, false, false, true},  // ạ
      {"Greek", 0x03A9, false, false, true},              // Ω
      {"Cyrillic", 0x0416, false, false, true},           // Ж
      {"euro sign", 0x20AC, false, false, true},
  };
  for (const FontBake& bake : font_bakes()) {
    if (bake.glyphs == FontGlyphs::Space) continue;
    SCOPED_TRACE(describe(bake));
    const ImFont* f = font(bake.family, bake.size);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const bool expected = bake.glyphs == FontGlyphs::Typed ? row.typed
                            : bake.glyphs == FontGlyphs::Ui  ? row.ui
                                                             : row.ascii;
      EXPECT_EQ(f->FindGlyphNoFallback(row.c) != nullptr, expected);
    }
  }
}

// A script the atlas does not hold (Georgian), a character outside the 16-bit range (an emoji, which the
// toolkit reads as U+FFFD) and a letter missing from a smaller set all come out as the replacement mark.
TEST_F(Fonts, AMissingCharacterIsDrawnAsTheReplacementMarkNeverAsAnotherLetter) {
  for (const FontBake& bake : font_bakes()) {
    if (bake.glyphs == FontGlyphs::Space) continue;
    SCOPED_TRACE(describe(bake));
    ImFont* f = font(bake.family, bake.size);
    ASSERT_EQ(f->FallbackChar, IM_UNICODE_CODEPOINT_INVALID);
    ASSERT_NE(f->FallbackGlyph, nullptr);
    EXPECT_EQ(f->FallbackGlyph->Codepoint, IM_UNICODE_CODEPOINT_INVALID);
    EXPECT_GT(f->FallbackGlyph->X1 - f->FallbackGlyph->X0, 0.0f) << "the mark is visible";
    for (ImWchar c : {ImWchar(0x10D0), ImWchar(0x10E5), ImWchar(0x0416), ImWchar(0x0151)}) {
      if (f->FindGlyphNoFallback(c) != nullptr) continue;
      EXPECT_EQ(f->FindGlyph(c), f->FallbackGlyph) << std::hex << c;
    }
    const char* georgian = "\xE1\x83\x90\xE1\x83\x91";  // U+10D0 U+10D1
    const char* marks = "\xEF\xBF\xBD\xEF\xBF\xBD";     // U+FFFD U+FFFD
    const char* emoji = "\xF0\x9F\x94\x91";             // U+1F511
    EXPECT_EQ(f->CalcTextSizeA(bake.size, 1e9f, 0, georgian).x, f->CalcTextSizeA(bake.size, 1e9f, 0, marks).x);
    EXPECT_EQ(f->CalcTextSizeA(bake.size, 1e9f, 0, emoji).x, f->FallbackAdvanceX);
  }
}

TEST_F(Fonts, TextAndIconsComeFromTheirOwnFacesAndTheFilledFamilyFromTheFilledFont) {
  ImFont* body = font(FontFamily::Proportional, 14.0f);
  const ImFontGlyph* letter = body->FindGlyphNoFallback(u'a');
  const ImFontGlyph* icon = body->FindGlyphNoFallback(0xE46A);
  ASSERT_TRUE(letter && icon);
  EXPECT_GT(icon->AdvanceX, letter->AdvanceX) << "an icon is a square of the icon font, wider than a letter";
  // The star of the filled font covers far more of its square than the outline of the regular one.
  const ImFontGlyph* filled = font(FontFamily::PhosphorFill, 12.0f)->FindGlyphNoFallback(0xE46A);
  ASSERT_NE(filled, nullptr);
  EXPECT_GT(ink(*filled), 1.5 * ink(*icon));
}

TEST_F(Fonts, IconsAreBakedOnlyWhereTheyAreDrawn) {
  for (const FontBake& bake : font_bakes()) {
    SCOPED_TRACE(describe(bake));
    const ImFont* f = font(bake.family, bake.size);
    int icons = 0;
    for (const ImFontGlyph& g : f->Glyphs) icons += g.Codepoint >= 0xE000 && g.Codepoint <= 0xF8FF;
    EXPECT_EQ(icons, static_cast<int>(bake.icons.size()));
  }
}

// The pixels of a glyph's rectangle in an atlas's alpha texture, row by row.
std::vector<unsigned char> glyph_pixels(const ImFontGlyph& g, const unsigned char* alpha, int width, int height) {
  const int x0 = static_cast<int>(std::lround(g.U0 * width)), x1 = static_cast<int>(std::lround(g.U1 * width));
  const int y0 = static_cast<int>(std::lround(g.V0 * height)), y1 = static_cast<int>(std::lround(g.V1 * height));
  std::vector<unsigned char> out;
  for (int y = y0; y < y1; ++y) out.insert(out.end(), alpha + y * width + x0, alpha + y * width + x1);
  return out;
}

// Baked in several groups at once, every font holds the glyphs of a bake into one atlas: the same shapes at
// the same places in the text, and the same pixels where its coordinates point in the one texture.
TEST(FontAtlas, BakedInPartsEveryGlyphMatchesTheBakeInOne) {
  auto whole = std::make_unique<ImFontAtlas>();
  build_font_atlas(*whole, 1);
  unsigned char* whole_alpha = nullptr;
  int whole_width = 0, whole_height = 0;
  whole->GetTexDataAsAlpha8(&whole_alpha, &whole_width, &whole_height);
  for (const std::size_t parts : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    auto split = std::make_unique<ImFontAtlas>();
    build_font_atlas(*split, parts);
    unsigned char* alpha = nullptr;
    int width = 0, height = 0;
    split->GetTexDataAsAlpha8(&alpha, &width, &height);
    ASSERT_EQ(split->Fonts.Size, whole->Fonts.Size);
    for (int f = 0; f < whole->Fonts.Size; ++f) {
      const ImFont& a = *whole->Fonts[f];
      const ImFont& b = *split->Fonts[f];
      SCOPED_TRACE(describe(font_bakes()[static_cast<std::size_t>(f)]));
      EXPECT_EQ(b.ContainerAtlas, split.get());
      EXPECT_EQ(b.FontSize, a.FontSize);
      EXPECT_EQ(b.FallbackChar, a.FallbackChar);
      ASSERT_EQ(b.Glyphs.Size, a.Glyphs.Size);
      int differing = 0;
      for (int i = 0; i < a.Glyphs.Size; ++i) {
        const ImFontGlyph& ga = a.Glyphs[i];
        const ImFontGlyph& gb = b.Glyphs[i];
        const bool same = ga.Codepoint == gb.Codepoint && ga.AdvanceX == gb.AdvanceX && ga.X0 == gb.X0 &&
                          ga.Y0 == gb.Y0 && ga.X1 == gb.X1 && ga.Y1 == gb.Y1 &&
                          glyph_pixels(ga, whole_alpha, whole_width, whole_height) ==
                              glyph_pixels(gb, alpha, width, height);
        differing += same ? 0 : 1;
      }
      EXPECT_EQ(differing, 0);
    }
    // The toolkit's white pixel (every filled shape) is white in the one texture.
    const int wx = static_cast<int>(split->TexUvWhitePixel.x * width);
    const int wy = static_cast<int>(split->TexUvWhitePixel.y * height);
    EXPECT_EQ(alpha[wy * width + wx], 0xFF);
  }
}

// The window frees the atlas's CPU copies once the texture is uploaded: text still lays out and draws, and
// destroying the atlas leaves the embedded font bytes alone (a second bake reads them again).
TEST(FontAtlas, FreedCopiesLeaveTheFontsWorkingAndTheEmbeddedBytesIntact) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(460, 700);
  io.DeltaTime = 1.0f / 30.0f;
  install_fonts(io);
  const float before = default_font()->CalcTextSizeA(14.0f, 1e9f, 0, "Ação Ω Ж").x;
  release_font_atlas_memory(*io.Fonts);
  EXPECT_EQ(io.Fonts->TexPixelsAlpha8, nullptr);
  EXPECT_EQ(io.Fonts->TexPixelsRGBA32, nullptr);
  EXPECT_EQ(io.Fonts->ConfigData.Size, 0);
  for (int i = 0; i < 2; ++i) {
    ImGui::NewFrame();
    ImGui::Begin("w");
    ImGui::TextUnformatted("Ação Ω Ж");
    ImGui::End();
    ImGui::Render();
  }
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
  EXPECT_EQ(default_font()->CalcTextSizeA(14.0f, 1e9f, 0, "Ação Ω Ж").x, before);
  ImGui::DestroyContext(context);

  auto again = std::make_unique<ImFontAtlas>();
  build_font_atlas(*again);
  EXPECT_EQ(again->Fonts.Size, static_cast<int>(font_bakes().size()));
  EXPECT_EQ(again->Fonts[0]->CalcTextSizeA(14.0f, 1e9f, 0, "Ação Ω Ж").x, before);
}

}  // namespace
}  // namespace brenlow
