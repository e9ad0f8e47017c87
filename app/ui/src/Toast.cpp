#include "app/ui/Toast.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QVariantAnimation>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/ui/LocalizedString.h"
#include "platform/dispatch/Queues.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/Style.h"

namespace app::ui {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
namespace T = shared::ui::TextButtonStyle;

// ---- Work items and slides ----

WorkItem::WorkItem(std::function<void()> body) : state_(std::make_shared<State>()) { state_->body = std::move(body); }

void WorkItem::perform() const {
  if (!state_->cancelled.load() && state_->body) state_->body();
}
void WorkItem::cancel() const { state_->cancelled.store(true); }
bool WorkItem::isCancelled() const { return state_->cancelled.load(); }

namespace {

void animatedSlide(QWidget& owner, Slide slide) {
  auto* animation = new QVariantAnimation(&owner);
  animation->setDuration(kSlideMilliseconds);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(slide.from);
  animation->setEndValue(slide.to);
  QObject::connect(animation, &QVariantAnimation::valueChanged, animation,
                   [apply = slide.apply](const QVariant& value) { apply(value.toDouble()); });
  QObject::connect(animation, &QVariantAnimation::finished, animation, [completion = slide.completion] {
    if (completion) completion();
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

SlideRunner& slideRunner() {
  static SlideRunner runner = animatedSlide;
  return runner;
}

}  // namespace

void setSlideRunner(SlideRunner runner) { slideRunner() = runner ? std::move(runner) : SlideRunner(animatedSlide); }

int toastVisibleSeconds(std::string_view message) {
  int words = 0;
  std::size_t start = 0;
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find(' ', start), message.size());
    if (end > start) ++words;
    start = end + 1;
  }
  return std::clamp(words, 5, 8);
}

QColor systemGreen() { return QColor(0x28, 0xCD, 0x41); }
QColor systemRed() { return QColor(0xFF, 0x3B, 0x30); }
QColor systemBlue() { return QColor(0x00, 0x7A, 0xFF); }

// ---- The notice's view ----

ToastView::ToastView(QWidget* parent)
    : QWidget(parent),
      imageView_(new sui::ImageView(this)),
      label_(new sui::Label(this)),
      reportErrorButton_(new sui::TextButton(this)),
      dismissButton_(new sui::TextButton(this)),
      buttonStack_(new QHBoxLayout) {
  applyLayerStyles();
  imageView_->setAspectFit(true);

  // The image is twice the cap height of a plain label's font, read before the label is styled.
  const int side = static_cast<int>(std::lround(2 * QFontMetricsF(QLabel().font()).capHeight()));
  imageView_->setFixedSize(side, side);

  sui::composedStyle(L::wrapping(), L::centered(), L::font(sui::bodyFont()))(*label_);

  buttonStack_->setSpacing(static_cast<int>(sui::Spacing::spacing8));
  buttonStack_->setContentsMargins(0, 0, 0, 0);

  auto* row = new QHBoxLayout(this);
  const int inset = static_cast<int>(sui::Spacing::spacing8);
  row->setContentsMargins(inset, inset, inset, inset);
  row->setSpacing(0);
  row->addWidget(imageView_, 0, Qt::AlignVCenter);
  row->addSpacing(inset);
  row->addWidget(label_, 1, Qt::AlignVCenter);
  row->addSpacing(4 * inset);
  row->addLayout(buttonStack_);

  sui::composedStyle(T::font(sui::captionFont()), T::textColor(systemBlue()),
                     T::text(QString::fromStdString(LocalizedString::toastReportErrorCallToActionCaps().text())))(
      *reportErrorButton_);
  sui::composedStyle(T::font(sui::captionFont()), T::textColor(systemBlue()),
                     T::text(QString::fromStdString(LocalizedString::toastDismissCallToActionCaps().text())))(
      *dismissButton_);
  QObject::connect(reportErrorButton_, &QAbstractButton::clicked, this, [this] { didTapReportErrorButton(); });
  QObject::connect(dismissButton_, &QAbstractButton::clicked, this, [this] { didTapDismissButton(); });
  // Neither button is in the stack until a notice shows.
  reportErrorButton_->hide();
  dismissButton_->hide();
}

void ToastView::applyLayerStyles() {
  const auto appearance = sui::appearanceFor(sui::isDarkAppearance(*this));
  sui::composedStyle(sui::layerBackgroundColor(sui::palette::toastBackground(appearance)),
                     sui::layerShadow(sui::palette::foreground(appearance)))(*this);
}

bool ToastView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    applyLayerStyles();
    if (label_ != nullptr) label_->setTextColor(sui::palette::foreground(sui::appearanceFor(sui::isDarkAppearance(*this))));
  }
  return handled;
}

