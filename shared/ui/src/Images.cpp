/*
 * Turns SVG resources into images, recolours them and shows them in a simple view. Fixed icons are
 * rendered on first use and kept, while namedImage renders anew at each call. ImageView keeps the
 * untouched image and applies tint and scaling only when painting, so the styles can set them in
 * any order. Remote images go through one installed loader, with the placeholder shown directly
 * when there is none.
 */
#include "shared/ui/Images.h"


#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "architecture/Fatal.h"

namespace shared::ui {

namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/corvane/images/%1.svg").arg(name); }

std::shared_ptr<RemoteImageLoader>& installedLoader() {
  static std::shared_ptr<RemoteImageLoader> loader;
  return loader;
}

}  // namespace

// Tests only that the resource exists. Ask this before namedImage or menuImage when a name may be
// absent, because those treat a missing image as a fatal error.
bool hasNamedImage(const QString& name) { return QFile::exists(resourcePath(name)); }

QImage namedImage(const QString& name) {
  QSvgRenderer renderer(resourcePath(name));
  if (!renderer.isValid()) {
    architecture::fatalError(("Missing image resource: " + name).toStdString());
  }
  constexpr qreal scale = 2;
  // Renders at twice the SVG's default size and then marks the ratio: a 24 by 24 icon holds 48 by
  // 48 pixels but still measures 24 by 24 in layouts.
  const QSize size = renderer.defaultSize() * scale;
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  painter.end();
  image.setDevicePixelRatio(scale);
  return image;
}

QImage menuImage(const QString& channelName) { return namedImage(QStringLiteral("menu-") + channelName); }

// Each generated function owns a static image, so the SVG is rendered at the first call and
// callers share one reference. Rendering is delayed until then, not done at program start.
#define CORVANE_NAMED_IMAGE(function, resource)           \
  const QImage& function() {                              \
    static const QImage image = namedImage(QStringLiteral(resource)); \
    return image;                                         \
  }
CORVANE_NAMED_IMAGE(trashImage, "trash")
CORVANE_NAMED_IMAGE(cancelImage, "cancel")
CORVANE_NAMED_IMAGE(checkImage, "check")
CORVANE_NAMED_IMAGE(fallbackProfileIcon, "fallback-profile-icon")
CORVANE_NAMED_IMAGE(infoImage, "info")
CORVANE_NAMED_IMAGE(arrowClockwiseImage, "arrow-clockwise")
CORVANE_NAMED_IMAGE(copyImage, "copy")
CORVANE_NAMED_IMAGE(plusImage, "plus")
CORVANE_NAMED_IMAGE(idCardImage, "icon-id-card-alt")
CORVANE_NAMED_IMAGE(qrCodeScanImage, "icon-QRcode-scan")
CORVANE_NAMED_IMAGE(keyboardImage, "icon-keyboard")
CORVANE_NAMED_IMAGE(accessDeniedImage, "access_denied")
CORVANE_NAMED_IMAGE(envelopeOpenImage, "envelope_open")
CORVANE_NAMED_IMAGE(homeSmallImage, "home-small")
CORVANE_NAMED_IMAGE(planeSmallImage, "plane-small")
CORVANE_NAMED_IMAGE(phoneLaptopImage, "phone-laptop")
#undef CORVANE_NAMED_IMAGE

QImage tinted(const QImage& image, const QColor& color) {
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&result);
  // SourceIn keeps the image's alpha and takes the colour from the fill, so shape and soft edges
  // survive while the original colours are lost. A translucent tint also lowers the alpha.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(0, 0), result.size()), color);
  painter.end();
  result.setDevicePixelRatio(image.devicePixelRatio());
  return result;
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setImage(const QImage& image) {
  image_ = image;
  updateGeometry();
  update();
}

// Passing no value restores the original colours, since image_ itself is never tinted. The size is
// unaffected, so no geometry update is needed.
void ImageView::setTint(std::optional<QColor> tint) {
  tint_ = std::move(tint);
  update();
}

void ImageView::setAspectFit(bool aspectFit) {
  aspectFit_ = aspectFit;
  update();
}

// Measures in logical units: 48 pixels at ratio 2 give 24.
QSize ImageView::sizeHint() const {
  if (image_.isNull()) return QSize(0, 0);
  return (QSizeF(image_.size()) / image_.devicePixelRatio()).toSize();
}

void ImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  const QImage shown = tint_ ? tinted(image_, *tint_) : image_;
  const QSizeF natural = QSizeF(shown.size()) / shown.devicePixelRatio();
  QSizeF target = natural;
  // An oversized image is shrunk in either mode; only aspect fit also enlarges a small one. An
  // image of 100 by 50 in a 60 by 60 view becomes 60 by 30, drawn at 0, 15.
  if (aspectFit_ || natural.width() > width() || natural.height() > height()) {
    target = natural.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  }
  const QRectF rect((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(),
                    target.height());
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect, shown);
}

// Passing null removes the loader, after which remoteImage falls back to placeholders.
void setRemoteImageLoader(std::shared_ptr<RemoteImageLoader> loader) { installedLoader() = std::move(loader); }

Style<ImageView> imageTint(QColor color) {
  return [color](ImageView& view) {
    baseViewStyle()(view);
    view.setTint(color);
  };
}

const Style<ImageView>& aspectFitImageStyle() {
  static const Style<ImageView> style = [](ImageView& view) {
    baseViewStyle()(view);
    ensureLayer(view);
    view.setAspectFit(true);
  };
  return style;
}

Style<ImageView> image(QImage image) {
  return [image = std::move(image)](ImageView& view) {
    baseViewStyle()(view);
    view.setImage(image);
  };
}

// The loader is looked up when the style is applied, not when it is made, so a style built before
// the loader is installed still uses it.
Style<ImageView> remoteImage(const QString& url, QImage placeholder) {
  return [url, placeholder = std::move(placeholder)](ImageView& view) {
    baseViewStyle()(view);
    const QUrl parsed(url, QUrl::StrictMode);
    std::optional<QUrl> resource;
    // Text without a scheme, such as "images/a.png", counts as no address. The loader is still
    // called then, with an empty optional and the placeholder.
    if (parsed.isValid() && !parsed.scheme().isEmpty()) resource = parsed;
    if (auto& loader = installedLoader()) {
      loader->setImage(view, resource, placeholder);
    } else {
      view.setImage(placeholder);
    }
  };
}

}  // namespace shared::ui
