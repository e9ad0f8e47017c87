#include "shared/ui/Fonts.h"

#include <QFontDatabase>

#include "shared/ui/Metrics.h"

namespace shared::ui {

const FontFaceTable& defaultFontFaceTable() {
  static const FontFaceTable table = {
      {QStringLiteral("Overpass"), {QStringLiteral("Open Sans"), QFont::Normal}},
      {QStringLiteral("Overpass Light"), {QStringLiteral("Open Sans"), QFont::Light}},
      {QStringLiteral("Overpass Bold"), {QStringLiteral("Open Sans"), QFont::Bold}},
      {QStringLiteral("Overpass ExtraBold"), {QStringLiteral("Open Sans"), QFont::ExtraBold}},
      {QStringLiteral("Overpass Mono"), {QStringLiteral("DejaVu Sans Mono"), QFont::Normal}},
  };
  return table;
}

QFont font(const QString& name, int pixelSize, const FontFaceTable& table) {
  QFont result;
  if (QFontDatabase::hasFamily(name)) {
    result = QFont(name);
  } else if (auto found = table.find(name); found != table.end() && QFontDatabase::hasFamily(found->second.family)) {
    result = QFont(found->second.family);
    result.setWeight(static_cast<QFont::Weight>(found->second.weight));
  } else {
    result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  }
  result.setPixelSize(pixelSize);
  return result;
}

Fonts makeFonts(const FontFaceTable& table) {
  const QString regular = QStringLiteral("Overpass");
  const QString bold = QStringLiteral("Overpass Bold");
  return Fonts{
      font(regular, titleSize, table),
      font(regular, largeSize, table),
      font(regular, smallSize, table),
      font(bold, largeSize, table),
      font(QStringLiteral("Overpass ExtraBold"), largeSize, table),
      font(regular, bodySize, table),
      font(QStringLiteral("Overpass Mono"), monoSize, table),
      font(bold, bodySize, table),
      font(regular, buttonSize, table),
      font(regular, captionSize, table),
      font(bold, captionSize, table),
      font(regular, codeDigitSize, table),
  };
}

const Fonts& fonts() {
  static const Fonts shared = makeFonts(defaultFontFaceTable());
  return shared;
}

}  // namespace shared::ui
