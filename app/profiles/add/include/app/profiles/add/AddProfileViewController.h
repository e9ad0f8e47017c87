#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QKeyEvent>
#include <QObject>
#include <QWidget>

#include "app/profiles/add/AddProfileScreens.h"
#include "app/profiles/add/AddProfileViewControllerFactory.h"
#include "app/shell/ViewController.h"
#include "architecture/Cancellable.h"

namespace app::profiles::add {

// The add-profile window: six screens over one store, exactly one of them visible, the navigation
// bar below them, and a key monitor that types into the code while the code screen shows. It
// presents the error report and the retirement notice when the flow asks for them, and dismisses
// itself when the flow ends. Every decision is the flow reducer's.
class AddProfileViewController : public shell::ViewController {
 public:
  explicit AddProfileViewController(AddProfileStore store);
  ~AddProfileViewController() override;

  AddProfileView& addProfileView() { return *addProfileView_; }
  RegisterNewProfileView& registerNewProfileView() { return *registerNewProfileView_; }
  ImportChoiceView& importChoiceView() { return *importChoiceView_; }
  ScanQRCodeView& scanQRCodeView() { return *scanQRCodeView_; }
  CodeEntryView& codeEntryView() { return *codeEntryView_; }
  GenericErrorView& genericErrorView() { return *genericErrorView_; }
  NavigationControlView& navigationControlView() { return *navigationControlView_; }
  QWidget& backgroundView() { return *backgroundView_; }
  // Whether the key monitor is installed.
  bool hasKeyMonitor() const { return localMonitor_ != nullptr; }

  // Shows exactly the screen of `screen`.
  void render(const Screen& screen);
  void removeKeyMonitor();

 protected:
  QWidget* loadView() override;

 private:
  class KeyMonitor;

  void setUpViews(QWidget& root);
  void addKeyMonitor();
  // The monitor's rule for one key press: true when the press is consumed.
  bool handleKey(const QKeyEvent& event, bool send);
  void presentErrorReport();
  void presentVersionRetirement();

  QWidget* backgroundView_;
  std::unique_ptr<KeyMonitor> localMonitor_;
  RegisterNewProfileView* registerNewProfileView_;
  AddProfileStore store_;
  AddProfileView* addProfileView_;
  ImportChoiceView* importChoiceView_;
  ScanQRCodeView* scanQRCodeView_;
  CodeEntryView* codeEntryView_;
  GenericErrorView* genericErrorView_;
  NavigationControlView* navigationControlView_;
  architecture::CancellableBag subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::profiles::add
