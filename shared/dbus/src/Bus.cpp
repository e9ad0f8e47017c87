#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <unistd.h>

#include <array>
#include <climits>
#include <system_error>

#include "shared/dbus/BusContract.h"

namespace shared::dbus {

namespace {

std::string text(const QString& s) { return s.toStdString(); }

std::optional<std::filesystem::path> readLink(const std::string& link) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (length <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical;
}

}  // namespace

std::filesystem::path selfExecutable() { return readLink("/proc/self/exe").value_or(std::filesystem::path()); }

std::optional<std::filesystem::path> processExecutable(unsigned pid) {
  auto path = readLink("/proc/" + std::to_string(pid) + "/exe");
  // A replaced or removed program reads back with this suffix; it is not the installed one.
  if (!path || path->native().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::expected<void, BusError> checkCaller(const QDBusConnection& connection, const QString& uniqueName,
                                          const Peer& expected) {
  auto* bus = connection.interface();
  if (bus == nullptr) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  const QDBusReply<uint> uid = bus->serviceUid(uniqueName);
  if (!uid.isValid()) {
    return std::unexpected(
        BusError{BusError::Kind::accessDenied, "cannot read the user of " + text(uniqueName) + ": " + text(uid.error().message())});
  }
  if (uid.value() != ::getuid()) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    text(uniqueName) + " belongs to user " + std::to_string(uid.value())});
  }
  const QDBusReply<uint> pid = bus->servicePid(uniqueName);
  if (!pid.isValid()) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    "cannot read the process of " + text(uniqueName) + ": " + text(pid.error().message())});
  }
  const auto executable = processExecutable(pid.value());
  if (!executable) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    "cannot read the program of process " + std::to_string(pid.value())});
  }
  const auto actual = resolved(*executable);
  for (const auto& allowed : expected.executables) {
    if (resolved(allowed) == actual) return {};
  }
  return std::unexpected(BusError{BusError::Kind::accessDenied,
                                  text(uniqueName) + " runs " + actual.string() + ", not an expected program"});
}

std::expected<QString, BusError> checkOwner(const QDBusConnection& connection, const QString& wellKnownName,
                                            const Peer& expected) {
  auto* bus = connection.interface();
  if (bus == nullptr) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  const QDBusReply<QString> owner = bus->serviceOwner(wellKnownName);
  if (!owner.isValid() || owner.value().isEmpty()) {
    return std::unexpected(BusError{BusError::Kind::noOwner, text(wellKnownName) + " has no owner"});
  }
  if (auto checked = checkCaller(connection, owner.value(), expected); !checked) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    "the owner of " + text(wellKnownName) + " failed the check: " + checked.error().message});
  }
  return owner.value();
}

std::expected<std::optional<std::string>, BusError> readText(const QVariantMap& userInfo, std::string_view key) {
  const auto found = userInfo.constFind(qs(key));
  if (found == userInfo.constEnd() || found->metaType().id() != QMetaType::QString) return std::optional<std::string>();
  std::string value = found->toString().toStdString();
  if (value.size() > maxTextBytes) {
    return std::unexpected(BusError{BusError::Kind::invalidArgs, "the value of " + std::string(key) + " is too long"});
  }
  return std::optional<std::string>(std::move(value));
}

QVariantMap userInfo(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  QVariantMap map;
  for (const auto& [key, value] : entries) map.insert(qs(key), qs(value));
  return map;
}

std::expected<QDBusMessage, BusError> call(const QDBusConnection& connection, const QString& destination,
                                           const QString& interface, std::string_view method,
                                           const QVariantList& arguments) {
  if (!connection.isConnected()) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  auto message = QDBusMessage::createMethodCall(destination, qs(objectPath), interface, qs(method));
  message.setArguments(arguments);
  const QDBusMessage reply = connection.call(message, QDBus::Block, static_cast<int>(callTimeout.count()));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const auto kind = reply.errorName() == qs(accessDeniedError) ? BusError::Kind::accessDenied
                      : reply.errorName() == qs(invalidArgsError) ? BusError::Kind::invalidArgs
                                                                  : BusError::Kind::callFailed;
    return std::unexpected(BusError{kind, text(reply.errorName()) + ": " + text(reply.errorMessage())});
  }
  return reply;
}

std::expected<QDBusMessage, BusError> callChecked(const QDBusConnection& connection, const QString& wellKnownName,
                                                  const Peer& expected, std::string_view method,
                                                  const QVariantList& arguments) {
  auto owner = checkOwner(connection, wellKnownName, expected);
  if (!owner) return std::unexpected(owner.error());
  return call(connection, *owner, wellKnownName, method, arguments);
}

std::expected<void, BusError> claimName(const QDBusConnection& connection, const QString& name) {
  auto* bus = connection.interface();
  if (bus == nullptr) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      bus->registerService(name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    return std::unexpected(BusError{BusError::Kind::callFailed, "cannot ask for " + text(name) + ": " + text(reply.error().message())});
  }
  if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    return std::unexpected(BusError{BusError::Kind::nameTaken, text(name) + " is owned by another process"});
  }
  return {};
}

}  // namespace shared::dbus
