/*
 * Checks that the named images load and that the shared fonts have the expected family, size and
 * weight. A missing image ends the program with its name in the message, so those cases run as
 * death tests in a child process. The font tests compare the shared set with one built from an
 * empty argument, where every family becomes the system's but the sizes stay.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "QtTestApp.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"

namespace ui = shared::ui;

namespace {

TEST(Images, EveryNamedImageLoads) {
  qtTestApp();
  // Addresses are collected so that the images the accessors refer to are checked, not copies.
  const std::vector<const QImage*> constants = {
      &ui::trashImage(),          &ui::cancelImage(),     &ui::checkImage(),       &ui::fallbackProfileIcon(),
      &ui::infoImage(),           &ui::arrowClockwiseImage(), &ui::copyImage(),    &ui::plusImage(),
      &ui::idCardImage(),         &ui::qrCodeScanImage(), &ui::keyboardImage(),    &ui::accessDeniedImage(),
      &ui::envelopeOpenImage(),   &ui::homeSmallImage(),  &ui::planeSmallImage(),  &ui::phoneLaptopImage(),
  };
  for (const QImage* image : constants) {
    EXPECT_FALSE(image->isNull());
    // A ratio of 2 means the image is drawn at half its pixel width and height.
    EXPECT_EQ(image->devicePixelRatio(), 2);
  }
  for (const char* channel : {"devel", "rolling", "staging", "internal", "production"}) {
    EXPECT_FALSE(ui::menuImage(QString::fromLatin1(channel)).isNull()) << channel;
  }
  for (const char* name : {"circle_app_icon", "all_users", "current_user"}) {
    EXPECT_FALSE(ui::namedImage(QString::fromLatin1(name)).isNull()) << name;
  }
}

TEST(ImagesDeathTest, AMissingImageStopsTheProgramNamingIt) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qtTestApp();
        ui::namedImage(QStringLiteral("no-such-image"));
      },
      "no-such-image");
  // The pattern is matched against the child's error output. It shows that menuImage puts "menu-"
  // before the channel name when it looks up the picture.
  EXPECT_DEATH(
      {
        qtTestApp();
        ui::menuImage(QStringLiteral("nightly"));
      },
      "menu-nightly");
}

TEST(Fonts, FaceTableMapsTheRequestedNames) {
  qtTestApp();
  const ui::Fonts& fonts = ui::fonts();
  struct Row {
    // A reference into the shared set, which has to outlive the rows.
    const QFont& font;
    const char* family;
    int size;
    bool bold;
  };
  const Row rows[] = {
      {fonts.titleFont, "Open Sans", 18, false},      {fonts.largeFont, "Open Sans", 15, false},
      {fonts.smallFont, "Open Sans", 13, false},      {fonts.largeBoldFont, "Open Sans", 15, true},
      {fonts.largeExtraBoldFont, "Open Sans", 15, true}, {fonts.bodyFont, "Open Sans", 15, false},
      {fonts.monoFont, "DejaVu Sans Mono", 10, false}, {fonts.bodyBoldFont, "Open Sans", 15, true},
      {fonts.buttonFont, "Open Sans", 15, false},     {fonts.captionFont, "Open Sans", 13, false},
      {fonts.captionBoldFont, "Open Sans", 13, true}, {fonts.codeDigitFont, "Open Sans", 40, false},
  };
  for (const auto& row : rows) {
    // The family and boldness come from the font that was found, the size from the one requested.
    EXPECT_EQ(QFontInfo(row.font).family(), row.family) << row.family << ' ' << row.size;
    EXPECT_EQ(row.font.pixelSize(), row.size);
    EXPECT_EQ(QFontInfo(row.font).bold(), row.bold) << row.size;
  }
  // bold() is also true for weights above Bold, so the table cannot tell ExtraBold from Bold.
  EXPECT_EQ(fonts.largeExtraBoldFont.weight(), QFont::ExtraBold);
  // Same name and size, separate objects.
  EXPECT_EQ(fonts.bodyFont, fonts.largeFont);
  // Equal fonts still have to be separate objects, so the addresses are compared rather than the
  // values.
  EXPECT_NE(&ui::bodyFont(), &ui::largeFont());
  EXPECT_NE(&ui::bodyFont(), &ui::buttonFont());
}

TEST(Fonts, WithoutTheFamilyEveryFontIsTheSystemFontAtItsSize) {
  qtTestApp();
  const ui::Fonts fonts = ui::makeFonts({});
  const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  const std::pair<const QFont*, int> rows[] = {
      {&fonts.titleFont, 18}, {&fonts.largeFont, 15},   {&fonts.smallFont, 13},   {&fonts.largeBoldFont, 15},
      {&fonts.largeExtraBoldFont, 15}, {&fonts.bodyFont, 15}, {&fonts.monoFont, 10}, {&fonts.bodyBoldFont, 15},
      {&fonts.buttonFont, 15}, {&fonts.captionFont, 13}, {&fonts.codeDigitFont, 40}, {&fonts.captionBoldFont, 13},
  };
  for (const auto& [font, size] : rows) {
    // This includes the monospaced font, which loses its own family here too.
    EXPECT_EQ(font->family(), system);
    EXPECT_EQ(font->pixelSize(), size);
  }
  // A name the system has is used as it is.
  EXPECT_EQ(ui::font(QStringLiteral("DejaVu Sans"), 12, {}).family(), "DejaVu Sans");
  EXPECT_DOUBLE_EQ(ui::toastOffset, 137.5);
}

}  // namespace
