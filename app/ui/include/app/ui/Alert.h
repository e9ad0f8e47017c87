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

  // Adds a button; the n-th button added answers 1000 + n - 1.
  QPushButton* addButton(const QString& title);
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

  // Shows the alert on the main window and returns at once. Without a visible main window
  // nothing is shown and `completion` never runs. When the alert closes, the control that had the
  // keys in the main window gets them back (if it is still there to take them).
  virtual void show();

  // The app shell registers its main window here once it exists.
  static void setMainWindow(QWidget* window);
  static QWidget* mainWindow();

 private:
  std::vector<QPushButton*> buttons_;
  QPointer<QWidget> opener_;
};

}  // namespace app::ui
