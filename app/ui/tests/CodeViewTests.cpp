// Tests the QR view, the splitting of codes into pieces, the nine-cell code entry and the
// environment badge. QR pictures are checked by reading them back with ZXing, so the test depends
// on the encoded bytes and not on a stored picture. The other tests set a value and read the text
// or layer colours of the child views. The macro has to stand before the ZXing include, since a
// header sees just the macros defined ahead of it.
#define ZX_USE_UTF8 1
#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>

#include <QPainter>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/CodeViews.h"
#include "shared/ui/Appearance.h"

namespace ui = app::ui;

namespace {

// Decodes a QR picture after adding the white quiet zone a reader needs around it.
std::string decode(const QImage& code) {
  // 80 extra pixels are 40 on each side, which at ten pixels per module is the four-module quiet
  // zone that QR codes call for.
  QImage padded(code.width() + 80, code.height() + 80, QImage::Format_Grayscale8);
  padded.fill(Qt::white);
  // The temporary painter is destroyed at the end of this statement, so drawing has finished
  // before the pixels are read below.
  QPainter(&padded).drawImage(40, 40, code.convertToFormat(QImage::Format_Grayscale8));
  // The view borrows the pixels, so the padded image must outlive it. The row stride is passed
  // because QImage aligns its rows to four bytes and they can be longer than the width.
  const ZXing::ImageView view(padded.constBits(), padded.width(), padded.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(padded.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  // Raw bytes are compared instead of decoded text, so a byte such as 0xE9 arrives without a
  // character set being applied to it.
  return result.isValid() ? std::string(result.bytes().begin(), result.bytes().end()) : std::string("<unreadable>");
}

TEST(CodeViewTest, QrImageDecodesToTheMessageAtTenPixelsPerModuleInAWhiteFrame) {
  qtTestApp();
  ui::QRCodeView view;
  view.set(QStringLiteral("ABC123XYZ"));
  const QImage shown = view.imageView().image();
  const QImage modules = ui::qrModuleImage(QByteArrayLiteral("ABC123XYZ"));
  ASSERT_FALSE(modules.isNull());
  // The module image has one pixel per module, so a code of 21 modules would be shown 210 pixels
  // wide.
  EXPECT_EQ(shown.size(), modules.size() * 10);
  EXPECT_EQ(decode(shown), "ABC123XYZ");

  // Latin-1 bytes, not UTF-8: "é" is one byte 0xE9.
  view.set(QStringLiteral("caf\u00e9"));
  EXPECT_EQ(decode(view.imageView().image()), "caf\xe9");

  // Beyond Latin-1 there is nothing to encode: the old image stays.
  const QImage before = view.imageView().image();
  view.set(QStringLiteral("\u20ac100"));
  EXPECT_EQ(view.imageView().image(), before);

  view.resize(view.sizeHint());
  const QImage frame = view.grab().toImage();
  // 16 is twice the white frame of 8, which is also why the image starts at (8, 8) and why pixel
  // (3, 3) is frame and not code.
  EXPECT_EQ(view.sizeHint(), before.size() + QSize(16, 16));
  EXPECT_EQ(frame.pixelColor(3, 3), QColor(Qt::white));
  EXPECT_EQ(view.imageView().geometry().topLeft(), QPoint(8, 8));
}

TEST(CodeViewTest, ChunkedCutsGraphemes) {
  struct Case {
    QString text;
    int length;
    QStringList pieces;
  };
  const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");  // one grapheme, four UTF-16 units
  // A last piece may be shorter than the length, and a length of zero or below gives no pieces
  // instead of looping. The final case holds 4 + 2 + 1 = 7 UTF-16 units but three graphemes, so
  // cutting by units would split the flag and the accent.
  for (const Case& c : {Case{"ABCDEFGHI", 3, {"ABC", "DEF", "GHI"}}, Case{"ABCDEFGH", 3, {"ABC", "DEF", "GH"}},
                        Case{"", 3, {}}, Case{"ABC", 0, {}}, Case{"ABC", -1, {}}, Case{"AB", 5, {"AB"}},
                        Case{flag + "e\u0301X", 1, {flag, "e\u0301", "X"}}}) {
    EXPECT_EQ(ui::chunked(c.text, c.length), c.pieces) << c.text.toStdString() << " / " << c.length;
  }
}

TEST(CodeViewTest, SetCodeFillsCellsInOrder) {
  qtTestApp();
  ui::RendCodeInputView view;
  const auto cells = [&] {
    QString shown;
    // An empty cell is written as a dot, so "AB......." shows both which cells are filled and that
    // the other seven are blank.
    for (auto* digit : view.digitViews()) shown += digit->label().text().isEmpty() ? QStringLiteral(".") : digit->label().text();
    return shown;
  };
  ASSERT_EQ(view.digitViews().size(), 9u);
  struct Case {
    QString code;
    QString cells;
  };
  // One view is reused on purpose of order: "AB" follows a full code, so its dots prove that old
  // digits are cleared. Twelve characters keep the first nine, and an empty code blanks all cells.
  for (const Case& c : {Case{"ABC123XYZ", "ABC123XYZ"}, Case{"AB", "AB......."}, Case{"ABCDEFGHIJKL", "ABCDEFGHI"},
                        Case{"", "........."}}) {
    view.set(c.code);
    EXPECT_EQ(cells(), c.cells);
  }
}

TEST(CodeViewTest, UnderlinesFollowTheAppearanceAndTheBadgeTakesItsColour) {
  setDarkPalette(false);
  ui::SingleDigitView digit;
  EXPECT_EQ(shared::ui::layerOf(digit.bottomBorder())->backgroundColor, QColor(Qt::black));
  // The name is set on this one widget while the application palette stays light, so the underline
  // must follow its own view's appearance.
  shared::ui::setAppearanceName(digit, QString::fromLatin1(shared::ui::kAppearanceDarkAqua.data()));
  EXPECT_EQ(shared::ui::layerOf(digit.bottomBorder())->backgroundColor, QColor(Qt::white));
  shared::ui::setAppearanceName(digit, QString::fromLatin1(shared::ui::kAppearanceAqua.data()));
  EXPECT_EQ(shared::ui::layerOf(digit.bottomBorder())->backgroundColor, QColor(Qt::black));

  // The hex text has no leading "#". Two different colours rule out a fixed one.
  for (const auto& [hex, colour] : {std::pair{"FF0000", QColor(255, 0, 0)}, std::pair{"00FF00", QColor(0, 255, 0)}}) {
    ui::EnvironmentNameView badge(QStringLiteral("Rolling"), hex);
    EXPECT_EQ(badge.environmentLabel().textColor(), colour);
    EXPECT_EQ(badge.sizeHint(), badge.environmentLabel().sizeHint());
  }
}

}  // namespace