void ToastView::configure(const QImage& image, const QColor& tint, const QString& message, bool explicitCopy) {
  sui::composedStyle(sui::imageTint(tint), sui::image(image))(*imageView_);
  L::text(message)(*label_);
  label_->setTextColor(sui::palette::foreground(sui::appearanceFor(sui::isDarkAppearance(*this))));
  const auto title = explicitCopy ? LocalizedString::toastReportErrorCallToActionCapsExplicit()
                                  : LocalizedString::toastReportErrorCallToActionCaps();
  T::text(QString::fromStdString(title.text()))(*reportErrorButton_);
  reportErrorButton_->updateGeometry();  // the stack makes room for a longer title
}

void ToastView::addDismissButton() {
  buttonStack_->addWidget(dismissButton_);
  dismissButton_->show();
}

void ToastView::insertReportErrorButton() {
  buttonStack_->insertWidget(0, reportErrorButton_);
  reportErrorButton_->show();
}

void ToastView::removeAllArrangedButtons() {
  for (auto* button : {reportErrorButton_, dismissButton_}) {
    buttonStack_->removeWidget(button);
    button->hide();
  }
}

bool ToastView::showsReportErrorButton() const { return buttonStack_->indexOf(reportErrorButton_) >= 0; }

void ToastView::didTapReportErrorButton() {
  if (onDidTapReportError) onDidTapReportError();
}

void ToastView::didTapDismissButton() {
  if (onDidTapDismiss) onDidTapDismiss();
}

// ---- The toast ----

// Re-places the toast whenever the content widget changes size.
class Toast::Placement : public QObject {
 public:
  Placement(QWidget* content, Toast* toast) : QObject(content), self_(toast->self_) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      if (auto self = self_.lock()) (*self)->place();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::weak_ptr<Toast*> self_;
};

Toast::Toast() : self_(std::make_shared<Toast*>(this)) {}

Toast::~Toast() {
  if (animationHideTask_) animationHideTask_->cancel();
  delete view_.data();
  if (content_ && placement_ != nullptr) delete placement_;
}

Toast& Toast::shared() {
  static Toast* toast = new Toast();  // lives as long as the app
  return *toast;
}

void Toast::setContentViewSource(std::function<QWidget*()> source) { contentViewSource_ = std::move(source); }

void Toast::showSuccess(std::string message, StartingPosition position) {
  post({sui::checkImage(), systemGreen(), QString::fromStdString(message), position, false, {}});
}

void Toast::showError(std::string message, StartingPosition position, bool explicitCopy,
                      std::function<void()> onReportError) {
  post({sui::cancelImage(), systemRed(), QString::fromStdString(message), position, explicitCopy,
        std::move(onReportError)});
}

void Toast::post(Notice notice) {
  platform::dispatch::mainQueue()->post([weak = std::weak_ptr<Toast*>(self_), notice = std::move(notice)] {
    if (auto self = weak.lock()) (*self)->show(notice);
  });
}

bool Toast::attach() {
  QWidget* content = contentViewSource_ ? contentViewSource_() : nullptr;
  if (content == nullptr) return false;

  // The old notice goes without a slide-out.
  if (view_) {
    view_->removeAllArrangedButtons();
    delete view_.data();
  }
  if (content_ != content) {
    if (content_ && placement_ != nullptr) delete placement_;
    content_ = content;
    placement_ = new Placement(content, this);
    content->installEventFilter(placement_);
  }

  view_ = new ToastView(content);
  view_->addDismissButton();
  view_->onDidTapDismiss = [weak = std::weak_ptr<Toast*>(self_)] {
    if (auto self = weak.lock()) (*self)->dismiss();
  };
  position_ = StartingPosition::fromBottom;
  setOffset(kHiddenOffset);
  view_->show();
  view_->raise();
  return true;
}

