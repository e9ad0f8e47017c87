/*
 * Shows a titled message in a popup window and supplies the opaque background for presented
 * overlays. A caller makes content with makeContentView() or brings its own, hands it to
 * setContentView() and then calls showBelow(). Once inside the window, a PopoverContentView adds a
 * background behind itself that follows the window's size. Colours are taken from the
 * application's appearance.
 */
#include "app/ui/Popover.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
namespace T = shared::ui::TextButtonStyle;

PopoverBackgroundView::PopoverBackgroundView(QWidget* parent) : QWidget(parent) {
  // Purely decorative: clicks pass through to whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PopoverBackgroundView::paintEvent(QPaintEvent*) {
  const auto appearance = sui::appearanceFor(sui::isDark(sui::applicationAppearanceName()));
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.fillRect(rect(), sui::palette::popoverBackground(appearance));
}

namespace {

// Keeps the background view on the whole of its window.
class PinToParent : public QObject {
 public:
  // Owned by the pinned widget, so the filter disappears together with the pointer it uses.
  PinToParent(QWidget* pinned, QWidget* parent) : QObject(pinned), pinned_(pinned) { parent->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter is installed on the parent alone, so watched is that widget and the cast holds.
    if (event->type() == QEvent::Resize) pinned_->setGeometry(static_cast<QWidget*>(watched)->rect());
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* pinned_;
};

}  // namespace

PopoverContentView::PopoverContentView(QWidget* parent) : QWidget(parent) {}

bool PopoverContentView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // ParentChange reaches only the widget that is moved itself; Show also covers content whose
  // container was put into the window.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) installBackground();
  return handled;
}

void PopoverContentView::installBackground() {
  QWidget* frame = window();
  if (frame == this || !(frame->windowFlags() & Qt::Popup)) return;  // not in a popover window
  // Both events can lead here, so a background that already exists is kept.
  if (backgroundView_) return;
  // A child of the window, not of this view, so that it can fill the whole window and be lowered
  // beneath the content.
  backgroundView_ = new PopoverBackgroundView(frame);
  backgroundView_->setGeometry(frame->rect());
  backgroundView_->lower();
  // A child added to a window that is already visible stays hidden until it is shown explicitly.
  backgroundView_->show();
  new PinToParent(backgroundView_, frame);
}

Popover::Popover(std::optional<QString> title_, std::optional<QString> body_)
    : title(std::move(title_)), body(std::move(body_)), popover_(std::make_unique<QWidget>(nullptr, Qt::Popup)) {
  auto* layout = new QVBoxLayout(popover_.get());
  layout->setContentsMargins(0, 0, 0, 0);
}

Popover::~Popover() = default;

// Reads title and body as they are now; later changes need a new content view. The result has no
// parent, so it belongs to the caller until setContentView() takes it.
PopoverContentView* Popover::makeContentView() {
  auto* content = new PopoverContentView;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(kInset, kInset, kInset, kBottomInset);
  stack->setSpacing(kSpacing);
  // Ties the view's size to what the stack needs, so it grows with the text.
  stack->setSizeConstraint(QLayout::SetFixedSize);

  auto* titleLabel = new sui::Label;
  sui::composedStyle(L::font(sui::largeBoldFont()), L::text(title.value_or(QString())))(*titleLabel);
  stack->addWidget(titleLabel, 0, Qt::AlignLeft);

  auto* bodyLabel = new sui::Label;
  sui::composedStyle(L::font(sui::bodyFont()), L::wrapping(), L::text(body.value_or(QString())))(*bodyLabel);
  // The fixed width makes the wrapped text's height predictable for the layout.
  bodyLabel->setFixedWidth(kBodyWidth);
  stack->addWidget(bodyLabel, 0, Qt::AlignLeft);

  auto* button = new sui::TextButton;
  sui::composedStyle(T::font(sui::captionBoldFont()),
                     T::text(QString::fromStdString(LocalizedString::toastDismissCallToActionCaps().text())),
                     T::alignment(Qt::AlignRight))(*button);
  // The content may outlive the popover's window, hence the guarded pointer.
  QObject::connect(button, &QAbstractButton::clicked, content, [popover = QPointer<QWidget>(popover_.get())] {
    if (popover) popover->close();
  });
  stack->addWidget(button, 0, Qt::AlignRight);

  // The texts follow the appearance, like the background under them.
  sui::followAppearance(*content, [titleLabel, bodyLabel, button] {
    const QColor text = sui::palette::foreground(sui::appearanceFor(sui::isDark(sui::applicationAppearanceName())));
    titleLabel->setTextColor(text);
    bodyLabel->setTextColor(text);
    T::textColor(text)(*button);
  });
  return content;
}

void Popover::setContentView(QWidget* content) {
  auto* layout = popover_->layout();
  while (auto* item = layout->takeAt(0)) {
    // The layout does not own its widgets, so the item and its widget are deleted separately. The
    // new content must therefore not be the one already shown.
    delete item->widget();
    delete item;
  }
  layout->addWidget(content);
  popover_->adjustSize();
}

void Popover::showBelow(QWidget& control) {
  // The content may have changed size since it was set.
  popover_->adjustSize();
  // The popover's top left corner meets the control's bottom left: for a control 30 high, it lies
  // 30 below the control's top edge.
  popover_->move(control.mapToGlobal(QPoint(0, control.height())));
  popover_->show();
}

void Popover::dismiss() { popover_->close(); }

void DefaultAnimator::animatePresentation(shell::ViewController& presented, shell::ViewController& presenting) {
  OverlayAnimator::animatePresentation(presented, presenting);
  QWidget* overlay = presented.view();
  overlay->setAutoFillBackground(true);
  // Opaque in the application's window colour, whatever the covered view paints, and again after
  // each appearance switch; one follower per overlay, however often it is presented.
  static constexpr const char* kFollowerName = "corvanePresentationBackground";
  const auto paint = [overlay] {
    // Starts from the overlay's own palette, so only the window colour changes.
    QPalette colors = overlay->palette();
    colors.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
    overlay->setPalette(colors);
  };
  // A follower from an earlier presentation is recognised by its name among the direct children; a
  // second one would repaint the overlay twice per switch.
  if (overlay->findChild<QObject*>(QLatin1String(kFollowerName), Qt::FindDirectChildrenOnly) != nullptr) {
    paint();
    return;
  }
  sui::followAppearance(*overlay, paint)->setObjectName(QLatin1String(kFollowerName));
}

}  // namespace app::ui
