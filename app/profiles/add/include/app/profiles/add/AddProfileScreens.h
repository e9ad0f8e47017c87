#pragma once

// The screens of the add-profile window. Each screen renders the flow's store (or nothing, for
// the static ones) and turns its own controls into flow actions; the window controller decides
// which one shows.

#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/profiles/add/AddProfile.h"
#include "app/profiles/add/ScreenKit.h"
#include "app/ui/Buttons.h"
#include "app/ui/CodeViews.h"
#include "app/ui/Menu.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::camera {
class ViewFinderView;
class VideoPreviewLayer;
}

namespace app::profiles::add {

using AddProfileStore = architecture::Store<AddProfileState, AddProfileAction>;

// The state of the import screen's mode `Name` while the screen shows that mode, else null.
template <architecture::CaseName Name, class ModeState>
const ModeState* importMode(const AddProfileState& state) {
  const auto* import = std::get_if<AC<"import", Mode>>(&state.screen);
  if (import == nullptr) return nullptr;
  const auto* mode = std::get_if<AC<Name, ModeState>>(&import->value);
  return mode == nullptr ? nullptr : &mode->value;
}

// The first screen: register a new profile on this device, or import profiles from another.
class AddProfileView : public kit::ScreenView {
 public:
  explicit AddProfileView(AddProfileStore store, QWidget* parent = nullptr);

  ui::ListButton& registerButton() { return *registerButton_; }
  ui::ListButton& importButton() { return *importButton_; }
  shared::ui::Label& titleLabel() { return *titleLabel_; }

 protected:
  void layOut() override;

 private:
  AddProfileStore store_;
  shared::ui::Label* titleLabel_;
  ui::ListButton* registerButton_;
  ui::ListButton* importButton_;
};

// How a new profile is registered: a headline, an envelope picture and two texts. Static.
class RegisterNewProfileView : public kit::ScreenView {
 public:
  explicit RegisterNewProfileView(QWidget* parent = nullptr);

  shared::ui::Label& headline() { return *headline_; }
  QWidget& instructionView() { return *instructionView_; }
  QWidget& envelopeView() { return *envelopeView_; }

 protected:
  void layOut() override;

 private:
  shared::ui::Label* headline_;
  QWidget* instructionView_;
  QWidget* envelopeView_;
};

// Scan a QR code or type the code. Without a camera the scan tile is a disabled notice.
class ImportChoiceView : public kit::ScreenView {
 public:
  explicit ImportChoiceView(AddProfileStore store, QWidget* parent = nullptr);

  ui::DisplayButton& scanDisplayButton() { return *scanDisplayButton_; }
  ui::DisplayButton& keyboardDisplayButton() { return *keyboardDisplayButton_; }

  void render(CameraStatus status);

 protected:
  void layOut() override;

 private:
  ui::DisplayButton* scanDisplayButton_;
  AddProfileStore store_;
  shared::ui::Label* headline_;
  ui::DisplayButton* keyboardDisplayButton_;
  architecture::CancellableBag subscriptions_;
};

// The nine-character code as typed so far, its texts, the error and the spinner while importing.
// Keystrokes reach the flow through the window's key monitor, not through this view.
class CodeEntryView : public kit::ScreenView {
 public:
  explicit CodeEntryView(AddProfileStore store, QWidget* parent = nullptr);

  ui::RendCodeInputView& rendCodeInputView() { return *rendCodeInputView_; }
  shared::ui::Label& callToActionLabel() { return *callToActionLabel_; }
  shared::ui::StackView& stackView() { return *stackView_; }
  shared::ui::Label& infoLabel() { return *infoLabel_; }
  shared::ui::Label& errorLabel() { return *errorLabel_; }
  shared::ui::TextButton& scanQRCodeLinkTextButton() { return *scanQRCodeLinkTextButton_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }
  ui::PasteMenu& pasteMenu() { return *pasteMenu_; }

 protected:
  void layOut() override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void render(const AddProfileState& state);
  void updateStack(CameraStatus status, const CodeModeState& mode);
  void setLoading(bool loading);

