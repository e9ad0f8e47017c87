#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "app/profiles/registration/RegisterProfileState.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"

namespace app::ui {
class ImageTextButton;
}
namespace shared::ui {
class StackView;
}

namespace app::profiles::registration {

// The registration window's screen for a failed registration: why it failed, in the window's
// centre, and the buttons that fit the failure (send an error report and return home for a
// general error; return home only for an invalid link). It renders every new failure its store
// delivers, from scratch (the same failure again leaves the content and the keys where they are),
// and ignores the other screens.
class FailureView : public QWidget {
 public:
  using Store = architecture::Store<RegisterProfileState, RegisterProfileAction>;

  explicit FailureView(Store store, QWidget* parent = nullptr);
  ~FailureView() override;

  void didTapSubmitErrorButton();
  void didTapHomeButton();
  void didTapCancelButton();

  shared::ui::StackView& stackView() { return *stackView_; }
  // The buttons of the last rendering (the send-error-report button only on a general error).
  app::ui::ImageTextButton* submitErrorButton() const { return submitErrorButton_; }
  app::ui::ImageTextButton* homeButton() const { return homeButton_; }

  QSize sizeHint() const override { return {560, 400}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // A click on the background goes no further.
  void mousePressEvent(QMouseEvent* event) override;
  // The buttons' colours follow the appearance: a change of palette renders the screen again.
  void changeEvent(QEvent* event) override;

 private:
  void render(const RegisterProfileState::FailureMode& mode);
  void layOut();

  shared::ui::StackView* stackView_;
  Store store_;
  // Run after every layout pass; set by a general-error rendering.
  std::function<void()> onLayout_;
  std::optional<RegisterProfileState::FailureMode> shown_;
  app::ui::ImageTextButton* submitErrorButton_ = nullptr;
  app::ui::ImageTextButton* homeButton_ = nullptr;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::registration
