// A stand-in for the browser agent on the test's private bus. It owns the agent's name, serves
// "handleURLResponse" (printing every answer it gets, one line per entry in wire order) and, in
// the "request" mode, hands one URL to the app.
//
//   agent_peer request <app name> <agent name> <app executable> <url> <flow type> [then]
//   agent_peer listen  <agent name> <app executable> <milliseconds>
//
// After the request, `then` says what the peer does: `wait` (the default) waits up to 10 s for
// the answer; `exit` leaves at once; `stay` waits to be killed; `release` gives up the agent's
// name, prints "released" and waits to be killed.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

#include <cstdio>
#include <string>

#include "shared/dbus/BusService.h"

namespace dbus = shared::dbus;

namespace {

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 5) return 2;
  const bool request = args[1] == QStringLiteral("request");
  const QString agentName = request ? args[3] : args[2];
  const std::filesystem::path appExecutable = (request ? args[4] : args[3]).toStdString();
  const dbus::Peer app{{appExecutable}};
  auto bus = QDBusConnection::sessionBus();

  if (auto claimed = dbus::claimName(bus, agentName); !claimed) {
    print("name " + claimed.error().message);
    return 1;
  }
  dbus::BusService service(
      bus, agentName, app,
      {{std::string(dbus::method::handleURLResponse), "a{sv}",
        [&](const QVariantList& arguments) -> std::expected<void, dbus::BusService::Failure> {
          // Entries in the order they came over the wire.
          const auto argument = arguments.value(0).value<QDBusArgument>();
          argument.beginMap();
          while (!argument.atEnd()) {
            QString key;
            QDBusVariant value;
            argument.beginMapEntry();
            argument >> key >> value;
            argument.endMapEntry();
            print("entry " + key.toStdString() + "=" + value.variant().toString().toStdString());
          }
          argument.endMap();
          print("answered");
          if (request) QTimer::singleShot(0, &application, &QCoreApplication::quit);
          return {};
        }}},
      [](const std::string& line) { print("log " + line); });
  if (auto exported = service.exportObject(); !exported) {
    print("export " + exported.error().message);
    return 1;
  }

  if (request) {
    const auto sent = dbus::callChecked(
        bus, args[2], app, dbus::method::handleURLRequest,
        {dbus::userInfo({{dbus::key::url, args[5].toStdString()}, {dbus::key::flowType, args[6].toStdString()}})});
    print(sent ? "sent" : "refused " + sent.error().message);
    if (!sent) return 0;
    const QString then = args.value(7, QStringLiteral("wait"));
    if (then == QStringLiteral("exit")) return 0;
    if (then == QStringLiteral("release")) {
      if (auto* daemon = bus.interface(); daemon == nullptr || !daemon->unregisterService(agentName)) return 1;
      print("released");
    }
    if (then == QStringLiteral("wait")) QTimer::singleShot(10000, &application, &QCoreApplication::quit);
  } else {
    print("ready");
    QTimer::singleShot(args[4].toInt(), &application, &QCoreApplication::quit);
  }
  return QCoreApplication::exec();
}
