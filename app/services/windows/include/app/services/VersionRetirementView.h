#pragma once

#include <QWidget>

#include "app/services/ServiceWindows.h"
#include "architecture/Cancellable.h"

namespace app::ui {
class IconTitleButton;
}
namespace shared::ui {
class Label;
}

namespace app::services {

// The retirement notice: a centred call to action, and under it the update and info buttons
// side by side. The info button hides once its link has proved unusable.
class VersionRetirementView : public QWidget {
 public:
  explicit VersionRetirementView(VersionRetirementStore store, QWidget* parent = nullptr);
  ~VersionRetirementView() override;

  void didTapUpdateButton();
  void didTapInfoButton();

  shared::ui::Label& descriptionLabel() { return *descriptionLabel_; }
  app::ui::IconTitleButton& updateButton() { return *updateButton_; }
  app::ui::IconTitleButton& infoButton() { return *infoButton_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layOut();

  shared::ui::Label* descriptionLabel_;
  app::ui::IconTitleButton* updateButton_;
  app::ui::IconTitleButton* infoButton_;
  VersionRetirementStore store_;
  architecture::CancellableBag subscriptions_;
};

// Hosts the notice, 900 wide, on a background that follows the appearance. Logs "deinit" when it
// goes.
class VersionRetirementViewController : public shell::ViewController {
 public:
  explicit VersionRetirementViewController(VersionRetirementStore store);
  ~VersionRetirementViewController() override;

  VersionRetirementView& versionRetirementView() { return *versionRetirementView_; }
  QWidget& backgroundView() { return *backgroundView_; }

 protected:
  QWidget* loadView() override;

 private:
  QWidget* backgroundView_;
  VersionRetirementStore store_;
  VersionRetirementView* versionRetirementView_;
};

}  // namespace app::services
