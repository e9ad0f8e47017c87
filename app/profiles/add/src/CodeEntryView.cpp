// The code-entry screen and the navigation bar.
#include <algorithm>

#include <QLayout>
#include <QMouseEvent>

#include "app/profiles/add/AddProfileScreens.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Containers.h"
#include "shared/ui/Fonts.h"

namespace app::profiles::add {

namespace {
namespace sui = shared::ui;
namespace T = sui::TextButtonStyle;
using ui::LocalizedString;

// Null whenever the flow is not on the code import screen, so callers check the result or must
// already know the mode.
const CodeModeState* codeMode(const AddProfileState& state) { return importMode<"code", CodeModeState>(state); }
}  // namespace

CodeEntryView::CodeEntryView(AddProfileStore store, QWidget* parent)
    : kit::ScreenView(parent),
      rendCodeInputView_(new ui::RendCodeInputView(this)),
      callToActionLabel_(kit::label(18, kit::text(LocalizedString::codeInputCallToAction()), false, true)),
      stackView_(new sui::StackView(this)),
      infoLabel_(kit::label(15, kit::text(LocalizedString::importModeInfoText()), true, true)),
      errorLabel_(kit::label(15, QString(), true, true)),
      scanQRCodeLinkTextButton_(nullptr),
      activityIndicator_(new sui::ActivityIndicator(this)),
      pasteMenu_(new ui::PasteMenu(this)),
      store_(std::move(store)),
      header_(new QWidget(this)) {
  callToActionLabel_->setParent(header_);
  sui::composedStyle(sui::verticalStackViewStyle(), sui::stackViewSpacing(8))(*stackView_);
  sui::LabelStyle::textColor(QColor(Qt::red))(*errorLabel_);
  scanQRCodeLinkTextButton_ = kit::link(kit::text(LocalizedString::codeInputSubTextSwitchToScanQRCode()), [this] {
    // The action carries a newly built camera state, so neither the code typed so far nor its
    // error message travels with it.
    store_.send(AddProfileAction::goToScreen(Screen::import(Mode::camera(CameraModeState{}))));
  });
  // The stack starts empty; the pieces it arranges are kept by the view until then.
  for (QWidget* piece : std::initializer_list<QWidget*>{infoLabel_, errorLabel_, scanQRCodeLinkTextButton_}) {
    piece->setParent(this);
    piece->hide();
  }
  // Giving the pieces to this view stacked them above the indicator, which was created earlier;
  // raising puts it back on top.
  activityIndicator_->raise();

  // The menu opens once per request: the last flag seen lives with the subscription.
  QPointer<CodeEntryView> weak(this);
  store_.subscribe([weak, shown = false](const AddProfileState& state) mutable {
        if (!weak) return;
        const CodeModeState* current = codeMode(state);
        // States of the other screens end here, leaving the widgets and `shown` as they were.
        if (current == nullptr) return;
        // A copy: the sends below change the state this one came from.
        const CodeModeState mode = *current;
        weak->render(state);
        if (mode.shouldShake) {
          shell::Current().ui.shake(weak->rendCodeInputView_);
          weak->store_.send(AddProfileAction::make<"shakeInitiated">());
        }
        // The send above runs code outside this view that could destroy it, so the pointer is
        // tested again before it is used.
        if (!weak) return;
        if (mode.shouldShowPasteMenu != shown) {
          // Stored before the menu opens and the send goes out, so a state arriving meanwhile with
          // the flag still true sees no difference and opens no second menu. A later state with
          // the flag false sets it back, and the next true opens the menu again.
          shown = mode.shouldShowPasteMenu;
          if (shown) {
            shell::Current().ui.showMenu(*weak->pasteMenu_, weak->rendCodeInputView_);
            weak->store_.send(AddProfileAction::make<"unsetShouldShowPasteMenu">());
          }
        }
      })
      ->store(subscriptions_);
  // Sends the same action as Ctrl+V on this screen, so both ways of pasting share one path through
  // the store.
  pasteMenu_->onPasteClicked = [weak] {
    if (weak) weak->store_.send(AddProfileAction::make<"paste">());
  };
  // Sent once the subscription and the menu callback are in place, so any state it leads to finds
  // the view ready.
  store_.send(AddProfileAction::make<"viewDidLoad">());
}

// Requires a state in code mode, as the pointer is dereferenced unchecked; the subscription tests
// for that first. Layout comes last because it reads size hints that the new code and texts can
// change.
void CodeEntryView::render(const AddProfileState& state) {
  const CodeModeState& mode = *codeMode(state);
  updateStack(state.cameraStatus, mode);
  rendCodeInputView_->set(QString::fromStdString(mode.rendCode.rawValue));
  setLoading(mode.isLoading);
  layOut();
}

// Rebuilds the list on each render, in reading order: error, info, link. With a message and no
// camera available the stack holds error and info; with no message and access denied it holds info
// and the link, since only `notAvailable` drops the link.
void CodeEntryView::updateStack(CameraStatus status, const CodeModeState& mode) {
  // The arranged views are the view's own: they leave the stack without being deleted.
  std::vector<QWidget*> views;
  if (mode.errorMessage) {
    errorLabel_->setText(QString::fromStdString(*mode.errorMessage));
    views.push_back(errorLabel_);
  }
  views.push_back(infoLabel_);
  if (status != CameraStatus::notAvailable) views.push_back(scanQRCodeLinkTextButton_);
  kit::rearrange(*stackView_, *this, views);
}

// The spinner and the other three views trade places; hiding the stack also takes the link to the
// camera screen out of reach while loading.
void CodeEntryView::setLoading(bool loading) {
  rendCodeInputView_->setVisible(!loading);
  callToActionLabel_->setVisible(!loading);
  stackView_->setVisible(!loading);
  if (loading) {
    activityIndicator_->startAnimation();
  } else {
    activityIndicator_->stopAnimation();
  }
}

// Accepting the release of whichever button keeps it from going on to the parent widget. A right
// click does not open the menu here: it asks the store to raise the flag, and the subscription
// opens the menu when it sees the change.
void CodeEntryView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::RightButton) store_.send(AddProfileAction::make<"setShouldShowPasteMenu">());
}

