/*
 * Builds the view shown while there is no profile: a wrapped title, an add button and a slot for a
 * promotion. No layout manager is involved; each resize runs layOut(), which places the title
 * first and then derives the button's position from the title's height. Clicks leave through the
 * onDidTapAddProfile callback. The background is repainted both from the appearance notification
 * and from Qt's own change events.
 */
#include "app/ui/EmptyProfileView.h"

#include <QEvent>

#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"

namespace app::ui {

namespace L = shared::ui::LabelStyle;
namespace IT = ImageTextButtonStyle;
using namespace shared::ui::Spacing;

EmptyProfileView::EmptyProfileView(QWidget* parent)
    : QWidget(parent),
      container_(new QWidget(this)),
      title_(new shared::ui::Label(container_)),
      button_(new ImageTextButton(this)),
      promotion_(new QWidget(this)) {
  paintBackground();
  shared::ui::composedStyle(
      L::centered(), L::wrapping(), L::font(shared::ui::titleFont()),
      L::text(QString::fromStdString(LocalizedString::emptyCredentialViewWindowsTitle().text())))(*title_);
  shared::ui::composedStyle(IT::font(shared::ui::buttonFont()), IT::imageTint(Qt::white), IT::textColor(Qt::white),
                            IT::color(shared::ui::palette::primaryBlue),
                            IT::selectionColor(shared::ui::palette::primaryBlueSelected), IT::layout(),
                            IT::text(QString::fromStdString(LocalizedString::emptyCredentialViewCallToAction().text())),
                            IT::image(shared::ui::plusImage()))(*button_);
  // The callback is read at click time, so it can be set or replaced after construction; while it
  // is empty a click does nothing.
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (onDidTapAddProfile) onDidTapAddProfile();
  });
  // Takes no room until someone gives it a size: a plain widget's size hint is (-1, -1), which
  // layOut() raises to this minimum of 0 by 0.
  promotion_->setFixedSize(0, 0);
  shared::ui::observeAppearanceUpdated(*this, [this](const shared::ui::Notification& notification) {
    // The new appearance comes from the notification itself; one that carries none leaves the
    // background as it is.
    if (const auto appearance = shared::ui::appearanceFrom(notification)) {
      shared::ui::layerBackgroundColor(shared::ui::palette::windowBackground(*appearance))(*this);
    }
  });
}

void EmptyProfileView::paintBackground() {
  shared::ui::layerBackgroundColor(
      shared::ui::palette::windowBackground(shared::ui::appearanceFor(shared::ui::isDarkAppearance(*this))))(*this);
}

// The title takes half the width and wraps; the button sits right below the title's block and
// the promotion 56 points above the bottom edge.
void EmptyProfileView::layOut() {
  const int titleWidth = width() / 2;
  // The height depends on the wrapping width, so the width must be settled first. In a view 800
  // wide the title gets 400 and starts at (800 - 400) / 2 = 200.
  const int titleHeight = title_->heightForWidth(titleWidth);
  container_->setGeometry(0, 0, width(), spacing72 + titleHeight + spacing48);
  title_->setGeometry((width() - titleWidth) / 2, spacing72, titleWidth, titleHeight);
  const QSize button = button_->sizeHint();
  button_->setGeometry((width() - button.width()) / 2, container_->height(), button.width(), button.height());
  // Cut to the view's own size, so a promotion larger than the view does not spread past its
  // width.
  const QSize promotion = promotion_->sizeHint().expandedTo(promotion_->minimumSize()).boundedTo(QSize(width(), height()));
  promotion_->setGeometry((width() - promotion.width()) / 2, height() - spacing56 - promotion.height(), promotion.width(),
                          promotion.height());
}

void EmptyProfileView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

bool EmptyProfileView::event(QEvent* event) {
  // The base class handles the event first and its answer is returned unchanged; the repaint is
  // only a side effect.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    paintBackground();
  }
  return handled;
}

}  // namespace app::ui
