/*
 * Shows the retirement notice and hosts it on a coloured background. The view places its text and
 * two buttons by hand in layOut(), once when built and again at each resize. Taps and the Return
 * key become actions for the store, and what comes back from the state is the flag that hides the
 * info button. The controller creates both of its views early and owns them until loadView() gives
 * them to the loaded view.
 */
#include "app/services/VersionRetirementView.h"


#include "PinnedViews.h"

#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Keyboard.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace app::services {

namespace {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
using app::ui::LocalizedString;

QString qs(const LocalizedString& text) { return QString::fromStdString(text.text()); }

constexpr int kSideInset = 16;
constexpr int kButtonGap = 5;  // each button's distance from the centre line
constexpr int kBottomInset = 10;
constexpr int kWidth = 900;
constexpr int kHeight = 550;

void paintBackground(QWidget& background, sui::Appearance appearance) {
  sui::layerBackgroundColor(sui::palette::windowBackground(appearance))(background);
}

}  // namespace

VersionRetirementView::VersionRetirementView(VersionRetirementStore store, QWidget* parent)
    : QWidget(parent),
      descriptionLabel_(new sui::Label(this)),
      updateButton_(new app::ui::IconTitleButton(sui::arrowClockwiseImage(), qs(LocalizedString::iconTitleButtonUpdate()), this)),
      infoButton_(new app::ui::IconTitleButton(sui::infoImage(), qs(LocalizedString::iconTitleButtonRetirementInfo()), this)),
      store_(std::move(store)) {
  sui::baseViewStyle()(*this);
  sui::composedStyle(L::plain(), L::wrapping(), L::alignment(Qt::AlignHCenter | Qt::AlignVCenter),
                     L::font(sui::font(QStringLiteral("Overpass"), 18)),
                     L::text(qs(LocalizedString::versionRetirementCallToAction())))(*descriptionLabel_);
  connect(updateButton_, &QAbstractButton::clicked, this, [this] { didTapUpdateButton(); });
  connect(infoButton_, &QAbstractButton::clicked, this, [this] { didTapInfoButton(); });
  QPointer<VersionRetirementView> weak(this);
  // Return updates, the notice's one way on; there is nothing for Escape to cancel.
  sui::installDialogKeys(*this, [weak]() -> QAbstractButton* { return weak ? weak->updateButton_ : nullptr; }, {});
  // The current state is applied while subscribing, so a notice whose flag is already set starts
  // without the info button.
  store_.subscribe([weak](const VersionRetirementState& state) {
        if (!weak.isNull()) weak->infoButton_->setHidden(state.shouldHideInfoButton);
      })
      ->store(subscriptions_);
  // Gives the children their places before any resize event has come.
  layOut();
}

VersionRetirementView::~VersionRetirementView() = default;

void VersionRetirementView::didTapUpdateButton() { store_.send(VersionRetirementAction::checkForUpdate()); }
void VersionRetirementView::didTapInfoButton() { store_.send(VersionRetirementAction::showInfo()); }

void VersionRetirementView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

// Works from size hints, so it can run at any time. A hidden info button still has its place
// worked out, and the update button does not move to the centre.
void VersionRetirementView::layOut() {
  const int centre = width() / 2;
  const QSize update = updateButton_->sizeHint();
  const QSize info = infoButton_->sizeHint();
  // The buttons keep 5 on either side of the centre line: at a width of 900 update ends at 445 and
  // info starts at 455.
  updateButton_->setGeometry(centre - kButtonGap - update.width(), height() - kBottomInset - update.height(), update.width(),
                             update.height());
  infoButton_->setGeometry(centre + kButtonGap, height() - kBottomInset - info.height(), info.width(), info.height());
  // The text is centred vertically in the view and never reaches below the buttons' top.
  const int labelWidth = std::max(0, width() - 2 * kSideInset);
  // The taller button sets the limit for the text.
  const int buttonsTop = height() - kBottomInset - std::max(update.height(), info.height());
  // Text too tall for the space above the buttons is cut to that space; in a very low view the
  // height stops at 0 and does not go negative.
  const int textHeight = std::min(descriptionLabel_->heightForWidth(labelWidth), std::max(0, buttonsTop));
  int top = (height() - textHeight) / 2;
  // Moves centred text up when it would run into the buttons. With buttons 30 high in a view of
  // 550, their top is 510; text 480 high would start at 35 and end at 515, so it starts at 30.
  top = std::max(0, std::min(top, buttonsTop - textHeight));
  descriptionLabel_->setGeometry(kSideInset, top, labelWidth, textHeight);
}

VersionRetirementViewController::VersionRetirementViewController(VersionRetirementStore store)
    : backgroundView_(new QWidget), store_(store), versionRetirementView_(new VersionRetirementView(std::move(store))) {}

VersionRetirementViewController::~VersionRetirementViewController() {
  // After loadView() both views are children of the loaded view, which deletes them.
  if (!isViewLoaded()) {
    delete backgroundView_;
    delete versionRetirementView_;
  }
  const auto& setup = shell::Current().setup;
  // Logging is skipped when the environment has no log function. The call returns an effect, and
  // run() carries it out.
  if (setup.log) {
    setup.log(shell::LogType::standard, shell::LogCategory::ui, "deinit", __FILE__, "VersionRetirementViewController", __LINE__)
        .run([](architecture::Never) {});
  }
}

QWidget* VersionRetirementViewController::loadView() {
  auto* view = new QWidget;
  view->setGeometry(0, 0, kWidth, kHeight);
  // Given its parent before the notice, so it lies underneath.
  backgroundView_->setParent(view);
  paintBackground(*backgroundView_, sui::appearanceFor(sui::isDarkAppearance(*view)));
  QPointer<QWidget> background(backgroundView_);
  sui::observeAppearanceUpdated(*view, [background](const sui::Notification& note) {
    const auto appearance = sui::appearanceFrom(note);
    if (appearance && !background.isNull()) paintBackground(*background, *appearance);
  });
  versionRetirementView_->setParent(view);
  versionRetirementView_->setFixedWidth(kWidth);
  // Keys given to the window's content reach the notice, whose Return updates.
  view->setFocusProxy(versionRetirementView_);
  // Pinned to the view's edges as it resizes; the notice keeps its width.
  detail::PinnedViews::pin(*view, {backgroundView_});
  // A second pin, because the width rule differs. In a holder 1000 wide the background covers it
  // all, while the notice stays 900 wide at the left edge and follows only the height.
  detail::PinnedViews::pin(*view, {versionRetirementView_}, kWidth);
  return view;
}

}  // namespace app::services
