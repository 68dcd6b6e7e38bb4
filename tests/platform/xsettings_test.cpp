/*
 * Checks parse_xsettings and xsettings_dark against setting blocks built by test::xsettings_bytes.
 * Each case is encoded in both byte orders, must parse, and must give a dark, light or absent
 * theme. Every shorter prefix of a valid block, and several single corrupted bytes, must make
 * parsing fail.
 */
#include "platform/linux/xsettings.hpp"

#include <gtest/gtest.h>

#include "support/xsettings_owner.hpp"

namespace brenlow {
namespace {

using test::XSetting;
using Type = XSetting::Type;

// The cases fix the rules. A name like "Adwaita-dark" or "Greybird-Dark" counts as dark, and
// "Darkly" does not. A preferred-dark value of 1 makes a light theme dark, while 0 never overrides
// a dark name. The flag alone at 0 gives false, not unknown. Only when neither setting is
// published is the result nullopt.
TEST(XSettings, TheThemeIsReadFromTheSettingsInEitherByteOrder) {
  struct Row {
    const char* name;
    std::vector<XSetting> settings;
    std::optional<bool> dark;
  };
  // Unrelated settings of other types are mixed into the rows, so the parser must step over them
  // by their encoded lengths to reach the theme settings. The colour setting carries no value.
  const XSetting colour{"Gtk/ColorScheme", Type::Color};
  const XSetting fonts{"Gtk/FontName", Type::String, 0, "Cantarell 11"};
  const Row rows[] = {
      {"a dark theme's name", {fonts, {"Net/ThemeName", Type::String, 0, "Adwaita-dark"}}, true},
      {"any letter case", {{"Net/ThemeName", Type::String, 0, "Greybird-Dark"}}, true},
      {"a light theme's name", {colour, {"Net/ThemeName", Type::String, 0, "Greybird"}}, false},
      {"'dark' elsewhere in the name", {{"Net/ThemeName", Type::String, 0, "Darkly"}}, false},
      {"a light theme with dark preferred",
       {{"Net/ThemeName", Type::String, 0, "Adwaita"}, {"Gtk/ApplicationPreferDarkTheme", Type::Integer, 1}},
       true},
      {"dark not preferred, dark theme", {{"Gtk/ApplicationPreferDarkTheme", Type::Integer, 0}, {"Net/ThemeName", Type::String, 0, "Mint-Y-Dark"}}, true},
      {"only dark not preferred", {{"Gtk/ApplicationPreferDarkTheme", Type::Integer, 0}}, false},
      {"no theme published", {fonts, colour, {"Xft/DPI", Type::Integer, 98304}}, std::nullopt},
      {"nothing published", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    // false is the byte order xsettings_bytes uses when none is given, as in the second test.
    for (bool msb : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (msb ? ", most significant byte first" : ""));
      const auto bytes = test::xsettings_bytes(row.settings, msb);
      const auto theme = parse_xsettings(bytes);
      // ASSERT ends the whole test on a parse failure, which keeps the next line from
      // dereferencing an empty optional.
      ASSERT_TRUE(theme.has_value());
      EXPECT_EQ(xsettings_dark(*theme), row.dark);
    }
  }
}

TEST(XSettings, DataCutShortOrMalformedIsRefused) {
  const auto whole = test::xsettings_bytes({{"Gtk/FontName", Type::String, 0, "Cantarell 11"},
                                            {"Net/ThemeName", Type::String, 0, "Adwaita-dark"}});
  ASSERT_TRUE(parse_xsettings(whole).has_value());
  // Every length from 0 up to one byte short of the whole must be refused, so the bounds of each
  // field are checked and not only those of the last value.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_xsettings(std::span(whole.data(), n)).has_value()) << "cut to " << n << " bytes";
  }
  // Each corruption is made on its own copy, so each check meets exactly one bad field in an
  // otherwise valid block.
  auto bad_order = whole;
  bad_order[0] = 2;
  EXPECT_FALSE(parse_xsettings(bad_order).has_value());
  auto bad_type = whole;
  bad_type[12] = 7;  // the first setting's type
  EXPECT_FALSE(parse_xsettings(bad_type).has_value());
  auto long_name = whole;
  long_name[14] = 0xff;  // the first name's length, far past the end
  long_name[15] = 0xff;
  EXPECT_FALSE(parse_xsettings(long_name).has_value());
  auto many = whole;
  many[8] = 0xff;  // more settings than there are
  EXPECT_FALSE(parse_xsettings(many).has_value());
}

}  // namespace
}  // namespace brenlow
