// The Corvane app, bound to its root store.
#include <QGuiApplication>

#include "app/root/RootBinding.h"
#include "app/shell/SingleInstance.h"
#include "shared/Config.h"

int main(int argc, char** argv) {
  // The desktop entry the installer writes is named after the bundle identifier; naming it here
  // lets the desktop match the app's windows to its menu entry and icon.
  QGuiApplication::setDesktopFileName(
      QString::fromStdString(shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS)));
  return app::shell::runApplication(argc, argv, [] { return app::root::appRootBinding(); });
}
