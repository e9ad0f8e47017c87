#include "app/ui/ExternalToast.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

#include "app/ui/Toast.h"
#include "platform/dispatch/Queues.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Placement.h"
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
  fitText();
}

// Two lines fit the 60-point height; a longer text (an error with its cause) makes the view as
// tall as the text needs rather than cutting it off, the image staying centred.
void ExternalToastView::fitText() {
  const int height = std::max(kHeight, textView_->heightForWidth(kTextWidth) + 2 * kMargin);
  setFixedSize(kWidth, height);
  imageView_->move(kMargin, (height - kImageSide) / 2);
  textView_->setGeometry(kMargin + kImageSide + kMargin, kMargin, kTextWidth, height - 2 * kMargin);
}

void ExternalToastView::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (onClick) onClick();
}

ExternalToast::ExternalToast() : self_(std::make_shared<ExternalToast*>(this)) { lastUpdated_ = now(); }

// Closes the shown toast as a transient popover closes: on a mouse press anywhere else in the app,
// on Escape, and when the app stops being the active one (the user clicked into another
// program). It watches without grabbing the pointer or the keyboard, so another program the user
// types into keeps every key.
class ExternalToast::Dismisser : public QObject {
 public:
  explicit Dismisser(QWidget* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state != Qt::ApplicationActive) dismiss();
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!window_->isVisible()) return false;
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* widget = qobject_cast<QWidget*>(watched);
      if (widget != nullptr && widget->window() != window_) dismiss();
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      dismiss();
    }
    return false;
  }

 private:
  void dismiss() {
    if (window_->isVisible()) window_->hide();
  }

  QWidget* window_;
};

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
  new Dismisser(window_.get());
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
  // A program without a widget application (one that draws nothing, such as a test of the
  // app's logic) has nowhere to show it: the notice is dropped, as the main window's toast drops
  // one when there is no window.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  ensureWindow();
  content_->configure(image, tint, text);
  const bool resized = window_->size() != content_->size();
  window_->setFixedSize(content_->size());
  lastUpdated_ = now();
  if (isShown()) {
    if (resized) place();
    return;  // the pending close check adapts to the new time
  }

  if (place()) {
    // While the app is the active one (the user just answered its prompt) the toast takes the
    // keyboard, so Escape reaches it; otherwise it shows without taking it from another program.
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    window_->setWindowFlag(Qt::WindowDoesNotAcceptFocus, !active);
    window_->setAttribute(Qt::WA_ShowWithoutActivating, !active);
    window_->show();
  }
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(toastVisibleSeconds(text.toStdString())));
  scheduleCloseCheck(d, d);
}

// Under the status item when the desktop tells where it is, else in the corner nearest the
// desktop's panel (trays that report no geometry): the rule the consent prompt follows too.
bool ExternalToast::place() {
  const auto anchor = host_.anchor ? host_.anchor() : std::nullopt;
  const QScreen* screen = anchor ? QGuiApplication::screenAt(anchor->center()) : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return false;
  window_->move(sui::statusItemPlacement(window_->size(), anchor, screen->geometry(), screen->availableGeometry()));
  return true;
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
