#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/shell/AlertInfo.h"
#include "app/shell/ViewController.h"
#include "app/ui/Alert.h"
#include "app/ui/Menu.h"

namespace app::shell {

class WindowController;

// Window-system actions that views, controllers and the application delegate perform through
// the dependency record. Unlike the record's other members these are plain functions: they act
// at once, on the GUI thread, and return synchronously.
struct UIEnvironment {
  std::function<void(QWidget* view)> shake;
  std::function<void(ui::Menu& menu, QWidget* view)> showMenu;
  std::function<void(ui::Menu& menu, QWidget* view)> hideMenu;
  std::function<void(ViewController& presenter, std::shared_ptr<ViewController> presented)> present;
  std::function<void(std::shared_ptr<ViewController> controller)> presentBlocking;
  std::function<void(QWidget* responder)> becomeFirstResponder;
  std::function<void(QWidget* responder)> resignFirstResponder;
  std::function<std::shared_ptr<ViewController>()> topViewController;
  std::function<std::unique_ptr<ui::Alert>(const AlertInfo& info)> generateAlert;
  std::function<void()> openApp;
  std::function<void()> activationHack;

  // The live functions, built once on first use. They reach the main window through the
  // application delegate's window controller.
  static const UIEnvironment& live();
};

// The end of the presentation chain that starts at `root`: the last controller presented, then
// the last one that controller presents, and so on.
std::shared_ptr<ViewController> topOfPresentationChain(std::shared_ptr<ViewController> root);

// The alert an AlertInfo describes: headline and text (empty when absent), a warning, a button
// for each of the first three actions; the n-th button's response runs the n-th action. The
// cancel action's button is the one Return and Escape press; a destructive one only a click or
// Space on it chooses.
std::unique_ptr<ui::Alert> makeAlert(const AlertInfo& info);

// The horizontal shake of a view: from x - 10 to x + 10 around its position, 80 ms each way,
// there and back three times.
void shakeView(QWidget* view);

}  // namespace app::shell
