#pragma once

#include <QScrollArea>
#include <QWidget>

#include "app/profiles/card/Card.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/StackView.h"

namespace app::ui {
class ImageTextButton;
}

namespace app::profiles::card {

// The card's posture screen: the credential's details and the device posture in one scrolling
// column, a spinner while the posture is fetched, and a close button back to the info screen.
// It rebuilds the column on every state while the card shows this screen, and keeps what it
// showed while the card shows another.
class HalvexView : public QWidget {
 public:
  explicit HalvexView(architecture::Store<CardState, CardAction> store, QWidget* parent = nullptr);

  void update(const CardState::HalvexState& state);

  shared::ui::StackView& stackView() { return *stackView_; }
  QScrollArea& scrollView() { return *scrollView_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }
  app::ui::ImageTextButton& closeButton() { return *closeButton_; }

  QSize sizeHint() const override { return {344, 344}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setUpViews();
  void populateCredentialInfo(const platform::nexal::Profile& profile);
  void populateHalvex(const Qv_Halvex& message);
  void layOut();

  QScrollArea* scrollView_;
  shared::ui::StackView* stackView_;
  shared::ui::ActivityIndicator* activityIndicator_;
  app::ui::ImageTextButton* closeButton_ = nullptr;
  architecture::Store<CardState, CardAction> store_;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::card
