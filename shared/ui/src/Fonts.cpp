#include "shared/ui/Fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

#include <mutex>

#include "shared/ui/Metrics.h"

namespace shared::ui {

const FontFaceTable& defaultFontFaceTable() {
  static const FontFaceTable table = [] {
    const QString overpass = QStringLiteral("Overpass");
    const QString openSans = QStringLiteral("Open Sans");
    return FontFaceTable{
        {QStringLiteral("Overpass"), {overpass, QFont::Normal, openSans}},
        {QStringLiteral("Overpass Light"), {overpass, QFont::Light, openSans}},
        {QStringLiteral("Overpass Bold"), {overpass, QFont::Bold, openSans}},
        {QStringLiteral("Overpass ExtraBold"), {overpass, QFont::ExtraBold, openSans}},
        {QStringLiteral("Overpass Mono"),
         {QStringLiteral("Overpass Mono"), QFont::Normal, QStringLiteral("DejaVu Sans Mono")}},
    };
  }();
  return table;
}

namespace {

// Whether a family is installed, remembered: asking the font database matches the name through
// the system's font configuration each time, which costs far more than the view that asks. Only
// adding fonts changes the answers (nothing here removes any); registerFonts forgets them then.
std::mutex familiesMutex;
std::map<QString, bool> knownFamilies;

void forgetKnownFamilies() {
  const std::lock_guard lock(familiesMutex);
  knownFamilies.clear();
}

}  // namespace

int registerFonts(const QString& folder) {
  int added = 0;
  const QDir dir(folder);
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
    if (QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0) ++added;
  }
  if (added > 0) forgetKnownFamilies();
  return added;
}

QString bundledFontsFolder() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Contents/Resources/Fonts"));
}

namespace {

// The bundle's fonts are added once, on the first font asked for after the GUI application
// exists (fonts are only ever made on the GUI thread).
void registerBundledFontsOnce() {
  static bool done = false;
  if (done || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  done = true;
  registerFonts(bundledFontsFolder());
}

bool familyInstalled(const QString& family) {
  {
    const std::lock_guard lock(familiesMutex);
    if (auto known = knownFamilies.find(family); known != knownFamilies.end()) return known->second;
  }
  const bool installed = QFontDatabase::hasFamily(family);
  // Before the GUI application exists the bundle's fonts are not added yet.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return installed;
  const std::lock_guard lock(familiesMutex);
  knownFamilies.insert_or_assign(family, installed);
  return installed;
}

}  // namespace

QFont font(const QString& name, int pixelSize, const FontFaceTable& table) {
  registerBundledFontsOnce();
  QFont result;
  if (auto found = table.find(name); found != table.end()) {
    const FontFace& face = found->second;
    const QString family = familyInstalled(face.family) ? face.family
                           : familyInstalled(face.fallbackFamily) ? face.fallbackFamily
                                                                  : QString();
    if (family.isEmpty()) {
      result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    } else {
      result = QFont(family);
      result.setWeight(static_cast<QFont::Weight>(face.weight));
    }
  } else if (familyInstalled(name)) {
    result = QFont(name);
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
