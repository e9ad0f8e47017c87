#pragma once

#include <memory>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "app/profiles/add/ScreenKit.h"
#include "app/profiles/registration/RegisterProfileState.h"
#include "app/shell/ViewController.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::registration {

using RegisterProfileStore = architecture::Store<RegisterProfileState, RegisterProfileAction>;

class FailureView;

// The registered profile's logo beside a check mark, two messages and a button home. Rebuilt from
// the registration result on every state while the window shows success.
class SuccessView : public add::kit::ScreenView {
 public:
  explicit SuccessView(RegisterProfileStore store, QWidget* parent = nullptr);

  void configure(const credentials::url::URLResult& result);

  shared::ui::StackView& stackView() { return *stackView_; }
  shared::ui::StackView& imageStackView() { return *imageStackView_; }
  shared::ui::ImageView& profileImageView() { return *profileImageView_; }
  shared::ui::ImageView& checkMarkImageView() { return *checkMarkImageView_; }
  // "Return Home", once the screen is configured.
  QAbstractButton* homeButton() const { return homeButton_; }

 protected:
  void layOut() override;

 private:
  shared::ui::StackView* stackView_;
  shared::ui::StackView* imageStackView_;
  shared::ui::Label* titleLabel_;
  shared::ui::ImageView* profileImageView_;
  shared::ui::ImageView* checkMarkImageView_;
  QPointer<QAbstractButton> homeButton_;
  RegisterProfileStore store_;
  architecture::CancellableBag subscriptions_;
};

// A turning spinner above one line: the registration is under way.
class LoadingView : public add::kit::ScreenView {
 public:
  explicit LoadingView(QWidget* parent = nullptr);

  shared::ui::StackView& stackView() { return *stackView_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }

 protected:
  void layOut() override;

 private:
  shared::ui::StackView* imageStackView_;
  shared::ui::StackView* stackView_;
  shared::ui::ActivityIndicator* activityIndicator_;
};

// The registration window: loading, success or failure, chosen by the state's screen. It opens
// the error report when the state asks for one and dismisses itself when the flow ends.
class RegisterProfileViewController : public shell::ViewController {
 public:
  explicit RegisterProfileViewController(RegisterProfileStore store);
  ~RegisterProfileViewController() override;

  SuccessView& successView() { return *successView_; }
  LoadingView& loadingView() { return *loadingView_; }
  QWidget& failureView() { return *failureView_; }
  QWidget& backgroundView() { return *backgroundView_; }

  // Shows the screen's view. A failure that comes while the app's window is closed or minimized
  // brings the app forward (openApp of the user-interface environment).
  void render(const RegisterProfileState::Screen& screen);

 protected:
  QWidget* loadView() override;

 private:
  void presentErrorReport();

  QWidget* backgroundView_;
  LoadingView* loadingView_;
  RegisterProfileStore store_;
  SuccessView* successView_;
  QWidget* failureView_;
  architecture::CancellableBag subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool failureShown_ = false;  // the failure screen is the one shown
};

// The registration window on its store.
std::shared_ptr<shell::ViewController> makeRegisterProfileViewController(RegisterProfileStore store);

}  // namespace app::profiles::registration
