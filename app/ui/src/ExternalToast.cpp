#include "app/ui/ExternalToast.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "app/ui/Toast.h"
#include "platform/dispatch/Queues.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"

namespace app::ui {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;

ExternalToastView::ExternalToastView(QWidget* parent)
    : QWidget(parent), imageView_(new sui::ImageView(this)), textView_(new sui::Label(this)) {
  setFixedSize(kWidth, kHeight);
  imageView_->setAspectFit(true);
  imageView_->setGeometry(kMargin, kMargin, kImageSide, kImageSide);
  sui::composedStyle(L::font(sui::bodyFont()), L::wrapping())(*textView_);
  textView_->setGeometry(kMargin + kImageSide + kMargin, kMargin, kTextWidth, kHeight - 2 * kMargin);
  textView_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  applyColors();
}

void ExternalToastView::applyColors() {
  const auto appearance = sui::appearanceFor(sui::isDarkAppearance(*this));
  sui::layerBackgroundColor(sui::palette::toastBackground(appearance))(*this);
  textView_->setTextColor(sui::palette::foreground(appearance));
}

bool ExternalToastView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    applyColors();
  }
  return handled;
}

void ExternalToastView::configure(const QImage& image, const std::optional<QColor>& tint, const QString& text) {
  sui::image(image)(*imageView_);
  // A clear tint leaves a downloaded image in its own colours.
  if (tint && tint->alpha() > 0) {
    sui::imageTint(*tint)(*imageView_);
  } else {
    imageView_->setTint(std::nullopt);
  }
  L::text(text)(*textView_);
}

void ExternalToastView::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (onClick) onClick();
}

ExternalToast::ExternalToast() : self_(std::make_shared<ExternalToast*>(this)) { lastUpdated_ = now(); }

void ExternalToast::ensureWindow() {
  if (window_) return;
  window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                                                   Qt::WindowStaysOnTopHint);
  window_->setAttribute(Qt::WA_ShowWithoutActivating);
  window_->setFixedSize(ExternalToastView::kWidth, ExternalToastView::kHeight);
  content_ = new ExternalToastView(window_.get());
  content_->onClick = [weak = std::weak_ptr<ExternalToast*>(self_)] {
    if (auto self = weak.lock(); self && (*self)->host_.openApp) (*self)->host_.openApp();
  };
}

ExternalToast::~ExternalToast() = default;

ExternalToast& ExternalToast::shared() {
  static ExternalToast* toast = new ExternalToast();  // lives as long as the app
  return *toast;
}

void ExternalToast::setHost(Host host) { host_ = std::move(host); }

std::chrono::steady_clock::duration ExternalToast::now() const {
  return host_.now ? host_.now() : std::chrono::steady_clock::now().time_since_epoch();
}

bool ExternalToast::isShown() const { return window_ && window_->isVisible(); }

void ExternalToast::showSuccess(std::string text) {
  platform::dispatch::mainQueue()->post([weak = std::weak_ptr<ExternalToast*>(self_), text = std::move(text)] {
    if (auto self = weak.lock()) (*self)->show(sui::checkImage(), systemGreen(), QString::fromStdString(text));
  });
}

void ExternalToast::showSuccessWith(const std::string& imageURL, std::string text) {
  const QUrl url(QString::fromStdString(imageURL), QUrl::StrictMode);
  if (imageURL.empty() || !url.isValid()) {
    showSuccess(std::move(text));
    return;
  }
  if (!host_.images) host_.images = installImageLoader();
  host_.images->load(url, [weak = std::weak_ptr<ExternalToast*>(self_), text = std::move(text)](ImageResult image) {
    auto self = weak.lock();
    if (!self) return;
    if (image) {
      (*self)->show(*image, QColor(Qt::transparent), QString::fromStdString(text));
      return;
    }
    if ((*self)->host_.log) (*self)->host_.log("Failed to download image for toast: " + image.error().toStdString());
    (*self)->showSuccess(text);
  });
}

void ExternalToast::show(const QImage& image, const std::optional<QColor>& tint, const QString& text) {
  ensureWindow();
  content_->configure(image, tint, text);
  lastUpdated_ = now();
  if (isShown()) return;  // the pending close check adapts to the new time

  if (const auto anchor = host_.anchor ? host_.anchor() : std::nullopt) {
    // Below the anchor, centred on it, kept on its screen.
    QPoint topLeft(anchor->center().x() - ExternalToastView::kWidth / 2, anchor->bottom() + 1);
    if (const QScreen* screen = QGuiApplication::screenAt(anchor->center())) {
      const QRect area = screen->availableGeometry();
      topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - ExternalToastView::kWidth)));
    }
    window_->move(topLeft);
    window_->show();
  }
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(toastVisibleSeconds(text.toStdString())));
  scheduleCloseCheck(d, d);
}

void ExternalToast::scheduleCloseCheck(std::chrono::steady_clock::duration after, std::chrono::steady_clock::duration d) {
  platform::dispatch::mainQueue()->postAfter(
      std::chrono::duration_cast<platform::dispatch::Duration>(after), [weak = std::weak_ptr<ExternalToast*>(self_), d] {
        auto self = weak.lock();
        if (!self) return;
        const auto elapsed = (*self)->now() - (*self)->lastUpdated_;
        if (d > elapsed) {
          (*self)->scheduleCloseCheck(d - elapsed, d);  // the content changed meanwhile
          return;
        }
        if ((*self)->isShown()) (*self)->window_->hide();
      });
}

}  // namespace app::ui
