#include "app/ui/Alert.h"

#include <QLabel>
#include <QPushButton>

#include "app/ui/LocalizedString.h"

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
  QObject::connect(this, &QDialog::finished, this, [this] {
    QWidget* opener = opener_;
    opener_ = nullptr;
    if (opener != nullptr && opener->isVisible() && opener->isEnabled()) opener->setFocus(Qt::OtherFocusReason);
  });
}

QPushButton* Alert::addButton(const QString& title) {
  QPushButton* button = QMessageBox::addButton(title, QMessageBox::AcceptRole);
  buttons_.push_back(button);
  // As with the platform's alerts: Return presses the first button, Escape the one titled Cancel.
  if (buttons_.size() == 1) setDefaultButton(button);
  if (title == QString::fromStdString(LocalizedString::alertCancel().text())) setEscapeButton(button);
  return button;
}

void Alert::show() {
  QWidget* window = mainWindow();
  if (window == nullptr) return;
  opener_ = window->focusWidget();
  setParent(window, windowFlags() | Qt::Sheet | Qt::Dialog);
  setWindowModality(Qt::WindowModal);
  // Wide enough that the title and the message read as lines, not as a narrow column.
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
    if (auto* label = findChild<QLabel*>(QString::fromLatin1(name))) label->setMinimumWidth(kMinimumTextWidth);
  }
  open();
}

void Alert::setMainWindow(QWidget* window) { registeredMainWindow() = window; }

QWidget* Alert::mainWindow() {
  QWidget* window = registeredMainWindow();
  return window != nullptr && window->isVisible() ? window : nullptr;
}

}  // namespace app::ui
