/*
 * Builds the card widget: a surface with three stacked screens, of which the state picks the one
 * to show, and a login button below. The constructor assembles the widgets, then subscribes to the
 * card's store; deliveries from it drive the visible screen, the keyboard focus, the button, and
 * the windows, alert and popover that open over the card. Taps and confirmations travel back to
 * that store as actions. The geometry depends on whether the login button is hidden, so a change
 * to the button is followed by a new layout.
 */
#include "app/profiles/card/CardView.h"

#include <QEvent>
#include <QPointer>

#include "CardStateReading.h"
#include "app/profiles/card/ExportInfoView.h"
#include "app/profiles/card/HalvexView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/services/ServiceWindows.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Alert.h"
#include "app/ui/LocalizedString.h"
#include "app/ui/Popover.h"
#include "architecture/Tuple.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/Style.h"

namespace app::profiles::card {

namespace {
namespace TB = shared::ui::TextButtonStyle;
using app::ui::LocalizedString;
using shared::ui::Appearance;
using shared::ui::Spacing::spacing32;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QColor surfaceBackground(Appearance appearance) { return shared::ui::palette::cardBackground(appearance); }
QColor surfaceBorder(Appearance appearance) {
  return appearance == Appearance::dark ? QColor(51, 51, 51) : QColor(239, 239, 239);
}
// The gold of the login button, the same at rest and under the pointer.
QColor loginGold(Appearance appearance) { return shared::ui::palette::accentYellow(appearance); }

Appearance appearanceOf(const QWidget& widget) { return shared::ui::appearanceFor(shared::ui::isDarkAppearance(widget)); }

// A store over an optional part of the card that a window keeps: its subscribers hear only
// present values, and reading it gives the latest present value, also once the part is cleared or
// the card has left the list (the window may still ask while it closes). Reading never goes to
// the card's store, whose state may be gone by then.
template <class Local, class LocalAction, class Read, class Embed>
architecture::Store<Local, LocalAction> windowStore(const architecture::Store<CardState, CardAction>& card, Read read,
                                                   Embed embed) {
  // The returned store's read function keeps this alive, and the subscription inside keeps it
  // filled. The callback holds it by a weak pointer, since a strong one would let the struct keep
  // itself alive through its own subscription.
  struct Latest {
    std::optional<Local> value;
    std::shared_ptr<architecture::Cancellable> subscription;
  };
  auto latest = std::make_shared<Latest>();
  latest->subscription = card.subscribe([read, weak = std::weak_ptr<Latest>(latest)](const CardState& state) {
    if (auto value = read(state)) {
      if (auto held = weak.lock()) held->value = std::move(*value);
    }
  });
  // Reading dereferences the optional unchecked, so a present value must have arrived before the
  // window first reads. Both callers return early unless the part they observe is present.
  return architecture::Store<Local, LocalAction>(
      [latest] { return *latest->value; },
      [card, read](std::function<void(const Local&)> subscriber) {
        return card.subscribe([read, subscriber = std::move(subscriber)](const CardState& state) {
          if (auto value = read(state)) subscriber(*value);
        });
      },
      [card, embed](const LocalAction& action) { card.send(embed(action)); });
}
}  // namespace

CardView::CardView(architecture::Store<CardState, CardAction> store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      profileInfoView_(nullptr),
      halvexView_(nullptr),
      exportInfoView_(nullptr),
      loginButton_(new shared::ui::TextButton),
      loginButtonPopover_(std::make_unique<app::ui::Popover>(qs(LocalizedString::popoverLoginButtonTitle().text()), std::nullopt)),
      cardContainer_(new QWidget) {
  // The screens are made from store_, because the constructor's parameter has already been moved
  // from.
  profileInfoView_ = new ProfileInfoView(store_);
  halvexView_ = new HalvexView(store_);
  exportInfoView_ = new ExportInfoView(store_);
  setUpViews();

  // The callbacks test this pointer, so a delivery after the view is gone does nothing. setUpViews
  // has to run before the subscriptions, whose handlers use the button and the screens.
  QPointer<CardView> weak(this);
  store_.observe([](const CardState& s) { return errorReportMode(s); },
                 [weak](const auto& mode) {
                   if (!weak.isNull()) weak->presentErrorReport(mode.has_value());
                 })
      ->store(subscriptions_);
  store_.observe([](const CardState& s) { return s.versionRetirement; },
                 [weak](const auto& retirement) {
                   if (!weak.isNull()) weak->presentVersionRetirement(retirement.has_value());
                 })
      ->store(subscriptions_);
  store_.observe([](const CardState& s) { return s.shouldShowDeleteAlert; },
                 [weak](bool shouldShow) {
                   if (!weak.isNull()) weak->showDeleteAlertIfNeeded(shouldShow);
                 })
      ->store(subscriptions_);
  store_.observe([](const CardState& s) { return s.profile; },
                 [weak](const platform::nexal::Profile& profile) {
                   if (!weak.isNull()) weak->updateLoginButton(profile);
                 })
      ->store(subscriptions_);
  // The flag travels together with the profile because the popover's body needs the profile's
  // name.
  store_.observe([](const CardState& s) { return architecture::Tuple2<bool, platform::nexal::Profile>{s.shouldShowLoginButtonPopover, s.profile}; },
                 [weak](const auto& pair) {
                   if (!weak.isNull()) weak->showLoginButtonPopoverIfNeeded(pair.one, pair.two);
                 })
      ->store(subscriptions_);
  store_.subscribe([weak](const CardState& state) {
        if (!weak.isNull()) weak->render(state);
      })
      ->store(subscriptions_);
}

CardView::~CardView() = default;

void CardView::setUpViews() {
  // The surface: the corner style clips, the shadow style that follows lets the shadow out again.
  cardContainer_->setParent(this);
  shared::ui::composedStyle(shared::ui::baseViewStyle(), shared::ui::layerBorderWidth(0.15),
                            shared::ui::layerCornerRadius(4))(*cardContainer_);
  // Adds the colours and the shadow, so it follows the corner style above. event() calls it again
  // later for the parts that depend on the appearance.
  applyAppearance();

  shared::ui::baseViewStyle()(*this);
  setMaximumWidth(maximumWidth);

  loginButton_->setParent(this);
  shared::ui::composedStyle(TB::baseStyle(), TB::font(shared::ui::font(QStringLiteral("Overpass"), 15)),
                            TB::color(loginGold), TB::selectionColor(loginGold), TB::widePadded(), TB::cornerRadius(4),
                            TB::textColor(Qt::black))(*loginButton_);
  shared::ui::appearanceShadow(shared::ui::isDarkAppearance(*this))(*loginButton_);
  // Connected once. What a click does is swapped through onLoginButtonTapped_ whenever
  // updateLoginButton finds a usable address.
  connect(loginButton_, &QAbstractButton::clicked, this, [this] { didTapLoginButton(); });
  // Stays hidden until updateLoginButton shows it. The updateTopConstraint call at the end of this
  // method reads that hidden flag, so the order matters.
  loginButton_->hide();

  for (QWidget* screen : {static_cast<QWidget*>(profileInfoView_), static_cast<QWidget*>(halvexView_),
                          static_cast<QWidget*>(exportInfoView_)}) {
    screen->setParent(this);
  }
  // Until the first render chooses a screen, the profile screen is the one left unhidden.
  halvexView_->hide();
  exportInfoView_->hide();
  updateTopConstraint();
}

void CardView::applyAppearance() {
  const Appearance appearance = appearanceOf(*this);
  shared::ui::composedStyle(shared::ui::layerBackgroundColor(surfaceBackground(appearance)),
                            shared::ui::layerBorderColor(surfaceBorder(appearance)),
                            shared::ui::appearanceShadow(appearance == Appearance::dark))(*cardContainer_);
}

// The base class handles the event first, then the colours are worked out afresh. A change of
// whichever dynamic property triggers this too; applyAppearance styles the container and not this
// widget, so properties set there do not send the event back here.
bool CardView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    applyAppearance();
  }
  return handled;
}

