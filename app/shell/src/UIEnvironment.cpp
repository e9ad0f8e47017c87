/*
 * Supplies the working versions of the interface's side effects as a table of callable fields:
 * shaking a view, popping up menus, presenting controllers, moving the focus and building alerts.
 * Callers reach them through one shared table, built on first use. The entries that need the main
 * window look it up at each call, so the table holds no window and does nothing, or returns null,
 * while there is none.
 */
#include "app/shell/UIEnvironment.h"

#include <QCursor>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include "app/shell/Application.h"
#include "app/shell/Seams.h"
#include "app/shell/WindowController.h"

namespace app::shell {

// Follows the most recently presented controller at each level until one presents nothing. A root
// that presents A and then B leads on through B; a null root gives null.
std::shared_ptr<ViewController> topOfPresentationChain(std::shared_ptr<ViewController> root) {
  auto current = std::move(root);
  while (current && !current->presentedViewControllers().empty()) {
    current = current->presentedViewControllers().back();
  }
  return current;
}

namespace {

ui::Alert::Role buttonRole(AlertInfo::Action::Style style) {
  switch (style) {
    case AlertInfo::Action::Style::cancel: return ui::Alert::Role::cancel;
    case AlertInfo::Action::Style::destructive: return ui::Alert::Role::destructive;
    case AlertInfo::Action::Style::default_: break;
  }
  return ui::Alert::Role::normal;
}

}  // namespace

std::unique_ptr<ui::Alert> makeAlert(const AlertInfo& info) {
  auto alert = std::make_unique<ui::Alert>();
  alert->setText(QString::fromStdString(info.title.value_or("")));
  alert->setInformativeText(QString::fromStdString(info.message.value_or("")));
  alert->setIcon(QMessageBox::Warning);
  // Three buttons at most; the actions beyond them are never offered and never run.
  std::vector<std::function<void()>> actions;
  // Buttons and callbacks are added in step, so a button's position is also the index of its
  // callback.
  for (std::size_t i = 0; i < info.actions.size() && i < 3; ++i) {
    alert->addButton(QString::fromStdString(info.actions[i].title), buttonRole(info.actions[i].style));
    actions.push_back(info.actions[i].action);
  }
  // The callbacks are moved into the closure, so the alert does not depend on info outliving this
  // call. A response of firstButtonReturn + 1 runs the second action; a response outside the
  // stored range, or an action without a callback, does nothing.
  alert->completion = [actions = std::move(actions)](int response) {
    const int index = response - ui::Alert::firstButtonReturn;
    if (index < 0 || static_cast<std::size_t>(index) >= actions.size()) return;
    if (actions[static_cast<std::size_t>(index)]) actions[static_cast<std::size_t>(index)]();
  };
  return alert;
}

void shakeView(QWidget* view) {
  if (view == nullptr) return;
  const QPoint home = view->pos();
  auto* group = new QSequentialAnimationGroup(view);
  const QPoint left(home.x() - 10, home.y());
  const QPoint right(home.x() + 10, home.y());
  // For a view at x = 100 one loop runs 90 to 110 and back to 90 in 160 ms, so three loops take
  // 480 ms. They end at 90, not 100, which is why the finished handler has to move the view home.
  for (const auto& [from, to] : {std::pair{left, right}, std::pair{right, left}}) {
    auto* step = new QPropertyAnimation(view, "pos", group);
    step->setDuration(80);
    step->setStartValue(from);
    step->setEndValue(to);
    group->addAnimation(step);
  }
  group->setLoopCount(3);
  // Like a finished layer animation, the view ends where it was.
  QObject::connect(group, &QAbstractAnimation::finished, view, [view, home] { view->move(home); });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

const UIEnvironment& UIEnvironment::live() {
  static const UIEnvironment environment = [] {
    UIEnvironment e;
    e.shake = [](QWidget* view) { shakeView(view); };
    // Pops up at the mouse; the view plays no part.
    e.showMenu = [](ui::Menu& menu, QWidget*) { menu.popup(QCursor::pos()); };
    e.hideMenu = [](ui::Menu& menu, QWidget*) { menu.close(); };
    e.present = [](ViewController& presenter, std::shared_ptr<ViewController> presented) {
      presenter.present(std::move(presented), makeDefaultAnimator());
    };
    e.presentBlocking = [](std::shared_ptr<ViewController> controller) {
      // Replaces the window's whole content instead of laying the controller over it, so there is
      // no presenter to dismiss it.
      if (auto* window = mainWindowController()) window->setContentViewController(std::move(controller));
    };
    e.becomeFirstResponder = [](QWidget* responder) {
      if (responder != nullptr) responder->setFocus(Qt::OtherFocusReason);
    };
    e.resignFirstResponder = [](QWidget* responder) {
      if (responder != nullptr) responder->clearFocus();
    };
    e.topViewController = []() -> std::shared_ptr<ViewController> {
      auto* window = mainWindowController();
      if (window == nullptr) return nullptr;
      // A window without content yields null as well, so callers have to check the result.
      return topOfPresentationChain(window->contentViewController());
    };
    e.generateAlert = [](const AlertInfo& info) { return makeAlert(info); };
    e.openApp = [] {
      if (auto* window = mainWindowController()) window->showWindow();
    };
    // There is no Dock to activate first on this platform.
    e.activationHack = [] {};
    return e;
  }();
  return environment;
}

}  // namespace app::shell
