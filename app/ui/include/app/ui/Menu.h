#pragma once

#include <functional>

#include <QMenu>

namespace app::ui {

// The base of the app's context menus; the UI environment shows and hides only these.
class Menu : public QMenu {
 public:
  explicit Menu(const QString& title, QWidget* parent = nullptr) : QMenu(title, parent) {}
};

// The one context menu: a single Paste item, without a shortcut, that calls `onPasteClicked`.
class PasteMenu : public Menu {
 public:
  explicit PasteMenu(QWidget* parent = nullptr);

  // Set by the owner; an owner that the closure refers back to is held weakly.
  std::function<void()> onPasteClicked;

  QAction& pasteItem() { return *pasteItem_; }
  // The item's action: calls `onPasteClicked` once when set.
  void pasteMenuItemClicked();

 private:
  QAction* pasteItem_;
};

}  // namespace app::ui
