#include "app/shell/ViewController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QWindow>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "app/shell/WindowController.h"
#include "app/shell/WindowPlacement.h"

namespace app::shell {

ViewController::~ViewController() {
  // Controllers this one still presents lose their presenter and get their views back: a view
  // lying over ours is our view's child, and deleting it with ours would pull it from under a
  // controller that may outlive us and still reach into it (or delete its parts again).
  for (auto& presented : presented_) {
    presented->presenter_ = nullptr;
    QWidget* overlay = presented->view_.data();
    if (overlay != nullptr && view_ != nullptr && overlay->parentWidget() == view_.data()) {
      overlay->hide();
      overlay->setParent(nullptr);
    }
  }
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

namespace {

// The widget that has the keys in `view`'s window, if it lies in `view`.
QWidget* focusInside(QWidget* view) {
  QWidget* focused = view != nullptr ? view->window()->focusWidget() : nullptr;
  return focused != nullptr && (focused == view || view->isAncestorOf(focused)) ? focused : nullptr;
}

bool canTakeFocus(const QWidget& widget) {
  return widget.isVisible() && widget.isEnabled() && widget.focusPolicy() != Qt::NoFocus;
}

}  // namespace

void ViewController::present(std::shared_ptr<ViewController> controller, std::shared_ptr<PresentationAnimator> animator) {
  if (!controller || controller.get() == this || controller->presenter_ != nullptr) return;
  if (!animator) animator = std::make_shared<OverlayAnimator>();
  controller->presenter_ = this;
  presented_.push_back(controller);
  animators_.push_back(animator);
  // Known as a cover before its view is made and placed: both can run the store, and an overlay
  // taken off meanwhile hands the keys it had on to this one.
  covers_.push_back({nullptr, focusInside(view()), controller.get()});
  QWidget* presentedView = controller->view();
  for (Cover& cover : covers_) {
    if (cover.presented == controller.get()) cover.view = presentedView;
  }
  animator->animatePresentation(*controller, *this);
  updateCoveredViews();
}

void ViewController::dismiss(ViewController& presented) {
  const auto found = std::find_if(presented_.begin(), presented_.end(),
                                  [&](const auto& candidate) { return candidate.get() == &presented; });
  if (found == presented_.end()) return;
  const auto index = found - presented_.begin();
  // Kept alive until the animator is done with it.
  const auto keep = presented_[static_cast<std::size_t>(index)];
  const auto animator = animators_[static_cast<std::size_t>(index)];
  presented_.erase(found);
  animators_.erase(animators_.begin() + index);
  keep->presenter_ = nullptr;
  const auto takeOff = [&] { animator->animateDismissal(*keep, *this); };
  const auto cover = std::find_if(covers_.begin(), covers_.end(),
                                  [&](const Cover& candidate) { return candidate.presented == keep.get(); });
  if (cover == covers_.end()) {
    takeOff();
    updateCoveredViews();
    return;
  }
  removeCover(static_cast<std::size_t>(cover - covers_.begin()), takeOff);
}

void ViewController::cover(QWidget& overlay) {
  if (view_ == nullptr || overlay.parentWidget() != view_.data()) return;
  const bool known = std::any_of(covers_.begin(), covers_.end(),
                                 [&](const Cover& candidate) { return candidate.view == &overlay; });
  QWidget* opener = known ? nullptr : focusInside(view_);
  if (!known) covers_.push_back({&overlay, opener, nullptr});
  // Turned on first: it may lie under an earlier cover's disabled parts until raised.
  updateCoveredViews();
  // The keys leave what went under it for the overlay itself, where they do nothing.
  if (opener != nullptr && topCover() == &overlay && focusInside(&overlay) == nullptr) {
    overlay.setFocus(Qt::OtherFocusReason);
  }
}

void ViewController::uncover(QWidget& overlay) {
  const auto found = std::find_if(covers_.begin(), covers_.end(), [&](const Cover& candidate) {
    return candidate.presented == nullptr && candidate.view == &overlay;
  });
  if (found != covers_.end()) removeCover(static_cast<std::size_t>(found - covers_.begin()), [] {});
}

QWidget* ViewController::topCover() const {
  if (view_ == nullptr) return nullptr;
  const QObjectList children = view_->children();
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    for (const Cover& cover : covers_) {
      if (cover.view != nullptr && cover.view.data() == *child) return cover.view;
    }
  }
  return nullptr;
}

void ViewController::removeCover(std::size_t index, const std::function<void()>& takeOff) {
  const Cover gone = covers_[index];
  covers_.erase(covers_.begin() + static_cast<std::ptrdiff_t>(index));
  // The keys were on the cover that goes (or on nothing) when they go back to its opener.
  const bool keysOnCover =
      gone.view == nullptr || view_ == nullptr || focusInside(view_) == nullptr || focusInside(gone.view) != nullptr;
  // A cover that came over this one while the keys were on it gives them back, when it goes, to
  // where this one would have.
  if (gone.view != nullptr) {
    for (Cover& other : covers_) {
      if (other.opener != nullptr && (other.opener == gone.view || gone.view->isAncestorOf(other.opener))) {
        other.opener = gone.opener;
      }
    }
  }
  takeOff();
  updateCoveredViews();
  if (!keysOnCover || view_ == nullptr) return;
  if (gone.opener != nullptr && canTakeFocus(*gone.opener)) {
    gone.opener->setFocus(Qt::OtherFocusReason);
    return;
  }
  // The opener has gone (a deleted profile's button) or cannot take the keys: they stay on what
  // is now on top.
  QWidget* top = topCover();
  if (top == nullptr) top = view_.data();
  if (focusInside(top) == nullptr) top->setFocus(Qt::OtherFocusReason);
}

void ViewController::updateCoveredViews() {
  QWidget* covered = view_;
  if (covered == nullptr) return;
  const bool coveredNow =
      std::any_of(covers_.begin(), covers_.end(), [](const Cover& candidate) { return candidate.view != nullptr; });
  const auto wasDisabledHere = [this](QWidget* widget) {
    return std::find(disabled_.begin(), disabled_.end(), widget) != disabled_.end();
  };
  if (!coveredNow) {
    for (const auto& widget : disabled_) {
      if (widget != nullptr) widget->setEnabled(true);
    }
    disabled_.clear();
    return;
  }
  // The parts of this view stacked under the top cover are off (screens and overlays under it
  // too); what lies above it (a toast that came later) is not covered. A part its owner disabled
  // stays its owner's business.
  QWidget* live = topCover();
  const QObjectList children = covered->children();
  bool below = true;
  for (QObject* child : children) {
    if (!child->isWidgetType()) continue;
    auto* widget = static_cast<QWidget*>(child);
    if (widget->isWindow()) continue;
    const bool ours = wasDisabledHere(widget);
    if (widget == live || !below) {
      below = below && widget != live;
      if (ours) {
        std::erase(disabled_, QPointer<QWidget>(widget));
        widget->setEnabled(true);
      }
      continue;
    }
    if (ours || widget->testAttribute(Qt::WA_ForceDisabled)) continue;
    widget->setEnabled(false);
    disabled_.emplace_back(widget);
  }
  std::erase(disabled_, QPointer<QWidget>());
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
  // FollowSize has no meta-object of its own, so qobject_cast (and findChildren) would take every
  // child of the overlay for one, the overlay's own views included: pick the followers by type.
  const QObjectList children = overlay->children();
  for (QObject* child : children) {
    if (auto* follower = dynamic_cast<FollowSize*>(child)) {
      cover->removeEventFilter(follower);
      delete follower;
    }
  }
  overlay->hide();
  overlay->setParent(nullptr);
}

WindowController::WindowController(std::shared_ptr<ViewController> content) : window_(std::make_unique<QWidget>()) {
  layout_ = new QVBoxLayout(window_.get());
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  scroll_ = new QScrollArea(window_.get());
  scroll_->setFrameShape(QFrame::NoFrame);
  // The content keeps its own size; the scroll view only shows the part that fits.
  scroll_->setWidgetResizable(false);
  scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scroll_->setFocusPolicy(Qt::NoFocus);  // a holder, not a stop for Tab
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  layout_->addWidget(scroll_);
  setContentViewController(std::move(content));
}

WindowController::~WindowController() {
  // The content's view belongs to its controller; the menu bar, once taken, goes with the window.
  if (scroll_->widget() != nullptr) scroll_->takeWidget()->setParent(nullptr);
}

void WindowController::setContentViewController(std::shared_ptr<ViewController> content) {
  if (content_ == content) return;
  // Where the keys were on the old content (or nowhere), they go to the new one, with no control
  // singled out, as on opening; hiding the old content would otherwise leave them nowhere.
  QWidget* focused = window_->focusWidget();
  const bool keysOnContent =
      focused == nullptr || (scroll_->widget() != nullptr && scroll_->widget()->isAncestorOf(focused)) ||
      focused == scroll_->widget();
  if (QWidget* old = scroll_->widget()) {
    scroll_->takeWidget();
    old->hide();
    old->setParent(nullptr);
  }
  content_ = std::move(content);
  if (!content_) return;
  QWidget* view = content_->view();
  // A content without a fixed size gets the size it asks for, as a fixed-size window gave it.
  if (view->minimumSize() != view->maximumSize() && view->sizeHint().isValid()) view->resize(view->sizeHint());
  scroll_->setWidget(view);
  view->show();
  if (keysOnContent) view->setFocus(Qt::OtherFocusReason);
  fitToScreen();
}

void WindowController::setMenuBar(QMenuBar* menuBar) {
  layout_->setMenuBar(menuBar);
  layout_->activate();
  fitToScreen();
}

namespace {

// Where the top-left of the window's own area lies as the X server has it now, on Qt's
// coordinates. Qt learns of the desktop's placement from configure events, and on a first show it
// can still hold the position from before the show when the window is first exposed (and for a
// while after): moving the window by that would throw it to the area's corner. Elsewhere (another
// platform, no answer) Qt's own idea.
QPoint positionOnServer(const QWidget& window, const QScreen& screen) {
  const QPoint known = window.geometry().topLeft();
  const QWindow* handle = window.windowHandle();
  if (QGuiApplication::platformName() != QLatin1String("xcb") || handle == nullptr) return known;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return known;
  const auto id = static_cast<xcb_window_t>(handle->winId());
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
  if (geometry == nullptr) return known;
  const xcb_window_t root = geometry->root;
  std::free(geometry);
  xcb_translate_coordinates_reply_t* translated =
      xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
  if (translated == nullptr) return known;
  const QPoint native(translated->dst_x, translated->dst_y);
  std::free(translated);
  // Qt keeps a screen's origin and scales the distances from it.
  const QPoint origin = screen.geometry().topLeft();
  return origin + (QPointF(native - origin) / screen.devicePixelRatio()).toPoint();
}

}  // namespace

void WindowController::fitToScreen() {
  const QWidget* view = scroll_->widget();
  QSize wanted = view != nullptr ? view->size() : QSize(0, 0);
  if (const QWidget* menu = layout_->menuBar()) wanted.rheight() += menu->sizeHint().height();
  // An offscreen window is only ever grabbed, never seen on its pretend screen: it keeps its size.
  const bool onScreen = QGuiApplication::platformName() != QLatin1String("offscreen");
  const QScreen* screen = onScreen ? window_->screen() : nullptr;
  if (screen == nullptr) {
    window_->setFixedSize(wanted);
    return;
  }
  // The desktop's frame is known once it has taken the shown window in: from its first exposure
  // after each show on. Before that the frame geometry is the window's own, and a window moved by
  // it would have its title bar pushed off the available area (under a top panel): until then the
  // size allows for the frame seen last, and the window stays where the desktop puts it.
  const bool framed = window_->isVisible() && !awaitingFrame_;
  if (framed) {
    const QRect outer = window_->frameGeometry();
    const QRect inner = window_->geometry();
    frame_ = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                      outer.bottom() - inner.bottom());
  }
  QRect client = window_->geometry();
  if (framed) client.moveTopLeft(positionOnServer(*window_, *screen));
  const QRect placed = placeInAvailableArea(screen->availableGeometry(), client, wanted, frame_);
  window_->setFixedSize(placed.size());
  if (framed && placed.topLeft() != client.topLeft()) window_->setGeometry(placed);
}