// Chooses the gap above the surface. With a button 40 high, h is 40 + 32 = 72. Hidden, the gap is
// 72, equal to the room kept below the surface, which therefore sits centred; shown, the gap is 36
// and the surface moves up. It asks isHidden rather than isVisible, because the latter is also
// false while a parent is not yet shown.
void CardView::updateTopConstraint() {
  const int h = loginButton_->sizeHint().height() + spacing32;
  topConstraint_ = loginButton_->isHidden() ? h : h / 2;
}

// Assumes a square surface, and uses the gap last stored by updateTopConstraint. With a button 40
// high the result is the surface's width plus 72 + 72 = 144 when the button is hidden, or plus 36
// + 72 = 108 when it is shown. The button's room is counted in both cases.
int CardView::heightForWidth(int width) const {
  const int surface = std::min(width, maximumWidth);
  return topConstraint_ + surface + spacing32 + loginButton_->sizeHint().height();
}

QSize CardView::sizeHint() const { return {maximumWidth, heightForWidth(maximumWidth)}; }

void CardView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

// Refreshes the gap, then places the surface, the screens on the same rectangle, and the button.
// For a card 300 wide and 444 high with a hidden button 40 high, the button's top is 404, so the
// surface gets 404 - 32 - 72 = 300 and starts at 72.
void CardView::layOut() {
  updateTopConstraint();
  const QSize button = loginButton_->sizeHint();
  const int buttonTop = height() - button.height();
  // The surface runs from the top constraint to 32 above the button, and is never shorter than wide.
  const int surfaceHeight = std::max(width(), buttonTop - spacing32 - topConstraint_);
  const QRect surface(0, topConstraint_, width(), surfaceHeight);
  cardContainer_->setGeometry(surface);
  for (QWidget* screen : {static_cast<QWidget*>(profileInfoView_), static_cast<QWidget*>(halvexView_),
                          static_cast<QWidget*>(exportInfoView_)}) {
    screen->setGeometry(surface);
  }
  // The button is centred and no wider than the card. Its top is measured from the surface, so it
  // moves down when the minimum height makes the surface longer. QRect::bottom() is the last row
  // inside the rectangle (371 in the example above), hence the + 1 that leads to 404.
  const int buttonWidth = std::min(button.width(), width());
  loginButton_->setGeometry((width() - buttonWidth) / 2, surface.bottom() + 1 + spacing32, buttonWidth, button.height());
}

