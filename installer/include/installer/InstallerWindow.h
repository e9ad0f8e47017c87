// The installer's window: the two option buttons, the view that renders each installer state,
// and the delegate that owns the store and opens the window once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "installer/Installer.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/Button.h"
#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/Strings.h"
#include "shared/ui/TextControls.h"

namespace installer {

using InstallerStore = architecture::Store<InstallerState, InstallerAction>;

// The installer's texts: its string table (English, or the user's language where one is
// shipped), a missing key showing itself.
const shared::ui::StringTable& installerStrings();
QString installerText(std::string_view key, std::initializer_list<std::string> arguments = {});

// The installer's fonts: "Overpass" faces, else the system font at the same size.
namespace look {
QFont productNameFont();
QFont optionTitleFont();
QFont messageFont();
QFont textButtonFont();
QFont versionFont();
QFont optionDescriptionFont();
inline constexpr int kUnit = 8;
}  // namespace look

// One of the two large install options: an icon, a title and a description on the button
// background, with the hover colour of every button.
class InstallButton final : public shared::ui::Button {
 public:
  // `currentUser` false makes the all-users option, true the current-user one.
  explicit InstallButton(bool currentUser, QWidget* parent = nullptr);

  shared::ui::StackView* descriptionStackView;
  shared::ui::Label* titleLabel;
  shared::ui::Label* descriptionLabel;
  shared::ui::ImageView* iconView;
};

// The window's content: the header, the options row and the three result panels; it renders
// every state of the store it is given.
class InstallerViewController final : public QWidget {
 public:
  explicit InstallerViewController(InstallerStore store, QWidget* parent = nullptr);

  InstallButton* allUsersButton;
  InstallButton* currentUserButton;
  QWidget* backgroundView;
  shared::ui::StackView* buttonsStackView;
  shared::ui::StackView* inProgressStackView;
  shared::ui::ActivityIndicator* activityIndicator;
  shared::ui::StackView* failedStackView;
  shared::ui::StackView* succeededStackView;
  shared::ui::TextButton* restartButton;
  shared::ui::TextButton* quitButton;

  void render(const InstallerState& state);

 private:
  void setUpBackground();
  void appearanceUpdated(const shared::ui::Notification& notification);
  void setUpContent();

  InstallerStore store_;
  std::shared_ptr<architecture::Cancellable> subscription_;
};

// Owns the store, opens the window the first time the state asks for it and posts the
// application's appearance changes.
class AppDelegate final : public QObject {
 public:
  explicit AppDelegate(InstallerStore store);
  ~AppDelegate() override;

  // The application has finished launching.
  void applicationDidFinishLaunching();

  QMainWindow* window() const { return window_.get(); }
  const InstallerStore& store() const { return store_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showInstallerWindow();

  std::unique_ptr<QMainWindow> window_;
  InstallerStore store_;
  std::shared_ptr<architecture::Cancellable> subscription_;
};

// A store over the installer's reducer, starting in `initializing`.
InstallerStore makeInstallerStore(const InstallerEnvironment& environment);

}  // namespace installer