void Toast::show(const Notice& notice) {
  if (!attach()) return;
  if (notice.onReportError) {
    view_->onDidTapReportError = notice.onReportError;
    view_->insertReportErrorButton();
  }
  if (animationHideTask_) animationHideTask_->cancel();
  view_->configure(notice.image, notice.tint, notice.message, notice.explicitCopy);
  view_->layout()->activate();

  const int visibleSeconds = toastVisibleSeconds(notice.message.toStdString());
  position_ = notice.position;
  setOffset(kHiddenOffset);

  const std::uint64_t generation = ++generation_;
  const StartingPosition position = notice.position;
  const std::weak_ptr<Toast*> weak(self_);
  const WorkItem hideTask([weak, position] {
    if (auto self = weak.lock()) (*self)->slideOut(position);
  });
  animationHideTask_ = hideTask;

  QPointer<ToastView> view = view_;
  slideRunner()(*view_, Slide{[weak, view](double offset) {
                                if (auto self = weak.lock(); self && view == (*self)->view_) (*self)->setOffset(offset);
                              },
                              kHiddenOffset, kShownOffset,
                              // Each slide-in schedules its own notice's hide task with its own
                              // time; a notice replaced meanwhile has a cancelled task.
                              [weak, generation, hideTask, visibleSeconds] {
                                auto self = weak.lock();
                                if (!self || (*self)->generation_ != generation) return;
                                platform::dispatch::mainQueue()->postAfter(std::chrono::seconds(visibleSeconds),
                                                                           [hideTask] { hideTask.perform(); });
                              }});
}

void Toast::slideOut(StartingPosition position) {
  if (!view_) return;
  QPointer<ToastView> view = view_;
  const std::weak_ptr<Toast*> weak(self_);
  // Only the notice this slide belongs to moves, and only it goes at the end: a notice that came
  // meanwhile has a view of its own and keeps it.
  const auto stillOurs = [weak, view, position]() -> Toast* {
    auto self = weak.lock();
    if (!self || !view || view != (*self)->view_ || (*self)->position_ != position) return nullptr;
    return *self;
  };
  slideRunner()(*view_, Slide{[stillOurs](double offset) {
                                if (Toast* self = stillOurs()) self->setOffset(offset);
                              },
                              offset_, kHiddenOffset,
                              // Parked outside the window's edge the view is out of sight, but
                              // its buttons would stay in the window's Tab cycle. Hidden, it takes
                              // no keys, and Qt moves a focus it held to the window's next stop.
                              // It stays in the window, hidden, until the next notice replaces it.
                              [stillOurs] {
                                if (Toast* self = stillOurs()) {
                                  self->view_->hide();
                                  self->repaintShadow(self->view_->geometry());
                                }
                              }});
}

void Toast::dismiss() {
  if (!animationHideTask_) return;
  platform::dispatch::mainQueue()->post([task = *animationHideTask_] { task.perform(); });
}

void Toast::setOffset(double offset) {
  offset_ = offset;
  place();
}

void Toast::place() {
  if (!view_ || !content_) return;
  const QSize area = content_->size();
  const int maxWidth = static_cast<int>(std::floor(kMaximumWidthRatio * area.width()));
  const int width = std::min(view_->sizeHint().width(), maxWidth);
  const int height = view_->hasHeightForWidth() ? std::max(view_->heightForWidth(width), view_->minimumSizeHint().height())
                                                : view_->sizeHint().height();
  const int x = (area.width() - width) / 2;
  const double y = position_ == StartingPosition::fromTop ? offset_ : area.height() - offset_ - height;
  const QRect before = view_->geometry();
  view_->setGeometry(x, static_cast<int>(std::lround(y)), width, height);
  if (before != view_->geometry()) repaintShadow(before | view_->geometry());
}

// Qt repaints a moved or hidden view's own rectangle, not all of where its shadow reaches: a view
// whose rectangle has left the window, or that hides there, would leave a strip of shadow along
// the window's edge. So each move repaints where the shadow reached and now reaches (one rectangle
// round both, one pass over the controls per frame), and the hide repaints once more where it
// reached, with the view no longer drawn. A control that paints all of itself (an opaque
// background) is not repainted by its window's update: each one under the shadow is told itself.
void Toast::repaintShadow(const QRect& geometry) {
  const QGraphicsEffect* shadow = view_->graphicsEffect();
  if (shadow == nullptr || !content_) return;
  const QRect reach = shadow->boundingRectFor(QRectF(geometry)).toAlignedRect();
  content_->update(reach);
  for (QWidget* control : content_->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->testAttribute(Qt::WA_OpaquePaintEvent) || view_->isAncestorOf(control)) continue;
    const QRect under(control->mapTo(content_.data(), QPoint(0, 0)), control->size());
    if (under.intersects(reach)) control->update(reach.translated(-under.topLeft()) & control->rect());
  }
}

}  // namespace app::ui
