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

QPushButton* Alert::addButton(const QString& title, Role role) {
  // One role for every button keeps them in the order added, whatever the desktop's button order.
  QPushButton* button = QMessageBox::addButton(title, QMessageBox::AcceptRole);
  buttons_.push_back(button);
  roles_.push_back(role);
  chooseKeyButtons();
  return button;
}

void Alert::chooseKeyButtons() {
  const QString cancelTitle = QString::fromStdString(LocalizedString::alertCancel().text());
  QPushButton* marked = nullptr;    // the first button marked as the way back
  QPushButton* titled = nullptr;    // else the first safe one titled Cancel
  QPushButton* firstSafe = nullptr;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    QPushButton* button = buttons_[i];
    const bool destructive = roles_[i] == Role::destructive;
    // Return never reaches a destructive button, not even with the focus on it: only Space or a
    // click chooses it. Nor does the dialog make it the default when no other button is.
    button->setAutoDefault(!destructive);
    if (destructive) continue;
    if (roles_[i] == Role::cancel && marked == nullptr) marked = button;
    if (button->text() == cancelTitle && titled == nullptr) titled = button;
    if (firstSafe == nullptr) firstSafe = button;
  }
  // As with the platform's alerts, Return presses the first button unless one is the way back.
  QPushButton* byReturn = marked != nullptr ? marked : firstSafe;
  QPushButton* byEscape = marked != nullptr ? marked : titled;
  for (QPushButton* button : buttons_) button->setDefault(button == byReturn);
  if (byReturn != nullptr) setDefaultButton(byReturn);
  if (byEscape != nullptr) setEscapeButton(byEscape);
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
