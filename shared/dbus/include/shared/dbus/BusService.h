#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/dbus/BusContract.h"

namespace shared::dbus {

// The receiving side of the contract: the object "/" serving one interface (named after this
// program's bundle identifier) with a fixed table of methods. Every call is checked before its
// handler runs: an unknown method or a wrong signature gets an error reply, and a caller that
// fails `checkCaller` gets an access-denied reply and a line in the error log, and nothing else
// happens. Handlers run on the thread that made the service (the GUI thread in the programs).
class BusService {
 public:
  // What a handler answers with an error reply: a D-Bus error name and a message.
  struct Failure {
    std::string errorName;
    std::string message;
  };
  using Handler = std::function<std::expected<void, Failure>(const QVariantList& arguments)>;
  // Who called, of the allowed programs: the executable of the caller's process (none when it
  // can no longer be read) and the caller's connection (its unique name on the bus).
  struct Caller {
    std::optional<std::filesystem::path> executable;
    std::string uniqueName;
  };
  // A handler that also learns who called.
  using CallerHandler = std::function<std::expected<void, Failure>(const QVariantList& arguments, const Caller& caller)>;
  struct Method {
    std::string name;
    std::string signature;  // "", "s" or "a{sv}"
    Handler handler;
    CallerHandler callerHandler = {};  // used in place of `handler` when set
  };
  using Log = std::function<void(const std::string& line)>;

  BusService(QDBusConnection connection, QString interface, Peer allowedCallers, std::vector<Method> methods,
             Log logError);
  ~BusService();  // takes the object off the bus

  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Puts the object on the bus at "/".
  std::expected<void, BusError> exportObject();

  class Object;

 private:
  QDBusConnection connection_;
  std::unique_ptr<Object> object_;
  bool exported_ = false;
};

// The user-info dictionary of an a{sv} argument as the bus delivers it; none for any other value.
std::optional<QVariantMap> asUserInfo(const QVariant& argument);

}  // namespace shared::dbus
