// The app as the bus tests start it: the real program with a small root that writes every action
// to standard output, notes when the main window comes on screen, and (with PEER_OBSERVE=1)
// observes URL requests as soon as it has started. Log lines go to standard error.
#include <QApplication>
#include <QEvent>

#include <cstdio>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/Application.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/RootBinding.h"
#include "app/shell/SingleInstance.h"
#include "platform/dispatch/Queues.h"

namespace {

using namespace app::shell;

class ShowTracer final : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->objectName() == QStringLiteral("mainWindow")) {
      std::puts("window shown");
    }
    return false;
  }
};

}  // namespace

// PEER_SEND_LOCALHOST=<url>: calls the running app's handleURLRequest directly with the flow type
// `localhost`, as a program that is allowed to call but is not the agent would, and leaves.
// PEER_SEND_ENDED=<url>: calls the running app's urlRequestEnded for the URL, as only the agent
// may, and leaves.
int sendAsLocalhost(int argc, char** argv, const QString& url, bool ended) {
  QCoreApplication application(argc, argv);
  const QString name = QStringLiteral("com.corvane.Corvane.devel");
  const app::credentials::url::HandleURLRequestNotification request{url.toStdString(), shared::FlowType::localhost};
  QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/"), name,
                                                     ended ? QStringLiteral("urlRequestEnded") : QStringLiteral("handleURLRequest"));
  call << QVariant::fromValue(request.userInfo());
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
  std::printf("sent: %s\n", reply.type() == QDBusMessage::ReplyMessage ? "ok" : reply.errorMessage().toUtf8().constData());
  return reply.type() == QDBusMessage::ReplyMessage ? 0 : 1;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const QString url = qEnvironmentVariable("PEER_SEND_LOCALHOST"); !url.isEmpty()) return sendAsLocalhost(argc, argv, url, false);
  if (const QString url = qEnvironmentVariable("PEER_SEND_ENDED"); !url.isEmpty()) return sendAsLocalhost(argc, argv, url, true);
  const bool observe = qEnvironmentVariableIntValue("PEER_OBSERVE") == 1;

  LegacyEnvironment record = LegacyEnvironment::live();
  record.setup.log = [](LogType, LogCategory category, const std::string& message, const std::string&,
                        const std::string&, std::int64_t) {
    return architecture::Effect<architecture::Never>::named({category, message}, "log(_:run:)", [category, message](const auto&) {
      std::fprintf(stderr, "log %s: %s\n", std::string(rawValue(category)).c_str(), message.c_str());
    });
  };
  ScopedCurrent current(std::move(record));

  return runApplication(argc, argv, [observe] {
    qApp->installEventFilter(new ShowTracer);
    return initializingRootBinding([observe](const DelegateAction& action) {
      std::printf("action %s\n", architecture::describe(action).c_str());
      if (!std::holds_alternative<DelegateAction::Initialize>(action)) return;
      // As the root does once the app has started.
      platform::dispatch::mainQueue()->post([observe] {
        if (observe) {
          AppDelegate* delegate = applicationDelegate();
          Current()
              .app.observeDistributedNotification(delegate->weak_from_this(),
                                                  AppDelegate::handleURLFromDistributedNotificationSelector())
              .run([](architecture::Never) {});
        }
        std::puts("ready");
      });
    });
  });
}
