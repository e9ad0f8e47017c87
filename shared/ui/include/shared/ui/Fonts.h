#pragma once

#include <map>

#include <QFont>
#include <QString>

namespace shared::ui {

// Where a font name the views ask for comes from: a family and a weight, and the family of the
// same weight used when the first is not installed.
struct FontFace {
  QString family;
  int weight = QFont::Normal;
  QString fallbackFamily;
};
using FontFaceTable = std::map<QString, FontFace>;

// The Overpass faces the bundles carry for the names the views ask for, with Open Sans (DejaVu
// Sans Mono for the mono face) in their place when the files are missing.
const FontFaceTable& defaultFontFaceTable();

// Adds every TTF file of `folder` to the application's fonts; returns how many were added. Needs
// the GUI application. A missing folder adds none.
int registerFonts(const QString& folder);

// The folder of the fonts a bundle carries: Contents/Resources/Fonts beside the program.
QString bundledFontsFolder();

// The font of `name` at `pixelSize`: the table's face for that name (its family, else its
// fallback family, at its weight); a name the table lacks is the system's font of that name;
// else the system font of the same size. The first call with a GUI application registers the
// bundle's fonts. Never fails and logs nothing.
QFont font(const QString& name, int pixelSize, const FontFaceTable& table = defaultFontFaceTable());

// The twelve fonts. Each is its own object, even where name and size agree.
struct Fonts {
  QFont titleFont;
  QFont largeFont;
  QFont smallFont;
  QFont largeBoldFont;
  QFont largeExtraBoldFont;
  QFont bodyFont;
  QFont monoFont;
  QFont bodyBoldFont;
  QFont buttonFont;
  QFont captionFont;
  QFont captionBoldFont;
  QFont codeDigitFont;
};

Fonts makeFonts(const FontFaceTable& table);

// The shared fonts, built once from the default table.
const Fonts& fonts();
inline const QFont& titleFont() { return fonts().titleFont; }
inline const QFont& largeFont() { return fonts().largeFont; }
inline const QFont& smallFont() { return fonts().smallFont; }
inline const QFont& largeBoldFont() { return fonts().largeBoldFont; }
inline const QFont& largeExtraBoldFont() { return fonts().largeExtraBoldFont; }
inline const QFont& bodyFont() { return fonts().bodyFont; }
inline const QFont& monoFont() { return fonts().monoFont; }
inline const QFont& bodyBoldFont() { return fonts().bodyBoldFont; }
inline const QFont& buttonFont() { return fonts().buttonFont; }
inline const QFont& captionFont() { return fonts().captionFont; }
inline const QFont& captionBoldFont() { return fonts().captionBoldFont; }
inline const QFont& codeDigitFont() { return fonts().codeDigitFont; }

}  // namespace shared::ui
