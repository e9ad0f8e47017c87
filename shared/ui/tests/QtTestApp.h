#pragma once

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QDir>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QWidget>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>

// One offscreen application for every test of a program, in a fixed style so that pictures of
// widgets do not depend on the machine. A test program built with CORVANE_TEST_FONTS_DIR (see
// corvane_test_fonts) draws with the typeface files the bundles carry, as the app does.
inline QApplication& qtTestApp() {
  static int argc = 1;
  static char name[] = "corvane-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#ifdef CORVANE_TEST_FONTS_DIR
    const QDir fonts(QStringLiteral(CORVANE_TEST_FONTS_DIR));
    for (const QString& file : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files)) {
      QFontDatabase::addApplicationFont(fonts.filePath(file));
    }
#endif
    return created;
  }();
  return *app;
}

// Switches the application between a light and a dark palette; the application's appearance
// name follows the window colour.
inline void setDarkPalette(bool dark) {
  qtTestApp();
  QPalette colors = QApplication::style()->standardPalette();
  if (dark) {
    colors.setColor(QPalette::Window, QColor(30, 30, 30));
    colors.setColor(QPalette::WindowText, QColor(235, 235, 235));
    colors.setColor(QPalette::Base, QColor(45, 45, 45));
    colors.setColor(QPalette::AlternateBase, QColor(55, 55, 55));
    colors.setColor(QPalette::Text, QColor(235, 235, 235));
    colors.setColor(QPalette::Button, QColor(50, 50, 50));
    colors.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    colors.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    colors.setColor(QPalette::Highlight, QColor(37, 70, 140));
    colors.setColor(QPalette::Light, QColor(60, 60, 60));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      colors.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
    }
  }
  QApplication::setPalette(colors);
}

// Sends the pointer into and out of a widget, as the window system would.
inline void sendEnter(QWidget& widget) {
  QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(&widget, &event);
}
inline void sendLeave(QWidget& widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(&widget, &event);
}

// Where galleries save their pictures: CORVANE_SCREENSHOT_DIR, else a folder in the temporary
// directory.
inline QString kitScreenshotDir() {
  const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  const QString dir = configured.isEmpty() ? QDir::temp().filePath("corvane-screenshots") : configured;
  QDir().mkpath(dir);
  return dir;
}

// A case's name as GoogleTest takes it for a parameterised test: its letters and digits.
inline std::string caseNameOf(const char* name) {
  std::string out;
  for (const char* c = name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) out += *c;
  }
  return out;
}

// With CORVANE_SCREENSHOT_DIR set, the pictures of an appearance switch: the control built in
// light, the same one switched to dark, and one built in dark (made only then), saved as
// <prefix><name>-light.png, -switched-to-dark.png and -dark.png.
inline void saveSwitchPictures(const QString& prefix, const char* name, const QImage& light, const QImage& switched,
                               const std::function<QImage()>& builtInDark) {
  if (!qEnvironmentVariableIsSet("CORVANE_SCREENSHOT_DIR")) return;
  QString stem = prefix + QString::fromLatin1(name);
  stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z-]+")), QStringLiteral("-"));
  stem = kitScreenshotDir() + QLatin1Char('/') + stem;
  light.save(stem + QStringLiteral("-light.png"));
  switched.save(stem + QStringLiteral("-switched-to-dark.png"));
  builtInDark().save(stem + QStringLiteral("-dark.png"));
}

// Whether some pixel of a picture has `colour`, each channel within `tolerance` (anti-aliased
// glyphs and tinted images keep their full colour in their cores).
inline bool paintsColour(const QImage& picture, const QColor& colour, int tolerance = 6) {
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}
