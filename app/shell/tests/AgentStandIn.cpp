// The agent as the whole-app tests need it, copied to where an app looks for its agent's program
// (so that the app's caller check takes it for the agent): it hands one page's URL to the app with
// the flow type `localhost`, as the agent hands a request from its web server, and once the file
// named by its third argument exists, tells the app that the page stopped waiting for it, as the
// agent does when a page's time runs out. Both calls go over its one connection to the session
// bus. Each reply is printed; it ends after the second call, or fails after 120 s.
//
//   corvane-agent <app's bus name> <url> <file>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QThread>
#include <QVariantMap>

#include <chrono>
#include <cstdio>

#include "shared/FlowType.h"
#include "shared/dbus/BusContract.h"

namespace {

namespace dbus = shared::dbus;
using Clock = std::chrono::steady_clock;

QDBusMessage call(const QString& app, std::string_view method, const QString& url) {
  QDBusMessage message = QDBusMessage::createMethodCall(app, dbus::qs(dbus::objectPath), app, dbus::qs(method));
  message << QVariant::fromValue(QVariantMap{{dbus::qs(dbus::key::url), url},
                                             {dbus::qs(dbus::key::flowType), dbus::qs(shared::rawValue(shared::FlowType::localhost))}});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
  std::printf("%s: %s\n", std::string(method).c_str(),
              reply.type() == QDBusMessage::ReplyMessage ? "ok" : reply.errorName().toUtf8().constData());
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication application(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <app's bus name> <url> <file>\n", argv[0]);
    return 2;
  }
  const QString app = QString::fromLocal8Bit(argv[1]);
  const QString url = QString::fromLocal8Bit(argv[2]);
  const QString file = QString::fromLocal8Bit(argv[3]);
  const auto until = Clock::now() + std::chrono::seconds(120);
  // An app that is still starting asks for the request again a moment later.
  for (;;) {
    const QDBusMessage reply = call(app, dbus::method::handleURLRequest, url);
    if (reply.type() == QDBusMessage::ReplyMessage) break;
    if (reply.errorName() != dbus::qs(dbus::notReadyError) || Clock::now() > until) return 1;
    QThread::msleep(200);
  }
  while (!QFileInfo::exists(file)) {
    if (Clock::now() > until) return 1;
    QThread::msleep(20);
  }
  return call(app, dbus::method::urlRequestEnded, url).type() == QDBusMessage::ReplyMessage ? 0 : 1;
}