namespace {

// Tells its window controller when the shown window is first exposed: the desktop has framed and
// placed it by then.
class ExposeWatcher final : public QObject {
 public:
  ExposeWatcher(QObject* parent, std::function<void()> exposed) : QObject(parent), exposed_(std::move(exposed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) exposed_();
    return false;
  }

 private:
  std::function<void()> exposed_;
};

}  // namespace

void WindowController::showWindow() {
  // The window opens with the keyboard on its content, no control singled out: Tab then walks the
  // controls from the first one (otherwise activation would put the focus on the first control).
  if (window_->focusWidget() == nullptr && content_) content_->view()->setFocus(Qt::OtherFocusReason);
  if (!window_->isVisible()) awaitingFrame_ = true;
  // A minimized window is not in front either: it comes back to its place.
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  if (QWindow* handle = window_->windowHandle()) {
    if (exposeWatcher_ == nullptr) {
      exposeWatcher_ = new ExposeWatcher(window_.get(), [this] {
        if (!awaitingFrame_) return;
        awaitingFrame_ = false;
        fitToScreen();
      });
    }
    handle->installEventFilter(exposeWatcher_);  // once: installing again only moves it to the front
  }
  fitToScreen();
  window_->raise();
  window_->activateWindow();
}

}  // namespace app::shell
