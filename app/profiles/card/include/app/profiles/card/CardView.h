#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "app/profiles/card/Card.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "shared/ui/Button.h"

namespace app::ui {
class Alert;
class Popover;
}  // namespace app::ui

namespace app::profiles::card {

class ProfileInfoView;
class HalvexView;
class ExportInfoView;

// One credential card: a rounded surface (bordered, shadowed in the light appearance, at most
// 344 wide and at least as tall as wide) holding the card's three screens on top of one another,
// and under it the gold button that opens the profile's login address. It also presents what the
// card's state asks for: the delete confirmation, the login-button hint, the error-report and the
// retirement windows. Everything it shows comes from the card's store.
class CardView : public QWidget {
 public:
  static constexpr int maximumWidth = 344;

  explicit CardView(architecture::Store<CardState, CardAction> store, QWidget* parent = nullptr);
  ~CardView() override;

  ProfileInfoView& profileInfoView() { return *profileInfoView_; }
  HalvexView& halvexView() { return *halvexView_; }
  ExportInfoView& exportInfoView() { return *exportInfoView_; }
  shared::ui::TextButton& loginButton() { return *loginButton_; }
  app::ui::Popover& loginButtonPopover() { return *loginButtonPopover_; }
  QWidget& cardContainer() { return *cardContainer_; }
  // The distance from the view's top to the surface's top.
  int topConstraint() const { return topConstraint_; }
  // The last delete confirmation shown (kept while the view lives), or null.
  app::ui::Alert* deleteAlert() { return deleteAlert_.get(); }

  // A login address the button may open: an absolute http or https address with a host.
  static bool isValidLoginURL(const QUrl& url);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void setUpViews();
  void applyAppearance();
  void updateTopConstraint();
  void layOut();

  void presentErrorReport(bool present);
  void presentVersionRetirement(bool present);
  void showDeleteAlertIfNeeded(bool shouldShow);
  void showDeleteAlert();
  void updateLoginButton(const platform::nexal::Profile& profile);
  void showLoginButtonPopoverIfNeeded(bool shouldShow, const platform::nexal::Profile& profile);
  void render(const CardState& state);
  void didTapLoginButton();

  architecture::Store<CardState, CardAction> store_;
  ProfileInfoView* profileInfoView_;
  HalvexView* halvexView_;
  ExportInfoView* exportInfoView_;
  shared::ui::TextButton* loginButton_;
  std::unique_ptr<app::ui::Popover> loginButtonPopover_;
  std::function<void()> onLoginButtonTapped_;
  int topConstraint_ = 0;
  QWidget* cardContainer_;
  std::unique_ptr<app::ui::Alert> deleteAlert_;
  // The screen shown (none before the first state), and the control that had the keys when the
  // card left the profile's details for another screen: it gets them back on the way back.
  int shownScreen_ = -1;
  QPointer<QWidget> opener_;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::profiles::card
