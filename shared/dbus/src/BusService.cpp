/*
 * Answers the method calls that reach one object path from a table of methods given at
 * construction. A call is checked for its interface, method name, signature and calling program,
 * in that order, and a handler runs only after the last check has passed. The service owns the
 * virtual object that does this work, while the connection is handed a raw pointer to it, so the
 * object is registered in exportObject and taken off in the destructor before it is freed.
 */
#include "shared/dbus/BusService.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>

namespace shared::dbus {

class BusService::Object final : public QDBusVirtualObject {
 public:
  Object(QString interface, Peer allowed, std::vector<Method> methods, Log logError)
      : interface_(std::move(interface)),
        allowed_(std::move(allowed)),
        methods_(std::move(methods)),
        logError_(std::move(logError)) {}

  QString introspect(const QString& path) const override {
    if (path != qs(objectPath)) return {};
    QString xml = QStringLiteral("<interface name=\"%1\">\n").arg(interface_);
    for (const auto& method : methods_) {
      xml += QStringLiteral("  <method name=\"%1\">").arg(qs(method.name));
      if (!method.signature.empty()) {
        xml += QStringLiteral("<arg direction=\"in\" type=\"%1\"/>").arg(qs(method.signature));
      }
      xml += QStringLiteral("</method>\n");
    }
    return xml + QStringLiteral("</interface>\n");
  }

  // False leaves the message to Qt, which answers with an error of its own; true means it was
  // dealt with here, error replies included. A call may leave its interface out, as D-Bus allows,
  // and is then matched by method name alone.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (!message.interface().isEmpty() && message.interface() != interface_) return false;
    const Method* method = find(message.member());
    if (method == nullptr) {
      reply(connection, message, unknownMethodError, "no method " + message.member().toStdString());
      return true;
    }
    if (message.signature() != qs(method->signature)) {
      reply(connection, message, invalidArgsError,
            method->name + " takes (" + method->signature + "), not (" + message.signature().toStdString() + ")");
      return true;
    }
    // On a received message service() is the sender's unique name, which the bus daemon can trace
    // to a process.
    if (auto checked = checkCaller(connection, message.service(), allowed_); !checked) {
      if (logError_) logError_("Refused " + method->name + " from " + message.service().toStdString() + ": " + checked.error().message);
      reply(connection, message, accessDeniedError, checked.error().message);
      return true;
    }
    // The caller has already passed the check, so an executable that cannot be read here reaches
    // the handler as none and does not refuse the call.
    auto result = method->callerHandler
                      ? method->callerHandler(message.arguments(),
                                              Caller{executableOf(connection, message), message.service().toStdString()})
                      : method->handler(message.arguments());
    if (!result) {
      reply(connection, message, result.error().errorName, result.error().message);
    } else if (!message.isReplyRequired() || message.isDelayedReply()) {
      // Nothing to send.
    } else {
      connection.send(message.createReply());
    }
    return true;
  }

 private:
  static std::optional<std::filesystem::path> executableOf(const QDBusConnection& connection,
                                                           const QDBusMessage& message) {
    const auto* bus = connection.interface();
    if (bus == nullptr) return std::nullopt;
    const QDBusReply<uint> pid = bus->servicePid(message.service());
    if (!pid.isValid()) return std::nullopt;
    return processExecutable(pid.value());
  }

  // The first entry with the name wins, so a second one with another signature would not be
  // reached. The pointer stays good because the table does not change after construction.
  const Method* find(const QString& member) const {
    for (const auto& method : methods_) {
      if (qs(method.name) == member) return &method;
    }
    return nullptr;
  }

  static void reply(const QDBusConnection& connection, const QDBusMessage& message, std::string_view name,
                    const std::string& text) {
    connection.send(message.createErrorReply(qs(name), QString::fromStdString(text)));
  }

  QString interface_;
  Peer allowed_;
  std::vector<Method> methods_;
  Log logError_;
};

BusService::BusService(QDBusConnection connection, QString interface, Peer allowedCallers, std::vector<Method> methods,
                       Log logError)
    : connection_(std::move(connection)),
      object_(std::make_unique<Object>(std::move(interface), std::move(allowedCallers), std::move(methods),
                                       std::move(logError))) {}

// The body runs before object_ is destroyed, so the connection lets go of the pointer first.
// Without a successful export nothing is unregistered, which leaves alone an object someone else
// may have at that path.
BusService::~BusService() {
  if (exported_) connection_.unregisterObject(qs(objectPath));
}

std::expected<void, BusError> BusService::exportObject() {
  if (!connection_.isConnected()) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  if (!connection_.registerVirtualObject(qs(objectPath), object_.get(), QDBusConnection::SingleNode)) {
    return std::unexpected(BusError{BusError::Kind::callFailed, "cannot export the object " + std::string(objectPath)});
  }
  exported_ = true;
  return {};
}

// A map built in this process is already a QVariantMap; one off the wire is a QDBusArgument, whose
// signature is compared before it is unpacked, so a{ss} gives none.
std::optional<QVariantMap> asUserInfo(const QVariant& argument) {
  if (argument.metaType().id() == QMetaType::QVariantMap) return argument.toMap();
  if (argument.canConvert<QDBusArgument>()) {
    const auto bus = argument.value<QDBusArgument>();
    if (bus.currentSignature() != QStringLiteral("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(bus);
  }
  return std::nullopt;
}

}  // namespace shared::dbus
