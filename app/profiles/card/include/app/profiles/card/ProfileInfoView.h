#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "app/profiles/card/Card.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/StackView.h"

namespace app::ui {
class ImageTextButton;
class Popover;
}  // namespace app::ui

namespace app::profiles::card {

// The card's first screen: the profile's logo and name with a link to its details, and along the
// bottom the buttons that set up other devices and remove the profile. Its content follows every
// state the card's store delivers, whatever screen the card shows; it is rebuilt when the
// profile's name or logo differs from what it shows.
class ProfileInfoView : public QWidget {
 public:
  explicit ProfileInfoView(architecture::Store<CardState, CardAction> store, QWidget* parent = nullptr);
  ~ProfileInfoView() override;

  void update(const platform::nexal::Profile& profile);

  shared::ui::StackView& stackView() { return *stackView_; }
  // The main window anchors the set-up popover to this button.
  app::ui::ImageTextButton& setUpOtherDevicesButton() { return *setUpOtherDevicesButton_; }
  app::ui::ImageTextButton& removeButton() { return *removeButton_; }
  // The invitation to set up other devices, made once; the main window shows it by the button.
  app::ui::Popover& setUpPopover() { return *setUpPopover_; }

  QSize sizeHint() const override { return {344, 344}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Each time the view becomes visible it tells the card, once, from the main queue: the set-up
  // button is on screen. Never from painting, which every rebuild of the content repeats.
  void showEvent(QShowEvent* event) override;

 private:
  void setUpViews();
  void notifySetUpButtonDisplayed();
  void layOut();
  void keepTabOrder();

  shared::ui::StackView* stackView_;
  app::ui::ImageTextButton* setUpOtherDevicesButton_;
  std::unique_ptr<app::ui::Popover> setUpPopover_;
  app::ui::ImageTextButton* removeButton_ = nullptr;
  QWidget* contentArea_ = nullptr;
  // What the content was last built from.
  struct Shown {
    std::string name;
    std::string logoURL;
  };
  std::optional<Shown> shown_;
  QPointer<QAbstractButton> aboutLink_;
  architecture::Store<CardState, CardAction> store_;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::card
