// The row's texts that depend on fonts and locale: titles cut to fit, monograms in any language.
#include "ui/code_row.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cfloat>

#include "ui/headless_gui.hpp"

namespace brenlow {
namespace {

float width_of(ImFont* f, float size, const std::string& text) {
  // The width is never limited (FLT_MAX) and there is no wrap width, so this is the width of the
  // whole text on one line.
  return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x;
}

// Drops the last character of a UTF-8 text.
std::string without_last_character(const std::string& text) {
  // The text must not be empty. The loop steps back over UTF-8 continuation bytes (10xxxxxx) to
  // the lead byte of the last character. For example, "Jurí" ends in the two bytes of "í": the cut
  // starts on the second byte, moves back to the first, and the result is "Jur".
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

TEST(CodeRow, ATextTooWideKeepsTheLongestPrefixThatFitsWithTheEllipsis) {
  test::HeadlessGui gui;
  ImFont* title = font(FontFamily::Semibold, 14.5f);
  ImFont* subtitle = font(FontFamily::Proportional, 12.5f);
  ASSERT_NE(title, nullptr);
  ASSERT_NE(subtitle, nullptr);
  struct Row {
    const char* name;
    ImFont* f;
    float size;
    std::string text;
    float width;
  };
  const Row rows[] = {
      {"an address without spaces", subtitle, 12.5f, "maria.fernanda.oliveira@empresa.com.br", 150.0f},
      {"the same cut at another width", subtitle, 12.5f, "maria.fernanda.oliveira@empresa.com.br", 173.0f},
      {"words", title, 14.5f, "Banco do Brasil Pessoa Jurídica", 120.0f},
      {"accented letters", title, 14.5f, "Ótima Administração de Condomínios", 100.0f},
      {"the minimum width", title, 14.5f, "Google Workspace", 40.0f},
  };
  const std::string ellipsis = "\u2026";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fitted = fit_text(row.f, row.size, row.text, row.width);
    ASSERT_TRUE(fitted.ends_with(ellipsis)) << fitted;
    const std::string prefix = fitted.substr(0, fitted.size() - ellipsis.size());
    EXPECT_TRUE(row.text.starts_with(prefix));
    EXPECT_LE(width_of(row.f, row.size, fitted), row.width) << fitted;
    // One character more would not fit.
    const std::string longer = row.text.substr(0, without_last_character(row.text.substr(0, prefix.size() + 4)).size());
    ASSERT_GT(longer.size(), prefix.size());
    // The longer prefix plus the ellipsis must be wider than the limit, so fit_text kept the
    // longest prefix that fits.
    EXPECT_GT(width_of(row.f, row.size, longer + ellipsis), row.width) << "a longer prefix fits: " << longer;
  }
  EXPECT_EQ(fit_text(title, 14.5f, "Banco", 200.0f), "Banco") << "a text that fits stays whole";
  // Two accounts whose addresses differ late stay apart.
  EXPECT_NE(fit_text(subtitle, 12.5f, "maria.fernanda.oliveira@empresa.com.br", 170.0f),
            fit_text(subtitle, 12.5f, "maria.fernanda.ortiz@empresa.com.br", 170.0f));
}

// Sets ICU's default locale for the scope (the one LANG=tr_TR.UTF-8 gives a program).
class DefaultLocale {
 public:
  // Keeps the current default locale so that the destructor can restore it; each row's locale then
  // ends with its loop iteration.
  explicit DefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~DefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_;
};

TEST(CodeRow, TheMonogramIsTheSameInEveryLanguage) {
  struct Row {
    const char* locale;
    const char* issuer;
    const char* monogram;
  };
  const Row rows[] = {
      {"tr_TR", "instagram", "I"}, {"az_AZ", "itaú", "I"}, {"lt_LT", "i\u0307x", "I"},
      {"tr_TR", "\u00dfeta", "SS"}, {"pt_BR", "ifood", "I"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.locale) + " " + row.issuer);
    DefaultLocale locale(row.locale);
    EXPECT_EQ(monogram(row.issuer, ""), row.monogram);
  }
}

}  // namespace
}  // namespace brenlow
