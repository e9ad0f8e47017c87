/*
 * Shows a centered, wrapping text with a button below it that opens the app's download address.
 * The constructor styles both, stacks them in a layout and connects the button. A click then reads
 * the address from the shared configuration, checks it, logs the outcome and hands it to the
 * current environment to open. Nothing is kept between clicks, so each one reads the configuration
 * anew.
 */
#include "app/profiles/home/PlatformPromotionView.h"

#include <QUrl>
#include <QVBoxLayout>

#include "app/shell/LegacyEnvironment.h"
#include "app/ui/LocalizedString.h"
#include "shared/Config.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"

namespace app::profiles::home {

namespace L = shared::ui::LabelStyle;
namespace T = shared::ui::TextButtonStyle;
namespace sui = shared::ui;
using namespace shared::ui::Spacing;
using ui::LocalizedString;

PlatformPromotionView::PlatformPromotionView()
    : callToActionLabel_(new sui::Label(this)), callToActionTextButton_(new sui::TextButton(this)) {
  setUpViews();
}

void PlatformPromotionView::setUpViews() {
  sui::layerBackgroundColor(Qt::transparent)(*this);
  sui::composedStyle(L::plain(), L::centered(), L::wrapping(), L::font(sui::font(QStringLiteral("Overpass"), 15)),
                     L::text(QString::fromStdString(LocalizedString::platformPromotionCallToActionDesktop().text())))(
      *callToActionLabel_);
  sui::composedStyle(
      T::font(sui::font(QStringLiteral("Overpass"), 13)), T::textColor(QColor(29, 136, 236)),
      T::text(QString::fromStdString(LocalizedString::platformPromotionCallToActionViewAvailablePlatforms().text())))(
      *callToActionTextButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, spacing16, 0, spacing16);
  layout->setSpacing(0);
  layout->addWidget(callToActionLabel_);
  // The alignment keeps the button at its own width in the middle; without it the layout could
  // stretch it across the view.
  layout->addWidget(callToActionTextButton_, 0, Qt::AlignHCenter);
  QObject::connect(callToActionTextButton_, &QAbstractButton::clicked, this, [this] { didTapCallToActionTextButton(); });
}

void PlatformPromotionView::didTapCallToActionTextButton() {
  const auto& current = shell::Current();
  const QString text = QString::fromStdString(shared::configValue(shared::ConfigKey::XCCONFIG_APP_DOWNLOAD_URL));
  const QUrl url(text, QUrl::StrictMode);
  auto log = [&current](shell::LogType type, const std::string& message, int line) {
    current.setup.log(type, shell::LogCategory::ui, message, __FILE__, "didTapCallToActionTextButton()", line)
        .run([](architecture::Never) {});
  };
  // StrictMode refuses badly encoded text, but a relative address such as downloads/app is still a
  // valid QUrl, so the scheme has to be checked as well.
  if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
    log(shell::LogType::error, "Failed to create downloads URL", __LINE__);
    return;
  }
  log(shell::LogType::standard, "Opening downloads URL: " + url.toString().toStdString(), __LINE__);
  current.openURL(url).run([](architecture::Never) {});
}

}  // namespace app::profiles::home
