/*
 * Shows a registration in one window whose loading, success and failure screens lie over each
 * other in the same rectangle, with the state's screen deciding which is visible. The controller
 * and its success and failure screens share one store: buttons send actions to it, and
 * subscriptions bring the new state back. Loading the view lays out the screens, installs the keys
 * and the subscriptions, and then sends viewDidLoad, which starts the registration. When the state
 * asks for dismissal, the controller closes itself first and then tells the store so. Callbacks
 * that may outlive the controller or a view check a weak reference before touching it.
 */
#include "app/profiles/registration/RegisterProfileViewController.h"


#include <algorithm>

#include <QLayout>

#include "app/profiles/registration/FailureView.h"
#include "app/services/ServiceWindows.h"
#include "app/shell/LegacyEnvironment.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Keyboard.h"

namespace app::profiles::registration {

namespace {
namespace sui = shared::ui;
namespace kit = add::kit;
using ui::LocalizedString;

// The system green of the check mark.
const QColor kCheckGreen(40, 205, 65);


void styleContentStack(sui::StackView& stack) {
  sui::composedStyle(sui::verticalStackViewStyle(), sui::stackViewSpacing(16))(stack);
}

// Half the view's width, centred both ways, at its natural height; labels wrap at that width.
void placeContentStack(sui::StackView& stack, const QWidget& view) {
  // With the window at 900 by 550 a screen is 884 by 534 inside its margins: the stack becomes 442
  // wide at x 221, and content 200 high starts at y 167.
  const int width = view.width() / 2;
  for (QWidget* arranged : stack.arrangedSubviews()) {
    // Fixed before the height is measured, since the number of wrapped lines depends on the width.
    if (auto* label = dynamic_cast<sui::Label*>(arranged)) label->setFixedWidth(width);
  }
  // Brings the layout up to date with the new label widths before it is measured.
  stack.layout()->activate();
  // Capped at the view's height so that tall content starts at the top edge instead of above it.
  const int height = std::min(kit::heightFor(stack, width), view.height());
  stack.setGeometry((view.width() - width) / 2, (view.height() - height) / 2, width, height);
}


}  // namespace

// The success screen.

SuccessView::SuccessView(RegisterProfileStore store, QWidget* parent)
    : kit::ScreenView(parent),
      stackView_(new sui::StackView(this)),
      imageStackView_(new sui::StackView),
      titleLabel_(new sui::Label),
      profileImageView_(new sui::ImageView),
      checkMarkImageView_(new sui::ImageView),
      store_(std::move(store)) {
  styleContentStack(*stackView_);
  sui::composedStyle(sui::horizontalStackViewStyle(), sui::stackViewSpacing(16))(*imageStackView_);
  imageStackView_->setFixedHeight(64);
  sui::baseViewStyle()(*profileImageView_);
  profileImageView_->setAspectFit(true);
  sui::composedStyle(sui::aspectFitImageStyle(), sui::imageTint(kCheckGreen), sui::image(sui::checkImage()))(
      *checkMarkImageView_);
  checkMarkImageView_->setFixedSize(64, 64);
  // Held by the view until the first success arranges them.
  for (QWidget* piece : std::initializer_list<QWidget*>{imageStackView_, titleLabel_, profileImageView_, checkMarkImageView_}) {
    // They were made without a parent, so this also gives them an owner until a stack takes them.
    piece->setParent(this);
    piece->hide();
  }
  // The subscription may fire after the view is gone; the QPointer is null by then.
  QPointer<SuccessView> weak(this);
  store_.subscribe([weak](const RegisterProfileState& state) {
        if (!weak) return;
        // Other screens are passed over, so content built for an earlier success stays in place,
        // hidden or not.
        if (const auto* success = std::get_if<architecture::Case<"success", credentials::url::URLResult>>(&state.screen)) {
          weak->configure(success->value);
        }
      })
      ->store(subscriptions_);
}

// Rebuilds the whole content for a result. It may run again for a later state, so it first empties
// both stacks and then fills them in display order: image row, title, two messages, home button.
void SuccessView::configure(const credentials::url::URLResult& result) {
  // The image row and its images stay; everything else arranged before is made anew.
  for (sui::StackView* stack : {imageStackView_, stackView_}) {
    // Walks a copy, because removing a view changes the stack's own list.
    for (QWidget* view : std::vector<QWidget*>(stack->arrangedSubviews())) {
      stack->removeArrangedSubview(view);
      if (view == imageStackView_ || view == profileImageView_ || view == checkMarkImageView_) {
        // Back to this view as parent, so the reused pieces keep an owner while they are out of
        // the stacks.
        view->setParent(this);
        view->hide();
      } else {
        // The labels and the former home button go here; homeButton_ is pointed at its successor
        // further down.
        delete view;
      }
    }
  }
  sui::remoteImage(QString::fromStdString(result.profile.logoURL), sui::fallbackProfileIcon())(*profileImageView_);
  profileImageView_->setFixedSize(64, 64);  // square, as high as its row
  imageStackView_->addArrangedSubview(profileImageView_);
  imageStackView_->addArrangedSubview(checkMarkImageView_);
  stackView_->addArrangedSubview(imageStackView_);
  stackView_->addArrangedSubview(kit::label(18, kit::text(LocalizedString::registrationSuccessfulTitle()), false, true));
  stackView_->addArrangedSubview(
      kit::label(15, kit::text(LocalizedString::registrationSuccessfulMessageYouCanNowUseCorvane()), true, false));
  stackView_->addArrangedSubview(
      kit::label(15, kit::text(LocalizedString::registrationSuccessfulMessageHaveMultipleDevices()), true, false));
  // A new button for each rebuild, so callers should ask homeButton() when they need it and not
  // keep the pointer.
  homeButton_ = kit::imageTextButton(kit::text(LocalizedString::registrationReturnHome()), sui::homeSmallImage(),
                                     [weak = QPointer<SuccessView>(this)] {
                                       if (weak) weak->store_.send(RegisterProfileAction::dismissViewController());
                                     });
  stackView_->addArrangedSubview(homeButton_);
  for (QWidget* view : {static_cast<QWidget*>(imageStackView_), static_cast<QWidget*>(profileImageView_),
                        static_cast<QWidget*>(checkMarkImageView_)}) {
    // The pieces were hidden explicitly, and Qt keeps such a widget hidden when its parent is
    // shown.
    view->show();
  }
  // New content does not resize the view, so the stack is placed by hand.
  layOut();
}

void SuccessView::layOut() { placeContentStack(*stackView_, *this); }

// The loading screen.

LoadingView::LoadingView(QWidget* parent)
    : kit::ScreenView(parent),
      imageStackView_(new sui::StackView(this)),
      stackView_(new sui::StackView(this)),
      activityIndicator_(new sui::ActivityIndicator) {
  imageStackView_->hide();
  styleContentStack(*stackView_);
  stackView_->addArrangedSubview(activityIndicator_);
  stackView_->addArrangedSubview(
      kit::label(18, kit::text(LocalizedString::registrationRegisteringCredentialOnThisDevice()), true, true));
  // Runs from construction on, whether or not the screen is visible.
  activityIndicator_->startAnimation();
}

void LoadingView::layOut() { placeContentStack(*stackView_, *this); }

// The window.

RegisterProfileViewController::RegisterProfileViewController(RegisterProfileStore store)
    : backgroundView_(new QWidget),
      loadingView_(new LoadingView),
      store_(std::move(store)),
      successView_(new SuccessView(store_)),
      failureView_(new FailureView(store_)) {}

// The views are made without a parent. Those that a parent has adopted since, as loadView does
// with the screens, are deleted by it; the rest, for instance when loadView was never called, are
// deleted here.
RegisterProfileViewController::~RegisterProfileViewController() {
  *alive_ = false;
  for (QWidget* view : {backgroundView_, static_cast<QWidget*>(loadingView_), static_cast<QWidget*>(successView_),
                        failureView_}) {
    if (view->parentWidget() == nullptr) delete view;
  }
}

// The order matters: the screens need their root before they are laid out, and the subscriptions
// must stand before viewDidLoad is sent. The controller must already be held by a shared_ptr, or
// weak_from_this below yields nothing to lock.
QWidget* RegisterProfileViewController::loadView() {
  auto* root = new kit::RootView;
  root->resize(900, 550);
  kit::installWindowBackground(*root, *backgroundView_, alive_);
  for (QWidget* screen : {static_cast<QWidget*>(successView_), static_cast<QWidget*>(loadingView_), failureView_}) {
    screen->setParent(root);
    sui::baseViewStyle()(*screen);
  }
  // Root can outlive the controller, hence the check before its members are used. The background
  // fills root; the screens share one rectangle 8 pixels in from each edge.
  root->onResize = [this, alive = std::weak_ptr<bool>(alive_), root] {
    if (alive.expired()) return;
    backgroundView_->setGeometry(root->rect());
    const QRect inside = root->rect().adjusted(8, 8, -8, -8);
    for (QWidget* screen : {static_cast<QWidget*>(successView_), static_cast<QWidget*>(loadingView_), failureView_}) {
      screen->setGeometry(inside);
    }
  };
  // The resize above came before the handler was set, so the first layout is done by hand.
  root->onResize();

  std::weak_ptr<bool> alive = alive_;
  // Once the registration has ended, Return and Escape both take the shown screen's "Return
  // Home", as a click on it would; while it runs there is nothing to press.
  const auto home = [this, alive]() -> QAbstractButton* {
    if (alive.expired()) return nullptr;
    // Asked for anew at each call, because the screens replace their buttons when they rebuild.
    if (failureView_->isVisible()) return static_cast<FailureView*>(failureView_)->homeButton();
    if (successView_->isVisible()) return successView_->homeButton();
    return nullptr;
  };
  sui::installDialogKeys(*root, home, home);
  // The window opens with the keys on it and no control singled out.
  root->setFocus(Qt::OtherFocusReason);

  // Only the outer optional is tested: empty means no report is wanted, while an engaged one opens
  // the form even if the string inside is absent.
  store_.observe([](const RegisterProfileState& state) { return kit::observedErrorReport(state.errorReport); }, [this, alive](const std::optional<std::optional<std::string>>& value) {
        if (!alive.expired() && value) presentErrorReport();
      })
      ->store(subscriptions_);
  auto weak = weak_from_this();
  store_.observe(&RegisterProfileState::shouldDismissViewController, [this, alive, weak](bool dismissing) {
        // The flag also changes back to false once the store hears of the dismissal; that change
        // needs no action.
        if (alive.expired() || !dismissing) return;
        // Dismissal may release the controller: keep it until the flow has heard back.
        const auto self = weak.lock();
        // A copy on the stack, so that the send after dismiss() does not go through a member of
        // the controller.
        RegisterProfileStore store = store_;
        dismiss();
        store.send(RegisterProfileAction::didDismissViewController());
      })
      ->store(subscriptions_);
  store_.subscribe([this, alive](const RegisterProfileState& state) {
        if (!alive.expired()) render(state.screen);
      })
      ->store(subscriptions_);
  // Sent last, so that even a quick result finds the subscriptions in place.
  store_.send(RegisterProfileAction::viewDidLoad());
  return root;
}

// The screen holds one alternative at a time, so at most one view is visible. Visibility is set
// first because the Return and Escape lookup relies on it.
void RegisterProfileViewController::render(const RegisterProfileState::Screen& screen) {
  const bool failure = std::holds_alternative<architecture::Case<"failure", RegisterProfileState::FailureMode>>(screen);
  successView_->setVisible(std::holds_alternative<architecture::Case<"success", credentials::url::URLResult>>(screen));
  loadingView_->setVisible(std::holds_alternative<architecture::Case<"loading">>(screen));
  failureView_->setVisible(failure);
  // The registration may fail after the window was closed or minimized (the core may take its time,
  // or ask for consent first). Its failure screen stays until the person dismisses it, and every
  // later request waits behind it: the app comes forward with it instead of leaving it unseen.
  if (failure && !failureShown_) {
    // Until root is placed in a window, window() gives root itself, which is also the failure
    // view's parent; there is nothing to bring forward then.
    const QWidget* window = failureView_->window();
    if (window != nullptr && window != failureView_->parentWidget() && (!window->isVisible() || window->isMinimized())) {
      if (const auto& openApp = shell::Current().ui.openApp) openApp();
    }
  }
  // Remembers the last screen so that repeated failure states ask for the app once. Any other
  // screen resets it: failure, failure, loading, failure can ask twice.
  failureShown_ = failure;
}

// Opens the report form over whichever controller is on top. The form works on a store scoped to
// errorReport, and its actions come back wrapped in the errorReport action, which is how the
// reducer learns that it was dismissed. Without a top controller nothing is presented.
void RegisterProfileViewController::presentErrorReport() {
  auto child = store_.scope(&RegisterProfileState::errorReport,
                            [](services::ErrorReportAction action) { return RegisterProfileAction::errorReport(std::move(action)); });
  const auto& ui = shell::Current().ui;
  const std::shared_ptr<shell::ViewController> top = ui.topViewController ? ui.topViewController() : nullptr;
  if (!top) return;
  ui.present(*top, services::makeErrorReportViewController(std::move(child)));
}

std::shared_ptr<shell::ViewController> makeRegisterProfileViewController(RegisterProfileStore store) {
  // Shared ownership from the start is what lets loadView obtain a weak reference to the
  // controller.
  return std::make_shared<RegisterProfileViewController>(std::move(store));
}

}  // namespace app::profiles::registration
