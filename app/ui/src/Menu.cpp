/*
 * Builds a menu with a single paste item that reports through onPasteClicked, doing nothing while
 * that callback is empty.
 */
#include "app/ui/Menu.h"

#include "app/ui/LocalizedString.h"

namespace app::ui {

PasteMenu::PasteMenu(QWidget* parent) : Menu(QString(), parent) {
  pasteItem_ = new QAction(QString::fromStdString(LocalizedString::menuItemPaste().text()), this);
  // An empty sequence gives the item no shortcut.
  pasteItem_->setShortcut(QKeySequence());
  QObject::connect(pasteItem_, &QAction::triggered, this, [this] { pasteMenuItemClicked(); });
  addAction(pasteItem_);
}

void PasteMenu::pasteMenuItemClicked() {
  if (onPasteClicked) onPasteClicked();
}

}  // namespace app::ui