  ui::RendCodeInputView* rendCodeInputView_;
  shared::ui::Label* callToActionLabel_;
  shared::ui::StackView* stackView_;
  shared::ui::Label* infoLabel_;
  shared::ui::Label* errorLabel_;
  shared::ui::TextButton* scanQRCodeLinkTextButton_;
  shared::ui::ActivityIndicator* activityIndicator_;
  ui::PasteMenu* pasteMenu_;
  AddProfileStore store_;
  QWidget* header_;
  architecture::CancellableBag subscriptions_;
};

// The bar at the bottom: back on the left, cancel or close on the right.
class NavigationControlView : public QWidget {
 public:
  explicit NavigationControlView(AddProfileStore store, QWidget* parent = nullptr);

  shared::ui::TextButton& leftButton() { return *leftButton_; }
  shared::ui::TextButton& rightButton() { return *rightButton_; }
  // How many navigation values have been rendered (repeats are skipped).
  int renderCount() const { return renders_; }

  QSize sizeHint() const override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render(const Navigation& navigation);
  void layOut();

  shared::ui::TextButton* leftButton_;
  shared::ui::TextButton* rightButton_;
  AddProfileStore store_;
  int renders_ = 0;
  architecture::CancellableBag subscriptions_;
};

// Registering failed: try again or send an error report. Static texts.
class GenericErrorView : public kit::ScreenView {
 public:
  explicit GenericErrorView(AddProfileStore store, QWidget* parent = nullptr);

  shared::ui::StackView& stackView() { return *stackView_; }
  ui::ImageTextButton& reportButton() { return *reportButton_; }
  ui::ImageTextButton& homeButton() { return *homeButton_; }

 protected:
  void layOut() override;

 private:
  shared::ui::StackView* stackView_;
  AddProfileStore store_;
  ui::ImageTextButton* reportButton_ = nullptr;
  ui::ImageTextButton* homeButton_ = nullptr;
};

// The camera picture in a square view finder with a headline; below, the info, the error and a
// link to typing the code. With access denied, a notice and a link to the privacy settings.
class ScanQRCodeView : public kit::ScreenView {
 public:
  explicit ScanQRCodeView(AddProfileStore store, QWidget* parent = nullptr);

  // The camera picture, once a prepared session has been shown.
  QWidget* videoPreviewLayer() const { return videoPreviewLayer_; }
  QWidget& viewFinderView() { return *viewFinderView_; }
  shared::ui::StackView& stackView() { return *stackView_; }
  ui::DisplayButton& accessDeniedView() { return *accessDeniedView_; }
  shared::ui::Label& callToActionLabel() { return *callToActionLabel_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }
  shared::ui::TextButton& cameraSettingsLinkTextButton() { return *cameraSettingsLinkTextButton_; }
  shared::ui::TextButton& codeInputLinkTextButton() { return *codeInputLinkTextButton_; }
  shared::ui::Label& infoLabel() { return *infoLabel_; }
  shared::ui::Label& errorLabel() { return *errorLabel_; }
  // How many previews have been attached.
  int previewsAttached() const { return previewsAttached_; }

  void render(CameraStatus status, bool isLoading, const std::optional<std::string>& errorMessage);

 protected:
  void layOut() override;

 private:
  void attachPreview(std::shared_ptr<camera::RawSession> session);

  QPointer<QWidget> videoPreviewLayer_;
  QWidget* viewFinderView_;
  shared::ui::StackView* stackView_;
  ui::DisplayButton* accessDeniedView_;
  shared::ui::Label* callToActionLabel_;
  shared::ui::ActivityIndicator* activityIndicator_;
  shared::ui::TextButton* cameraSettingsLinkTextButton_;
  shared::ui::TextButton* codeInputLinkTextButton_;
  shared::ui::Label* infoLabel_;
  shared::ui::Label* errorLabel_;
  AddProfileStore store_;
  QWidget* header_;
  int previewsAttached_ = 0;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::add
