#pragma once

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

// One offscreen application for every test of a program, in a fixed style so that pictures of
// widgets do not depend on the machine.
inline QApplication& qtTestApp() {
  static int argc = 1;
  static char name[] = "corvane-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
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
  }
  QApplication::setPalette(colors);
}
