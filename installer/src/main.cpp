// Corvane_Installer: one window that installs the app bundle it carries, for the current user or,
// through the privileged helper, for all users.

#include <QApplication>

#include "installer/InstallerEnvironment.h"
#include "installer/InstallerLog.h"
#include "installer/InstallerWindow.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"

int main(int argc, char** argv) {
  installer::log(platform::log::LogType::standard, "Installer started");

  QApplication application(argc, argv);
  platform::dispatch::setMainQueue(platform::dispatch::QtMainQueue::create());
  // The delegate lives as long as the program.
  static installer::AppDelegate* delegate =
      new installer::AppDelegate(installer::makeInstallerStore(installer::InstallerEnvironment::live()));
  QMetaObject::invokeMethod(&application, [] { delegate->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  const int status = QApplication::exec();
  platform::dispatch::setMainQueue(nullptr);
  return status;
}
