#pragma once

#include <functional>

#include <QWidget>

#include "app/ui/Buttons.h"
#include "platform/nexal/Nexal.h"
#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::home {

// One row of the profile list: the profile's logo, its name and its handle. Profile data comes
// from outside, so both labels show plain text only.
class ProfileRowView : public QWidget {
 public:
  ProfileRowView();

  shared::ui::ImageView& iconImageView() { return *iconImageView_; }
  shared::ui::Label& nameLabel() { return *nameLabel_; }
  shared::ui::Label& handleLabel() { return *handleLabel_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setUpViews();
  void layOut();

  shared::ui::ImageView* iconImageView_;
  shared::ui::Label* nameLabel_;
  shared::ui::Label* handleLabel_;
};

// The table cell hosting one ProfileRowView, filled from a profile.
class ProfileTableCellView : public QWidget {
 public:
  ProfileTableCellView();

  // Shows the profile's name, handle and logo; the fallback icon stays while the logo address is
  // not a valid URL or until the image arrives.
  void configure(const platform::nexal::Profile& profile);

  ProfileRowView& profileRowView() { return *profileRowView_; }

 private:
  void pinRowView();

  ProfileRowView* profileRowView_;
};

// The header above the profile list: the number of credentials and the add button.
class TableHeaderView : public QWidget {
 public:
  TableHeaderView();

  // Run by the add button; a click does nothing while unset.
  std::function<void()> onDidClickAddProfileButton;

  // Shows the count text for `credentialCount` profiles, with the add button unless it is 0.
  void update(int credentialCount);

  shared::ui::Label& titleLabel() { return *titleLabel_; }
  shared::ui::StackView& stackView() { return *stackView_; }
  ui::ImageButton& addProfileButton() { return *addProfileButton_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void setUpViews();
  void layOut();
  void paintBackground();
  int titleWidth(int width) const;

  shared::ui::Label* titleLabel_;
  shared::ui::StackView* stackView_;
  ui::ImageButton* addProfileButton_;
};

}  // namespace app::profiles::home
