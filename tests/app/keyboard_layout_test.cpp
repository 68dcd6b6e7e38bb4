// Which symbol a shortcut sees for a key whose symbol in the active layout is not Latin.
#include "app/keyboard_layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenlow {
namespace {

TEST(KeyboardLayout, ShortcutsSeeTheKeysLatinSymbol) {
  // A Russian layout beside a French one: the key at L's place types д here and l there; the key at M's
  // place types ь here and ',' there; the key at A's place types ф here and q there.
  const std::vector<LayoutKey> ru_fr = {{U'д', 'l'}, {U'ь', ','}, {U'ф', 'q'}, {U'.', '.'}};
  const std::vector<LayoutKey> ru_alone = {{U'д', 0}, {U'ь', 0}};
  struct Row {
    const char* name;
    std::int32_t symbol;
    const std::vector<LayoutKey>* keys;
    char us_position;
    std::int32_t latin;
  };
  const Row rows[] = {
      {"a Latin symbol is matched as it is", 'l', &ru_fr, 'l', 0},
      {"the key's letter in the Latin layout beside", U'д', &ru_fr, 'l', 'l'},
      {"the Latin layout's punctuation, not the US place", U'ь', &ru_fr, 'm', ','},
      {"the Latin layout's letter, not the US place", U'ф', &ru_fr, 'a', 'q'},
      {"no Latin layout: the key's US place", U'д', &ru_alone, 'l', 'l'},
      {"a key the layouts do not list: its US place", U'ж', &ru_fr, ';', ';'},
      {"nothing Latin at all", U'ж', &ru_alone, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(latin_symbol_of(row.symbol, *row.keys, row.us_position), row.latin);
  }
}

TEST(KeyboardLayout, TheActiveSymbolOfALatinLetter) {
  const std::vector<LayoutKey> keys = {{U'ф', 'a'}, {U'м', 'v'}, {0, 'z'}};
  EXPECT_EQ(active_symbol_of_latin('a', keys), std::optional<char32_t>(U'ф'));
  EXPECT_EQ(active_symbol_of_latin('v', keys), std::optional<char32_t>(U'м'));
  EXPECT_EQ(active_symbol_of_latin('z', keys), std::nullopt) << "a key that types nothing in the active layout";
  EXPECT_EQ(active_symbol_of_latin('x', keys), std::nullopt);
}

}  // namespace
}  // namespace brenlow
