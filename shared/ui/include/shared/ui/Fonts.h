#pragma once

#include <map>

#include <QFont>
#include <QString>

namespace shared::ui {

// Where a requested font name comes from when the system has no font of that name: a family and
// a weight.
struct FontFace {
  QString family;
  int weight = QFont::Normal;
};
using FontFaceTable = std::map<QString, FontFace>;

// The faces our packages install for the names the views ask for.
const FontFaceTable& defaultFontFaceTable();

// The font of `name` at `pixelSize`: the system's font of that name, else the table's face, else
// the system font of the same size. Never fails and logs nothing.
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
