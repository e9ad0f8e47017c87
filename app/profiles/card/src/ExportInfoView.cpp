/*
 * Shows the export screen of the card: a spinner while the export loads, then the token as a QR
 * code and as grouped text, with a close button below. Each delivered export state empties the
 * column and fills it again, followed by a layout done by hand. Closing sends the cancel action to
 * the store, and what is shown next depends on the state that comes back.
 */
#include "app/profiles/card/ExportInfoView.h"

#include <QLayout>
#include <QPointer>

#include "CardStateReading.h"
#include "app/ui/Buttons.h"
#include "app/ui/CodeViews.h"
#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::card {

namespace {
namespace L = shared::ui::LabelStyle;
using namespace shared::ui::Spacing;

constexpr int kQRSide = 144;

// The label is made without a parent; the caller puts it into the stack view.
shared::ui::Label* instructionLabel(const std::string& text) {
  auto* label = new shared::ui::Label;
  shared::ui::composedStyle(L::plain(), L::font(shared::ui::font(QStringLiteral("Overpass"), 13)), L::wrapping(),
                            L::alignment(Qt::AlignHCenter | Qt::AlignTop), L::text(QString::fromStdString(text)))(*label);
  return label;
}
}  // namespace

ExportInfoView::ExportInfoView(architecture::Store<CardState, CardAction> store, QWidget* parent)
    : QWidget(parent),
      stackView_(new shared::ui::StackView),
      activityIndicator_(new shared::ui::ActivityIndicator),
      store_(std::move(store)) {
  // The views must exist before the subscription, because render uses them.
  setUpViews();
  QPointer<ExportInfoView> weak(this);
  store_.subscribe([weak](const CardState& state) {
        if (!weak.isNull()) weak->render(state);
      })
      ->store(subscriptions_);
}

void ExportInfoView::setUpViews() {
  shared::ui::baseViewStyle()(*this);
  // Made before the content area, and needed by layOut, which measures the content's height from
  // the button's top.
  closeButton_ = makeCloseButton(*this);
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { store_.send(cancelExportAction()); });

  contentArea_ = new QWidget(this);
  shared::ui::baseViewStyle()(*contentArea_);
  // Spinner and column both live in the content area, so layOut gives their positions relative to
  // it and not to the whole screen.
  activityIndicator_->setParent(contentArea_);
  shared::ui::baseViewStyle()(*activityIndicator_);
  stackView_->setParent(contentArea_);
  shared::ui::verticalStackViewStyle()(*stackView_);
  stackView_->setSpacing(spacing24);
  layOut();
}

// A state for another screen returns early and leaves the last content in place.
void ExportInfoView::render(const CardState& state) {
  const auto* exportState = exportScreen(state);
  if (exportState == nullptr) return;
  // Emptied on each pass, or repeated states would pile up further copies of the labels and the
  // code. A token wins over loading, and with neither the column stays empty and the spinner
  // stopped.
  app::ui::removeAllArrangedSubviews(*stackView_);
  if (const auto* token = exportToken(*exportState)) {
    activityIndicator_->stopAnimation();
    showToken(*token);
  } else if (isExportLoading(*exportState)) {
    activityIndicator_->startAnimation();
  } else {
    activityIndicator_->stopAnimation();
  }
  layOut();
}

void ExportInfoView::showToken(const std::string& token) {
  using app::ui::LocalizedString;
  stackView_->addArrangedSubview(instructionLabel(LocalizedString::credentialCardExportCallToAction().text()));
  auto* qr = new app::ui::QRCodeView;
  // The QR code carries the token as it is. The dashes below are just for reading: a token
  // "abcdef" is shown as "abc-def".
  qr->set(QString::fromStdString(token));
  qr->setFixedSize(kQRSide, kQRSide);
  stackView_->addArrangedSubview(qr);
  const QString grouped = app::ui::chunked(QString::fromStdString(token), 3).join(QLatin1Char('-'));
  stackView_->addArrangedSubview(
      instructionLabel(LocalizedString::credentialCardCodeUsageCallToAction(grouped.toStdString()).text()));
}

void ExportInfoView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void ExportInfoView::layOut() {
  // The button is placed first, as its top bounds the area. With a width of 300 and a button top
  // of 260, the area is 284 by 244 at (8, 8) and ends 8 above the button. The lower bound of 0
  // keeps a tiny widget from giving negative sizes.
  const int closeTop = placeCloseButton(*closeButton_, spacing8);
  const QRect area(spacing8, spacing8, std::max(0, width() - 2 * spacing8), std::max(0, closeTop - 2 * spacing8));
  contentArea_->setGeometry(area);
  const QSize spinner = activityIndicator_->sizeHint();
  activityIndicator_->setGeometry((area.width() - spinner.width()) / 2, (area.height() - spinner.height()) / 2,
                                  spinner.width(), spinner.height());
  // Centred in the column, the texts still wrap at the column's width, not at a guess of theirs.
  for (QWidget* view : stackView_->arrangedSubviews()) {
    // The width is fixed before the column's height is asked for, since the height of wrapped text
    // depends on it. The QR code is no Label and keeps its own size.
    if (auto* label = dynamic_cast<shared::ui::Label*>(view)) label->setFixedWidth(area.width());
  }
  // The column keeps its natural height, centred vertically, never taller than the area.
  int stackHeight = 0;
  if (!stackView_->arrangedSubviews().empty()) {
    stackHeight = stackView_->hasHeightForWidth() ? stackView_->heightForWidth(area.width()) : stackView_->sizeHint().height();
  }
  stackHeight = std::min(stackHeight, area.height());
  stackView_->setGeometry(0, (area.height() - stackHeight) / 2, area.width(), stackHeight);
  // The arrangement was rebuilt while the stack may be hidden: place its views now.
  stackView_->layout()->activate();
}

}  // namespace app::profiles::card
