#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

// Cuts `text` into consecutive pieces of `length` user-perceived characters (graphemes); the last
// piece holds the rest. An empty text or a length of zero or less gives the empty list.
QStringList chunked(const QString& text, int length);

// One character of a code on an underline (white in the dark appearance, black in the light one).
class SingleDigitView : public QWidget {
 public:
  explicit SingleDigitView(QWidget* parent = nullptr);
  shared::ui::Label& label() { return *label_; }
  QWidget& bottomBorder() { return *bottomBorder_; }
  // Paints the underline for the current effective appearance.
  void recolourUnderline();

 protected:
  bool event(QEvent* event) override;

 private:
  shared::ui::Label* label_;
  QWidget* bottomBorder_;
};

// A nine-character code in three groups of three, split by dashes. It takes no keyboard input.
class RendCodeInputView : public QWidget {
 public:
  explicit RendCodeInputView(QWidget* parent = nullptr);

  // Shows the first nine characters of `code`; cells past its end stay empty.
  void set(const QString& code);
  std::vector<SingleDigitView*> digitViews() const;

 private:
  shared::ui::StackView* stackView_;
};

// A text drawn as a QR code in a white frame: 8-bit mode over the Latin-1 bytes, level M, ten
// pixels per module.
class QRCodeView : public QWidget {
 public:
  explicit QRCodeView(QWidget* parent = nullptr);

  // Replaces the image with the code of `message`; a text that is not Latin-1 keeps the old image.
  void set(const QString& message);
  shared::ui::ImageView& imageView() { return *imageView_; }

  QSize sizeHint() const override;

 private:
  shared::ui::ImageView* imageView_;
};

// The QR code of `bytes`, one pixel per module, black on white without a quiet zone; null when
// the bytes do not encode.
QImage qrModuleImage(const QByteArray& bytes);

// The build channel's display name in its configured colour, centred.
class EnvironmentNameView : public QWidget {
 public:
  explicit EnvironmentNameView(QWidget* parent = nullptr);
  // With the name and the colour text given directly (what the build configuration holds).
  EnvironmentNameView(const QString& channelName, std::string_view colorHex, QWidget* parent = nullptr);

  shared::ui::Label& environmentLabel() { return *label_; }

 private:
  shared::ui::Label* label_;
};

}  // namespace app::ui
