/*
 * Checks that stack_atlases refuses a set of parts when one has another texture width or was never
 * built. Each time, the target atlas must stay empty and the first part must keep its font, its
 * pixels and its own ownership.
 */
#include "ui/atlas_stack.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

namespace brenlow {
namespace {

// An atlas of the toolkit's own font at `size`, `width` texels wide.
void build_part(ImFontAtlas& atlas, float size, int width) {
  ImFontConfig cfg;
  cfg.SizePixels = size;
  atlas.AddFontDefault(&cfg);
  atlas.TexDesiredWidth = width;
  atlas.Build();
  unsigned char* alpha = nullptr;
  int w = 0, h = 0;
  // Reading the alpha texture fills TexPixelsAlpha8, which the test later expects to stay
  // non-null.
  atlas.GetTexDataAsAlpha8(&alpha, &w, &h);
}

TEST(AtlasStack, PartsOfAnotherWidthOrUnbuiltAreRefusedAndNothingMoves) {
  ImFontAtlas narrow, wide, unbuilt, into;
  build_part(narrow, 13.0f, 256);
  build_part(wide, 20.0f, 512);
  // It has a font but no Build, so it has no texture pixels.
  unbuilt.AddFontDefault();
  const struct {
    const char* name;
    ImFontAtlas* second;
  } rows[] = {{"another width", &wide}, {"unbuilt", &unbuilt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ImFontAtlas* parts[] = {&narrow, row.second};
    EXPECT_FALSE(stack_atlases(into, parts));
    EXPECT_EQ(into.Fonts.Size, 0);
    EXPECT_EQ(into.TexPixelsAlpha8, nullptr);
    EXPECT_EQ(narrow.Fonts.Size, 1);
    // The part's font must still name the part as its atlas, not `into`.
    EXPECT_EQ(narrow.Fonts[0]->ContainerAtlas, &narrow);
    EXPECT_NE(narrow.TexPixelsAlpha8, nullptr);
  }
}

}  // namespace
}  // namespace brenlow
