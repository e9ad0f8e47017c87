#pragma once

// Saves a screen's picture for review under CORVANE_SCREENSHOT_DIR (else screenshots/ in the build
// tree), after checking that it is not one flat colour and that its texts have a font family.

#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QWidget>

namespace app::profiles::testing {

inline QString screenshotDir() {
  const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  const QString dir = configured.isEmpty() ? QStringLiteral(CORVANE_BUILD_SCREENSHOTS) : configured;
  QDir().mkpath(dir);
  return dir;
}

inline void saveScreen(QWidget& widget, const QString& name, bool dark) {
  const QImage picture = widget.grab().toImage();
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.size() / picture.devicePixelRatio(), QSize(900, 550)) << name.toStdString();
  const QRgb first = picture.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < picture.height() && !varied; y += 5) {
    for (int x = 0; x < picture.width() && !varied; x += 5) varied = picture.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied) << name.toStdString() << " is blank";
  for (const QLabel* label : widget.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&widget) && !label->text().isEmpty()) {
      EXPECT_FALSE(QFontInfo(label->font()).family().isEmpty()) << label->text().toStdString();
    }
  }
  const QString path = QDir(screenshotDir()).filePath(name + (dark ? "-dark.png" : "-light.png"));
  EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

}  // namespace app::profiles::testing
