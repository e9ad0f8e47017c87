#pragma once

#include <functional>
#include <vector>

#include <QMessageBox>
#include <QPointer>

namespace app::ui {

// The app's confirmation dialog: a window-modal warning on the main window that reports the
// pressed button through `completion`.
class Alert : public QMessageBox {
 public:
  // Responses of the first three buttons, as the platform numbers them.
  static constexpr int firstButtonReturn = 1000;
  static constexpr int secondButtonReturn = 1001;
  static constexpr int thirdButtonReturn = 1002;
  // The narrowest the title and message are laid out.
  static constexpr int kMinimumTextWidth = 320;

  Alert();

  // Called with the response of the button that closed the alert.
  std::function<void(int response)> completion;

  // What a button does besides answering: `cancel` backs out (Escape presses it), `destructive`
  // does what cannot be undone (no key presses it unless the person moved the focus there).
  enum class Role { normal, cancel, destructive };

  // Adds a button; the n-th button added answers 1000 + n - 1. The buttons stay in the order
  // added. Return presses the default button: the cancel button when there is one, else the first
  // button that is not destructive. Escape presses the cancel button, or without one the button
  // titled Cancel.
  QPushButton* addButton(const QString& title, Role role = Role::normal);
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

  // Shows the alert on the main window and returns at once. Without a visible main window
  // nothing is shown and `completion` never runs. When the alert closes, the control that had the
  // keys in the main window gets them back (if it is still there to take them).
  virtual void show();

  // The app shell registers its main window here once it exists.
  static void setMainWindow(QWidget* window);
  static QWidget* mainWindow();

 private:
  void chooseKeyButtons();

  std::vector<QPushButton*> buttons_;
  std::vector<Role> roles_;
  QPointer<QWidget> opener_;
};

}  // namespace app::ui
