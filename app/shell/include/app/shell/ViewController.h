#pragma once

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace app::shell {

class PresentationAnimator;

// The controller of one view, and the unit the app presents: the main window shows one as its
// content, and any controller can present others over its own view (the error-report and
// registration screens over the main window's content). A presenter keeps the controllers it
// presents alive until it dismisses them.
//
// The view is made on first use by `loadView` (a plain widget unless a subclass makes its own),
// then `viewDidLoad` runs once. The controller owns its view: the view goes with the controller
// unless a parent widget took it first.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController();

  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  QWidget* view();
  bool isViewLoaded() const { return view_ != nullptr; }

  // Presents `controller` over this controller's view; `animator` places it (and animates, if it
  // wants to). The presented controller is kept until it is dismissed.
  //
  // While it presents, everything of this controller's view under the presented view is disabled
  // (see `cover`): out of the Tab chain, deaf to keys and clicks. The control that had the keys
  // when the screen came gets them back when it goes.
  void present(std::shared_ptr<ViewController> controller, std::shared_ptr<PresentationAnimator> animator);

  // Takes a controller this one presented off the screen, with the animator it came with.
  void dismiss(ViewController& presented);
  // Asks this controller's presenter to dismiss it; nothing when nobody presents it.
  void dismiss();

  // Lays `overlay`, a child of this view that its owner has just shown and raised, over the view
  // as a presented screen lies over it: until `uncover`, every part of this view stacked under
  // the topmost cover (presented screen or overlay) is disabled, and the keys move onto the
  // overlay if they were in this view. `uncover` gives them back to the control that had them
  // when the overlay came; call it before hiding the overlay. Covering again only follows a new
  // stacking order; uncovering what does not cover does nothing.
  void cover(QWidget& overlay);
  void uncover(QWidget& overlay);

  // The controllers this one presents now, in the order they were presented.
  const std::vector<std::shared_ptr<ViewController>>& presentedViewControllers() const { return presented_; }
  // The controller that presents this one, while it does.
  ViewController* presentingViewController() const { return presenter_; }

 protected:
  // Makes the view. The default is an empty widget.
  virtual QWidget* loadView();
  virtual void viewDidLoad() {}

 private:
  // A view over this one: a presented controller's, or an overlay of the view's owner.
  struct Cover {
    QPointer<QWidget> view;
    QPointer<QWidget> opener;                  // where the keys were in this view when it came
    const ViewController* presented = nullptr;  // the controller it is the view of, if presented
  };

  // The topmost cover among this view's children; none when nothing covers it (and when no cover
  // lies among them, which is taken as covering all of it).
  QWidget* topCover() const;
  // Takes covers_[index] off, `takeOff` removing its view, and gives the keys back.
  void removeCover(std::size_t index, const std::function<void()>& takeOff);
  // Disables every part of this view that lies under the topmost cover, and enables again what it
  // disabled once nothing covers it.
  void updateCoveredViews();

  QPointer<QWidget> view_;
  std::vector<std::shared_ptr<ViewController>> presented_;
  std::vector<std::shared_ptr<PresentationAnimator>> animators_;  // one per presented controller
  std::vector<Cover> covers_;                                     // in the order they came
  std::vector<QPointer<QWidget>> disabled_;                       // what updateCoveredViews turned off
  ViewController* presenter_ = nullptr;
};

// How a presented controller comes onto and leaves the presenter's view.
class PresentationAnimator {
 public:
  virtual ~PresentationAnimator() = default;
  virtual void animatePresentation(ViewController& presented, ViewController& presenting) = 0;
  virtual void animateDismissal(ViewController& presented, ViewController& presenting) = 0;
};

// Lays the presented view over the whole of the presenter's view and keeps it there as the
// presenter resizes; no animation. Dismissal takes it off again.
class OverlayAnimator : public PresentationAnimator {
 public:
  void animatePresentation(ViewController& presented, ViewController& presenting) override;
  void animateDismissal(ViewController& presented, ViewController& presenting) override;
};

}  // namespace app::shell
