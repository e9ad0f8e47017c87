#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/profiles/card/Card.h"
#include "app/profiles/home/Home.h"
#include "app/profiles/home/PlatformPromotionView.h"
#include "app/profiles/home/ProfileRowView.h"
#include "app/shell/ViewController.h"
#include "app/ui/CodeViews.h"
#include "app/ui/Containers.h"
#include "app/ui/EmptyProfileView.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::home {

using HomeStore = architecture::Store<HomeState, HomeAction>;
using CardStore = architecture::Store<card::CardState, card::CardAction>;

// The main window's content: the profile list (header, table, promotion) on the left, the default
// profile's card on the right, the empty view while there is no default profile, the loading
// overlay and the build-channel badge. It keeps no state of its own: it renders the home store
// and sends home actions back.
class HomeViewController : public shell::ViewController {
 public:
  explicit HomeViewController(HomeStore store);
  ~HomeViewController() override;

  // The subviews, for the window's owner and for tests (valid once the view is loaded).
  ui::TableView<Profile>& tableView() { return *tableView_; }
  TableHeaderView& tableHeaderView() { return *tableHeaderView_; }
  PlatformPromotionView& platformPromotionView() { return *platformPromotionView_; }
  ui::CenteringScrollView& profileScrollView() { return *profileScrollView_; }
  ui::EmptyProfileView& emptyProfileView() { return *emptyProfileView_; }
  QWidget& loadingView() { return *loadingView_; }
  shared::ui::Label& loadingLabel() { return *loadingLabel_; }
  shared::ui::ActivityIndicator& spinnerView() { return *spinnerView_; }
  ui::EnvironmentNameView& environmentLabel() { return *environmentLabel_; }
  // The card shown now, if any.
  QWidget* cardView() const { return profileScrollView_->widget(); }

  // The window is about to show this content: fetch the list again.
  void viewWillAppear();

  // Makes the card view for a card store: the card screens' view unless another is put in place.
  static void setCardViewFactory(std::function<QWidget*(CardStore)> factory);

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;

 private:
  void setUpBackground(QWidget& root);
  void setUpViews(QWidget& root);
  void layOutOverlays();
  void showLoading(bool show);
  void presentAddProfileIfNeeded(bool shouldOpen);
  void updateScrollers();
  void showSetUpPopoverIfNeeded(SetUpPopoverState state);
  void render(const ProfileDetail& detail);
  void didSelect(const Profile& profile);
  void openAddProfile();
  void paintBackgrounds(bool dark);

  HomeStore store_;
  ui::TableView<Profile>* tableView_ = nullptr;  // its own scroll view
  PlatformPromotionView* platformPromotionView_ = nullptr;
  TableHeaderView* tableHeaderView_ = nullptr;
  ui::CenteringScrollView* profileScrollView_ = nullptr;
  ui::EmptyProfileView* emptyProfileView_ = nullptr;
  ui::Divider* topDivider_ = nullptr;
  ui::Divider* bottomDivider_ = nullptr;
  shared::ui::ActivityIndicator* spinnerView_ = nullptr;
  QWidget* loadingView_ = nullptr;
  shared::ui::Label* loadingLabel_ = nullptr;
  ui::EnvironmentNameView* environmentLabel_ = nullptr;
  QWidget* leftColumn_ = nullptr;
  QWidget* root_ = nullptr;  // the view, known while loadView builds it
  bool selectingProgrammatically_ = false;
  architecture::CancellableBag observations_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The main window's content on the home store.
std::shared_ptr<shell::ViewController> makeHomeViewController(HomeStore store);

}  // namespace app::profiles::home
