// The typeface the bundles carry: every name the views ask for resolves to its Overpass face, and
// Latin-Extended text draws in it without falling back to another family.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QTextLayout>

#include "QtTestApp.h"
#include "shared/ui/Fonts.h"

namespace {

namespace ui = shared::ui;

// The font files are optional, so without their directory the test is skipped rather than failed.
TEST(BundledFonts, EveryNameOfTheTableIsItsOverpassFace) {
#ifndef CORVANE_TEST_FONTS_DIR
  GTEST_SKIP() << "no font files in this build (scripts/setup fetches them)";
#else
  qtTestApp();
  const struct {
    const char* name;
    const char* family;
    int weight;
  } rows[] = {
      {"Overpass", "Overpass", QFont::Normal},
      {"Overpass Light", "Overpass", QFont::Light},
      {"Overpass Bold", "Overpass", QFont::Bold},
      {"Overpass ExtraBold", "Overpass", QFont::ExtraBold},
      {"Overpass Mono", "Overpass Mono", QFont::Normal},
  };
  for (const auto& row : rows) {
    // QFontInfo reports the font actually found, while QFont would only repeat the request and
    // hide a substitution.
    const QFontInfo info(ui::font(QString::fromLatin1(row.name), 15));
    EXPECT_EQ(info.family(), row.family) << row.name;
    EXPECT_EQ(info.weight(), row.weight) << row.name;
    EXPECT_EQ(info.pixelSize(), 15) << row.name;
  }
  // The shared constants use the same faces.
  EXPECT_EQ(QFontInfo(ui::largeExtraBoldFont()).weight(), QFont::ExtraBold);
  EXPECT_EQ(QFontInfo(ui::monoFont()).family(), "Overpass Mono");
#endif
}

TEST(BundledFonts, LatinExtendedTextIsDrawnInOverpass) {
#ifndef CORVANE_TEST_FONTS_DIR
  GTEST_SKIP() << "no font files in this build (scripts/setup fetches them)";
#else
  qtTestApp();
  for (const char* name : {"Overpass", "Overpass Bold", "Overpass Mono"}) {
    QTextLayout layout(QStringLiteral("Zoë ő ł ş Ğ"), ui::font(QString::fromLatin1(name), 15));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // A glyph run uses a single font, so any fallback shows up as a run of its own. An empty list
    // would let the loop below pass without checking anything, hence the assertion.
    const auto runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty()) << name;
    for (const QGlyphRun& run : runs) {
      EXPECT_TRUE(run.rawFont().familyName().startsWith(QStringLiteral("Overpass"))) << name << ": "
          << run.rawFont().familyName().toStdString();
      // Glyph index 0 is the font's missing-character shape, so it must not occur even when the
      // family is right.
      for (quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0u) << name << " has a missing glyph";
    }
  }
#endif
}

// A table entry holds the wanted family, its weight and a substitute family. Heading lacks its
// first choice and becomes bold Open Sans; Nowhere lacks both and ends at the system font. The
// requested 13 pixels survive either way.
TEST(BundledFonts, AFaceMissingFromTheSystemFallsBackAtItsWeight) {
  qtTestApp();
  const ui::FontFaceTable table = {
      {QStringLiteral("Heading"), {QStringLiteral("No Such Family"), QFont::Bold, QStringLiteral("Open Sans")}},
      {QStringLiteral("Nowhere"), {QStringLiteral("No Such Family"), QFont::Bold, QStringLiteral("Nor This")}},
  };
  const QFontInfo fallback(ui::font(QStringLiteral("Heading"), 13, table));
  EXPECT_EQ(fallback.family(), "Open Sans");
  EXPECT_EQ(fallback.weight(), QFont::Bold);
  const QFont system = ui::font(QStringLiteral("Nowhere"), 13, table);
  EXPECT_EQ(system.family(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  EXPECT_EQ(system.pixelSize(), 13);
}

}  // namespace
