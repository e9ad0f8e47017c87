#include "app/ui/Alert.h"

#include <QPushButton>

namespace app::ui {

namespace {
QPointer<QWidget>& registeredMainWindow() {
  static QPointer<QWidget> window;
  return window;
}
}  // namespace

Alert::Alert() : QMessageBox() {
  setIcon(QMessageBox::Warning);
  QObject::connect(this, &QMessageBox::buttonClicked, this, [this](QAbstractButton* clicked) {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (buttons_[i] == clicked) {
        if (completion) completion(firstButtonReturn + static_cast<int>(i));
        return;
      }
    }
  });
}

QPushButton* Alert::addButton(const QString& title) {
  QPushButton* button = QMessageBox::addButton(title, QMessageBox::AcceptRole);
  buttons_.push_back(button);
  return button;
}

void Alert::show() {
  QWidget* window = mainWindow();
  if (window == nullptr) return;
  setParent(window, windowFlags() | Qt::Sheet | Qt::Dialog);
  setWindowModality(Qt::WindowModal);
  open();
}

void Alert::setMainWindow(QWidget* window) { registeredMainWindow() = window; }

QWidget* Alert::mainWindow() {
  QWidget* window = registeredMainWindow();
  return window != nullptr && window->isVisible() ? window : nullptr;
}

}  // namespace app::ui
