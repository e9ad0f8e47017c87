#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QTimer>

#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "shared/dbus/BusContract.h"

namespace shared::dbus {

namespace {

std::string text(const QString& s) { return s.toStdString(); }

// One question to the bus daemon about a name, as a plain method call on the connection. A
// connection may be used from any thread, but its QDBusConnectionInterface keeps the last error
// of every call in one shared object, so concurrent questions through it corrupt each other; a
// message of our own shares nothing between callers.
template <class Value>
std::expected<Value, QString> askDaemon(const QDBusConnection& connection, const char* method, const QString& name) {
  auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
  message << name;
  // One question at a time: blocking calls made on one connection from several threads at once
  // corrupt the heap of the bus library's own thread now and then (a test asking from sixteen
  // threads aborted in malloc in about half its runs). Answers are remembered, so questions are
  // few, and the daemon answers each at once.
  static std::mutex oneAtATime;
  const std::lock_guard lock(oneAtATime);
  const QDBusMessage reply = connection.call(message, QDBus::Block, static_cast<int>(callTimeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage) return std::unexpected(reply.errorMessage());
  const QVariant value = reply.arguments().value(0);
  if (!value.canConvert<Value>()) return std::unexpected(QStringLiteral("unexpected reply to ") + QString::fromLatin1(method));
  return value.value<Value>();
}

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

// The user and process of a connection as the bus daemon reports them. Both are taken when the
// connection is made and never change, and the daemon never gives a unique name to a second
// connection while it runs, so they are remembered per unique name: a peer that calls or answers
// many times is looked up on the bus once. The process is remembered with its start time, and a
// remembered entry counts only while that same process still holds the pid; its program is read
// afresh on every check, since a process can replace its program and keep its connection.
struct Credentials {
  uint uid = 0;
  uint pid = 0;
  std::uint64_t started = 0;
};

// The start time of a process (clock ticks since boot; field 22 of /proc/<pid>/stat, counted
// after the command's closing parenthesis, which the command itself may contain).
std::optional<std::uint64_t> processStartTime(unsigned pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

// Entries are kept per bus connection (its name and its own unique name on the bus) and peer;
// the table is emptied when it grows past a few hundred peers.
template <class Value>
class RememberedTable {
 public:
  std::optional<Value> find(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void remember(const std::string& key, const Value& value) {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= limit) entries_.clear();
    entries_.insert_or_assign(key, value);
  }
  void forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  static constexpr std::size_t limit = 512;
  std::mutex mutex_;
  std::map<std::string, Value> entries_;
};

RememberedTable<Credentials>& credentialTable() {
  static RememberedTable<Credentials> table;
  return table;
}

// The allowed programs are the fixed paths of installed programs, named the same on every check:
// each is resolved (links and "..", a component read from the disk at a time) the first time it
// is checked, and its resolved form is kept for the life of the process (never destroyed: a
// check may still run on another thread while the program exits).
const std::filesystem::path& resolvedOnce(const std::filesystem::path& path) {
  static std::mutex mutex;
  static auto* const known = new std::map<std::filesystem::path, std::filesystem::path>();
  const std::lock_guard lock(mutex);
  auto found = known->find(path);
  if (found == known->end()) found = known->emplace(path, resolved(path)).first;
  return found->second;
}

// The owners of well-known names, as unique names. Our programs claim their names without
// queueing and hold them until they end, and the daemon never gives a unique name to a second
// connection, so the owner found once stays the one to call while its connection lives: a
// sender asks the bus once, not before every message. A remembered owner is still checked
// (user, process, program) on every use; it is forgotten when that check fails and when a call
// finds its connection gone, and the bus is asked again. Were a process to let go of a name and
// stay connected, it would still only be sent what it passed the check for.
RememberedTable<QString>& ownerTable() {
  static RememberedTable<QString> table;
  return table;
}

std::string peerKey(const QDBusConnection& connection, const QString& name) {
  return text(connection.name()) + "\n" + text(connection.baseService()) + "\n" + text(name);
}

std::string credentialKey(const QDBusConnection& connection, const QString& uniqueName) {
  return peerKey(connection, uniqueName);
}

// Remembered credentials of a unique name, while their process is still the one that made the
// connection; otherwise none, and the bus is asked again.
std::optional<Credentials> knownCredentials(const QDBusConnection& connection, const QString& uniqueName) {
  // Well-known names move between owners: only unique names are remembered.
  if (!uniqueName.startsWith(QLatin1Char(':'))) return std::nullopt;
  const std::string key = credentialKey(connection, uniqueName);
  auto known = credentialTable().find(key);
  if (!known) return std::nullopt;
  if (processStartTime(known->pid) != known->started) {
    credentialTable().forget(key);
    return std::nullopt;
  }
  return known;
}

void remember(const QDBusConnection& connection, const QString& uniqueName, const Credentials& credentials) {
  if (!uniqueName.startsWith(QLatin1Char(':'))) return;
  credentialTable().remember(credentialKey(connection, uniqueName), credentials);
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
  if (!connection.isConnected()) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  auto credentials = knownCredentials(connection, uniqueName);
  if (!credentials) {
    const auto uid = askDaemon<uint>(connection, "GetConnectionUnixUser", uniqueName);
    if (!uid) {
      return std::unexpected(BusError{BusError::Kind::accessDenied,
                                      "cannot read the user of " + text(uniqueName) + ": " + text(uid.error())});
    }
    if (*uid != ::getuid()) {
      return std::unexpected(BusError{BusError::Kind::accessDenied,
                                      text(uniqueName) + " belongs to user " + std::to_string(*uid)});
    }
    const auto pid = askDaemon<uint>(connection, "GetConnectionUnixProcessID", uniqueName);
    if (!pid) {
      return std::unexpected(BusError{BusError::Kind::accessDenied, "cannot read the process of " + text(uniqueName) +
                                                                        ": " + text(pid.error())});
    }
    const auto started = processStartTime(*pid);
    if (!started) {
      return std::unexpected(BusError{BusError::Kind::accessDenied,
                                      "cannot read the process " + std::to_string(*pid)});
    }
    credentials = Credentials{*uid, *pid, *started};
    remember(connection, uniqueName, *credentials);
  }
  const auto executable = processExecutable(credentials->pid);
  if (!executable) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    "cannot read the program of process " + std::to_string(credentials->pid)});
  }
  // The kernel names a process's program by its absolute path with every link resolved, so an
  // expected path that is already canonical is compared as it is, without reading the disk.
  const std::filesystem::path& actual = *executable;
  for (const auto& allowed : expected.executables) {
    if (allowed == actual || resolvedOnce(allowed) == actual) return {};
  }
  return std::unexpected(BusError{BusError::Kind::accessDenied,
                                  text(uniqueName) + " runs " + actual.string() + ", not an expected program"});
}

namespace {

struct Owner {
  QString uniqueName;
  bool remembered = false;
};

std::expected<Owner, BusError> findOwner(const QDBusConnection& connection, const QString& wellKnownName,
                                         const Peer& expected) {
  if (!connection.isConnected()) return std::unexpected(BusError{BusError::Kind::noBus, "not connected to a bus"});
  const std::string key = peerKey(connection, wellKnownName);
  if (auto remembered = ownerTable().find(key)) {
    if (checkCaller(connection, *remembered, expected)) return Owner{*remembered, true};
    ownerTable().forget(key);
  }
  const auto owner = askDaemon<QString>(connection, "GetNameOwner", wellKnownName);
  if (!owner || owner->isEmpty()) {
    return std::unexpected(BusError{BusError::Kind::noOwner, text(wellKnownName) + " has no owner"});
  }
  if (auto checked = checkCaller(connection, *owner, expected); !checked) {
    return std::unexpected(BusError{BusError::Kind::accessDenied,
                                    "the owner of " + text(wellKnownName) + " failed the check: " + checked.error().message});
  }
  if (owner->startsWith(QLatin1Char(':'))) ownerTable().remember(key, *owner);
  return Owner{*owner, false};
}

// A call that found no connection behind the unique name it was sent to: the owner has ended.
bool ownerGone(const BusError& error) {
  return error.kind == BusError::Kind::callFailed &&
         (error.message.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
          error.message.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

}  // namespace

std::expected<QString, BusError> checkOwner(const QDBusConnection& connection, const QString& wellKnownName,
                                            const Peer& expected) {
  auto owner = findOwner(connection, wellKnownName, expected);
  if (!owner) return std::unexpected(owner.error());
  return owner->uniqueName;
}

void forgetOwner(const QDBusConnection& connection, const QString& wellKnownName) {
  ownerTable().forget(peerKey(connection, wellKnownName));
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
  auto owner = findOwner(connection, wellKnownName, expected);
  if (!owner) return std::unexpected(owner.error());
  auto reply = call(connection, owner->uniqueName, wellKnownName, method, arguments);
  if (reply || !owner->remembered || !ownerGone(reply.error())) return reply;
  // The remembered owner has ended since it was found: the name's owner now, checked afresh.
  forgetOwner(connection, wellKnownName);
  owner = findOwner(connection, wellKnownName, expected);
  if (!owner) return std::unexpected(owner.error());
  return call(connection, owner->uniqueName, wellKnownName, method, arguments);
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

bool whenDisconnected(const QDBusConnection& connection, QObject* context, std::function<void()> ended) {
  // The signal is delivered to a slot: a single-shot timer's start() takes it, and the timer's
  // time-out runs `ended` on the context's thread, outside the bus library's dispatch. The relay
  // goes once it has fired, and with it the hook.
  auto* relay = new QTimer(context);
  relay->setSingleShot(true);
  relay->setInterval(0);
  QObject::connect(relay, &QTimer::timeout, relay, [relay, fired = false, ended = std::move(ended)]() mutable {
    if (fired) return;
    fired = true;
    relay->deleteLater();
    ended();
  });
  QDBusConnection hooked(connection);
  const bool watching =
      hooked.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"), QStringLiteral("org.freedesktop.DBus.Local"),
                     QStringLiteral("Disconnected"), relay, SLOT(start()));
  // The connection is served on a thread of its own: it may have ended before the hook was in
  // place, and then its signal has passed.
  if (!hooked.isConnected()) {
    relay->start();
    return true;
  }
  if (!watching) delete relay;
  return watching;
}

}  // namespace shared::dbus