// Limits the login button to web addresses: other schemes are refused, and so is an address
// without a host. QUrl lowers the case of the scheme, so comparing with lower case is enough.
bool CardView::isValidLoginURL(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// Acts on presence alone: a false value returns without closing anything. Without a view
// controller to present on, no window is made.
void CardView::presentErrorReport(bool present) {
  if (!present) return;
  const auto top = app::shell::Current().ui.topViewController();
  if (!top) return;
  // Narrows the card's store to the report: the window sees the errorReport part, and its actions
  // are wrapped as the card's errorReport action.
  auto store = windowStore<app::services::ErrorReportState, app::services::ErrorReportAction>(
      store_, [](const CardState& s) { return s.errorReport; },
      [](const app::services::ErrorReportAction& action) { return CardAction::make<"errorReport">(action); });
  app::shell::Current().ui.present(*top, app::services::makeErrorReportViewController(std::move(store)));
}

void CardView::presentVersionRetirement(bool present) {
  if (!present) return;
  // The app is opened before the window is presented. Unlike the error report, this window does
  // not need a top view controller to go ahead.
  app::shell::Current().ui.openApp();
  auto store = windowStore<app::services::VersionRetirementState, app::services::VersionRetirementAction>(
      store_, [](const CardState& s) { return s.versionRetirement; },
      [](const app::services::VersionRetirementAction& action) { return CardAction::make<"versionRetirement">(action); });
  app::shell::Current().ui.presentBlocking(app::services::makeVersionRetirementViewController(std::move(store)));
}

// The flag is a one-time request. Once the alert is up, the unset action clears it, so that a
// later request can raise it again; the false value that follows returns at the first check.
void CardView::showDeleteAlertIfNeeded(bool shouldShow) {
  if (!shouldShow) return;
  showDeleteAlert();
  store_.send(unsetShouldShowDeleteAlertAction());
}

void CardView::showDeleteAlert() {
  app::shell::AlertInfo info;
  info.title = LocalizedString::deleteAlertTitle().text();
  info.message = LocalizedString::deleteAlertBody().text();
  // The confirm action captures a copy of the store instead of this, so it does not depend on the
  // card widget still being there.
  auto store = store_;
  // Deleting cannot be undone, so no key chooses it from where the alert opens: Return and Escape
  // cancel, and OK takes a click, or Tab to it and Space.
  info.actions.push_back({LocalizedString::alertOkay().text(), app::shell::AlertInfo::Action::Style::destructive,
                          [store] { store.send(onProfileDeletionConfirmationAction()); }});
  info.actions.push_back({LocalizedString::alertCancel().text(), app::shell::AlertInfo::Action::Style::cancel, nullptr});
  // Kept in a member beyond this call; the next alert replaces it. The result may be empty, hence
  // the check before showing.
  deleteAlert_ = app::shell::Current().ui.generateAlert(info);
  if (deleteAlert_) deleteAlert_->show();
}

void CardView::updateLoginButton(const platform::nexal::Profile& profile) {
  // A profile without an address gives an empty QUrl. Strict mode makes a malformed address
  // invalid instead of letting Qt repair it, so it ends in the branch that hides the button.
  const QUrl url = profile.loginURI ? QUrl(qs(*profile.loginURI), QUrl::StrictMode) : QUrl();
  if (profile.loginURI && isValidLoginURL(url)) {
    loginButton_->show();
    TB::text(qs(LocalizedString::credentialLoginUriCallToAction(profile.name).text()))(*loginButton_);
    QPointer<CardView> weak(this);
    // The address is captured by value, so the tap opens the one checked here. When the button is
    // hidden later, this handler stays stored.
    onLoginButtonTapped_ = [weak, url] {
      if (!weak.isNull()) weak->store_.send(openURLAction(url));
    };
  } else {
    loginButton_->hide();
  }
  // Showing or hiding the button changes the size hint, which the parent layout has to be told.
  // The direct layOut call is needed as well, because no resize event comes if the card's size
  // stays the same.
  updateGeometry();
  layOut();
}

void CardView::didTapLoginButton() {
  if (onLoginButtonTapped_) onLoginButtonTapped_();
}

void CardView::showLoginButtonPopoverIfNeeded(bool shouldShow, const platform::nexal::Profile& profile) {
  // A card that is not visible leaves the flag set, so the request is kept. Past this line the
  // flag is cleared first, and a hint that then cannot be shown is dropped.
  if (!shouldShow || !isVisible()) return;
  store_.send(unsetShouldShowLoginButtonPopoverAction());
  // No hint points at the button while it is out of use (an export keeps the card on its code
  // through a registration, whose hint this is).
  if (!loginButton_->isEnabled()) return;
  if (!app::shell::Current().ui.topViewController()) return;
  // The body is set before the content view is made, and the content is made anew for each
  // showing, since the profile's name may have changed.
  loginButtonPopover_->body = qs(LocalizedString::popoverLoginButtonBody(profile.name).text());
  loginButtonPopover_->setContentView(loginButtonPopover_->makeContentView());
  loginButtonPopover_->showBelow(*loginButton_);
}

void CardView::render(const CardState& state) {
  const ScreenKind screen = screenKind(state);
  const int screenIndex = static_cast<int>(screen);
  // Read before the visibility changes below, because Qt moves the focus away from a widget that
  // gets hidden.
  QWidget* focused = window()->focusWidget();
  // The keys go with the card's screens while they are on the card (or nowhere).
  const bool keysHere = focused == nullptr || focused == this || isAncestorOf(focused);
  // A negative index means that no screen has been rendered yet, so the first render does not
  // count as a change and leaves the focus alone.
  const bool changed = shownScreen_ >= 0 && screenIndex != shownScreen_;
  // Remembers the control that had the focus when the profile screen was left, so that coming back
  // can return to it.
  if (changed && focused != nullptr && profileInfoView_->isAncestorOf(focused)) opener_ = focused;
  profileInfoView_->setVisible(screen == ScreenKind::profileInfo);
  halvexView_->setVisible(screen == ScreenKind::halvex);
  exportInfoView_->setVisible(screen == ScreenKind::exportInfo);
  // Focus moves just on a real change of screen, and not when it sits elsewhere in the window.
  // This has to follow the setVisible calls: until the profile screen is shown again, opener_
  // would count as invisible and be passed over.
  if (changed && keysHere && isVisible()) {
    if (screen != ScreenKind::profileInfo) {
      // Onto the new screen, no control singled out: Tab goes on from there into it.
      (screen == ScreenKind::halvex ? static_cast<QWidget*>(halvexView_) : exportInfoView_)->setFocus(Qt::OtherFocusReason);
    } else if (opener_ != nullptr && opener_->isVisible() && opener_->isEnabled()) {
      opener_->setFocus(Qt::OtherFocusReason);
    } else {
      profileInfoView_->setFocus(Qt::OtherFocusReason);
    }
  }
  shownScreen_ = screenIndex;
  // On the export screen the button keeps its place but is not there to use: drawn at alpha 0,
  // and disabled, so that Tab, Space and clicks pass it by. Whether it is there at all stays
  // with updateLoginButton.
  const bool exporting = screen == ScreenKind::exportInfo;
  // Hiding the button instead would change the gap in updateTopConstraint, from 36 to 72 with a
  // button 40 high, and the surface would jump at the next layout.
  TB::alpha(exporting ? 0 : 1)(*loginButton_);
  loginButton_->setEnabled(!exporting);
}

}  // namespace app::profiles::card
