#include "app/shell/ViewController.h"

#include <QEvent>
#include <QObject>

#include <algorithm>

#include "app/shell/WindowController.h"

namespace app::shell {

ViewController::~ViewController() {
  // Controllers this one still presents lose their presenter; their views leave with ours.
  for (auto& presented : presented_) presented->presenter_ = nullptr;
  delete view_.data();
}

QWidget* ViewController::view() {
  if (view_ == nullptr) {
    view_ = loadView();
    viewDidLoad();
  }
  return view_;
}

QWidget* ViewController::loadView() { return new QWidget(); }

void ViewController::present(std::shared_ptr<ViewController> controller, std::shared_ptr<PresentationAnimator> animator) {
  if (!controller || controller.get() == this || controller->presenter_ != nullptr) return;
  if (!animator) animator = std::make_shared<OverlayAnimator>();
  controller->presenter_ = this;
  presented_.push_back(controller);
  animators_.push_back(animator);
  animator->animatePresentation(*controller, *this);
}

void ViewController::dismiss(ViewController& presented) {
  const auto found = std::find_if(presented_.begin(), presented_.end(),
                                  [&](const auto& candidate) { return candidate.get() == &presented; });
  if (found == presented_.end()) return;
  const auto index = static_cast<std::size_t>(found - presented_.begin());
  // Kept alive until the animator is done with it.
  const auto keep = presented_[index];
  const auto animator = animators_[index];
  presented_.erase(found);
  animators_.erase(animators_.begin() + static_cast<std::ptrdiff_t>(index));
  keep->presenter_ = nullptr;
  animator->animateDismissal(*keep, *this);
}

void ViewController::dismiss() {
  if (presenter_ != nullptr) presenter_->dismiss(*this);
}

namespace {

// Keeps an overlay the size of the view it covers.
class FollowSize final : public QObject {
 public:
  FollowSize(QWidget* overlay, QWidget* covered) : QObject(overlay), overlay_(overlay) { covered->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      overlay_->setGeometry(static_cast<QWidget*>(watched)->rect());
    }
    return false;
  }

 private:
  QWidget* overlay_;
};

}  // namespace

void OverlayAnimator::animatePresentation(ViewController& presented, ViewController& presenting) {
  QWidget* cover = presenting.view();
  QWidget* overlay = presented.view();
  overlay->setParent(cover);
  overlay->setAutoFillBackground(true);
  overlay->setGeometry(cover->rect());
  new FollowSize(overlay, cover);
  overlay->show();
  overlay->raise();
  overlay->setFocus();
}

void OverlayAnimator::animateDismissal(ViewController& presented, ViewController& presenting) {
  QWidget* overlay = presented.view();
  QWidget* cover = presenting.view();
  // FollowSize has no meta-object of its own, so findChildren<FollowSize*> would match every
  // child: pick the followers out by their C++ type.
  std::vector<FollowSize*> followers;
  for (QObject* child : overlay->children()) {
    if (auto* follower = dynamic_cast<FollowSize*>(child)) followers.push_back(follower);
  }
  for (FollowSize* follower : followers) {
    cover->removeEventFilter(follower);
    delete follower;
  }
  overlay->hide();
  overlay->setParent(nullptr);
}

WindowController::WindowController(std::shared_ptr<ViewController> content) : window_(std::make_unique<QWidget>()) {
  layout_ = new QVBoxLayout(window_.get());
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The window is the size of what it holds, and the user cannot resize it.
  layout_->setSizeConstraint(QLayout::SetFixedSize);
  setContentViewController(std::move(content));
}

WindowController::~WindowController() {
  // The content's view belongs to its controller; the menu bar, once taken, goes with the window.
  if (content_ && content_->isViewLoaded()) {
    layout_->removeWidget(content_->view());
    content_->view()->setParent(nullptr);
  }
}

void WindowController::setContentViewController(std::shared_ptr<ViewController> content) {
  if (content_ == content) return;
  if (content_ && content_->isViewLoaded()) {
    QWidget* old = content_->view();
    layout_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
  }
  content_ = std::move(content);
  if (!content_) return;
  QWidget* view = content_->view();
  layout_->addWidget(view);
  view->show();
  layout_->activate();
}

void WindowController::setMenuBar(QMenuBar* menuBar) {
  layout_->setMenuBar(menuBar);
  layout_->activate();
}

void WindowController::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace app::shell
