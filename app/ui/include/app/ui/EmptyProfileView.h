#pragma once

#include <functional>

#include <QWidget>

#include "app/ui/Buttons.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

// Fills the main window while there is no profile: an invitation, a button that starts adding a
// profile, and the platform promotion at the bottom.
class EmptyProfileView : public QWidget {
 public:
  explicit EmptyProfileView(QWidget* parent = nullptr);

  // Run by the call-to-action button; nothing happens while unset.
  std::function<void()> onDidTapAddProfile;

  shared::ui::Label& title() { return *title_; }
  ImageTextButton& callToAction() { return *button_; }
  // The slot the platform promotion fills (an empty widget until it is built).
  QWidget& platformPromotion() { return *promotion_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void paintBackground();
  void layOut();

  QWidget* container_;
  shared::ui::Label* title_;
  ImageTextButton* button_;
  QWidget* promotion_;
};

}  // namespace app::ui
