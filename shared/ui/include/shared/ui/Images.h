#pragma once

#include <memory>
#include <optional>

#include <QColor>
#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "shared/ui/Style.h"

namespace shared::ui {

// The image of that name from the built-in resources, drawn at twice its size for sharp output.
// A missing image is a packaging error: the program stops, naming it.
QImage namedImage(const QString& name);
// Whether the resources hold an image of that name.
bool hasNamedImage(const QString& name);

// The status-item image of a build channel: "menu-" followed by the channel name; loaded anew on
// every call.
QImage menuImage(const QString& channelName);

// The named images, each loaded once on first use.
const QImage& trashImage();
const QImage& cancelImage();
const QImage& checkImage();
const QImage& fallbackProfileIcon();
const QImage& infoImage();
const QImage& arrowClockwiseImage();
const QImage& copyImage();
const QImage& plusImage();
const QImage& idCardImage();
const QImage& qrCodeScanImage();
const QImage& keyboardImage();
const QImage& accessDeniedImage();
const QImage& envelopeOpenImage();
const QImage& homeSmallImage();
const QImage& planeSmallImage();
const QImage& phoneLaptopImage();

// Paints `color` through the image's alpha.
QImage tinted(const QImage& image, const QColor& color);

// Shows one image: drawn at its own size (shrunk to fit when larger), or scaled to fit keeping its
// aspect ratio, and optionally tinted.
class ImageView : public QWidget {
 public:
  explicit ImageView(QWidget* parent = nullptr);

  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  void setTint(std::optional<QColor> tint);
  const std::optional<QColor>& tint() const { return tint_; }
  void setAspectFit(bool aspectFit);
  bool aspectFit() const { return aspectFit_; }

  // The address most recently asked of the remote loader for this view (empty when none).
  QUrl pendingUrl;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  std::optional<QColor> tint_;
  bool aspectFit_ = false;
};

// The image download and cache service behind `remoteImage`: shows the placeholder, then the
// image at `url` when it arrives. `url` is absent when the text was not a URL.
class RemoteImageLoader {
 public:
  virtual ~RemoteImageLoader() = default;
  virtual void setImage(ImageView& view, std::optional<QUrl> url, const QImage& placeholder) = 0;
};

// Installs the loader `remoteImage` uses (the app installs its own at start). Without one,
// `remoteImage` shows the placeholder.
void setRemoteImageLoader(std::shared_ptr<RemoteImageLoader> loader);

// Image-view styles; each starts with the base view style.
Style<ImageView> imageTint(QColor color);
const Style<ImageView>& aspectFitImageStyle();
Style<ImageView> image(QImage image);
Style<ImageView> remoteImage(const QString& url, QImage placeholder);

}  // namespace shared::ui
