#pragma once

#include <QWidget>

#include "shared/ui/Button.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::home {

// Tells the user the app exists for other platforms, with a link to the download page (the
// build's "XCCONFIG_APP_DOWNLOAD_URL").
class PlatformPromotionView : public QWidget {
 public:
  PlatformPromotionView();

  shared::ui::Label& callToActionLabel() { return *callToActionLabel_; }
  shared::ui::TextButton& callToActionTextButton() { return *callToActionTextButton_; }

  // The link's action: logs and opens the download page, or logs why it cannot.
  void didTapCallToActionTextButton();

 private:
  void setUpViews();

  shared::ui::Label* callToActionLabel_;
  shared::ui::TextButton* callToActionTextButton_;
};

}  // namespace app::profiles::home
