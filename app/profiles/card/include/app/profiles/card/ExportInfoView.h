#pragma once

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

// The card's export screen: a spinner while the export starts, then an instruction, the
// rendezvous code as a QR code and as text in groups of three, and a close button that cancels
// the export. It renders every state while the card shows this screen.
class ExportInfoView : public QWidget {
 public:
  explicit ExportInfoView(architecture::Store<CardState, CardAction> store, QWidget* parent = nullptr);

  void render(const CardState& state);

  shared::ui::StackView& stackView() { return *stackView_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }
  app::ui::ImageTextButton& closeButton() { return *closeButton_; }

  QSize sizeHint() const override { return {344, 344}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showToken(const std::string& token);
  void setUpViews();
  void layOut();

  QWidget* contentArea_ = nullptr;
  shared::ui::StackView* stackView_;
  shared::ui::ActivityIndicator* activityIndicator_;
  app::ui::ImageTextButton* closeButton_ = nullptr;
  architecture::Store<CardState, CardAction> store_;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::card