// The code input sits at the centre and everything else is placed from its top and bottom edges,
// so a change in its height moves the header's end and the stack too.
void CodeEntryView::layOut() {
  // Leaves at least 8 pixels on either side; the lower bound of 0 keeps the width from going
  // negative in a very narrow view.
  const QSize code = rendCodeInputView_->sizeHint().boundedTo(QSize(std::max(0, width() - 16), height()));
  const QPoint centre = rect().center();
  const int codeTop = centre.y() - code.height() / 2;
  rendCodeInputView_->setGeometry(centre.x() - code.width() / 2, codeTop, code.width(), code.height());
  header_->setGeometry(0, 0, width(), std::max(0, codeTop));
  const int labelHeight = callToActionLabel_->sizeHint().height();
  // The title sits 72 down, moving up when needed to stay 16 above the code, but not past the top
  // edge. For a 24 high label, a codeTop of 169 gives min(72, 129) = 72, a codeTop of 69 gives 29,
  // and a codeTop of 29 gives -11, raised to 0.
  const int labelTop = std::max(0, std::min(72, codeTop - labelHeight - 16));
  callToActionLabel_->setGeometry(0, labelTop, width(), labelHeight);

  kit::placeStackBelow(*stackView_, *this, codeTop + code.height() + 16);
  kit::placeCentred(*activityIndicator_, centre);
}

// The navigation bar.

NavigationControlView::NavigationControlView(AddProfileStore store, QWidget* parent)
    : QWidget(parent), leftButton_(new sui::TextButton(this)), rightButton_(new sui::TextButton(this)),
      store_(std::move(store)) {
  for (sui::TextButton* button : {leftButton_, rightButton_}) {
    sui::composedStyle(T::font(sui::font(QStringLiteral("Overpass"), 15)), T::padded(),
                       T::selectionColor(kit::perAppearance(kit::grey(238), kit::grey(68))))(*button);
  }
  // The buttons report only which side was tapped; where that leads is not decided in this view.
  connect(leftButton_, &QAbstractButton::clicked, this,
          [this] { store_.send(AddProfileAction::make<"didTapLeftNavigationButton">()); });
  connect(rightButton_, &QAbstractButton::clicked, this,
          [this] { store_.send(AddProfileAction::make<"didTapRightNavigationButton">()); });
  QPointer<NavigationControlView> weak(this);
  store_.observe(&AddProfileState::navigation, [weak](const Navigation& navigation) {
        if (weak) weak->render(navigation);
      })
      ->store(subscriptions_);
}

void NavigationControlView::render(const Navigation& navigation) {
  ++renders_;
  std::optional<LocalizedString> left;
  // The back case carries the screen it returns to, and that screen picks the title. Any target
  // other than these two leaves the left side unset.
  if (const auto* back = std::get_if<AC<"back", Screen>>(&navigation.left)) {
    if (std::holds_alternative<AC<"addProfile">>(back->value)) left = LocalizedString::addCredentialFlowBackButtonToAddCredential();
    if (std::holds_alternative<AC<"importChoice">>(back->value)) left = LocalizedString::addCredentialFlowBackButtonToImportChoice();
  }
  std::optional<LocalizedString> right;
  if (navigation.right == RightNavigation::cancel) right = LocalizedString::addCredentialFlowCancelButton();
  if (navigation.right == RightNavigation::close) right = LocalizedString::addCredentialFlowCloseButton();
  // A side without a title is not hidden: it gets empty text and is disabled, so it cannot be
  // clicked.
  sui::composedStyle(T::text(left ? kit::text(*left) : QString()), T::enabled(left.has_value()))(*leftButton_);
  sui::composedStyle(T::text(right ? kit::text(*right) : QString()), T::enabled(right.has_value()))(*rightButton_);
  // New titles change the buttons' widths, and the right button's position depends on its width.
  layOut();
}

// The width covers just the two side margins; the controller takes only the height from here and
// stretches the bar across the window.
QSize NavigationControlView::sizeHint() const {
  return {2 * 56, std::max(leftButton_->sizeHint().height(), rightButton_->sizeHint().height())};
}

// Keeps a press on the bar's empty area from going on to the widget behind it.
void NavigationControlView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void NavigationControlView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void NavigationControlView::layOut() {
  const QSize left = leftButton_->sizeHint();
  const QSize right = rightButton_->sizeHint();
  leftButton_->setGeometry(56, 0, left.width(), height());
  // Anchored by its right edge: in a bar 900 wide, a button 80 wide starts at 900 - 56 - 80 = 764.
  rightButton_->setGeometry(width() - 56 - right.width(), 0, right.width(), height());
}

}  // namespace app::profiles::add
