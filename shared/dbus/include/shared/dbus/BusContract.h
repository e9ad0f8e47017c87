#pragma once

// The contract between the app and its agent on the session bus. Each program owns its bundle
// identifier (from its Info dictionary) as a well-known bus name, exports one object at "/" and
// serves one interface named after that same identifier. Calls are unicast: a sender first
// resolves the receiver's well-known name to its current owner, checks that owner, and then calls
// the owner's unique name, so a program that squats on the name never receives anything.
//
//   app    (name and interface = the app's bundle identifier)
//     handleURLRequest(a{sv})  the agent hands over a URL: "urlKey" (s), "flowTypeKey" (s)
//     reopen()                  a second start of the app asks the first one to show its window
//     urlRequestEnded(a{sv})    the agent answered a page itself (its time-out, its stop): nobody
//                               waits for the answer to "urlKey" (s) any more; only the agent calls
//   agent  (name and interface = the agent's bundle identifier)
//     handleURLResponse(a{sv})  the app's answer: "urlKey", "redirectURLKey", "errorMessageKey"
//     handleSchemeURL(s)        a URL-scheme event handed to the running agent
//
// Every receiver checks every caller: the caller's Unix user must be ours and the executable of
// its process (/proc/<pid>/exe) must be the installed peer program.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared::dbus {

inline constexpr std::string_view objectPath = "/";

namespace method {
inline constexpr std::string_view handleURLRequest = "handleURLRequest";
inline constexpr std::string_view reopen = "reopen";
inline constexpr std::string_view urlRequestEnded = "urlRequestEnded";
inline constexpr std::string_view handleURLResponse = "handleURLResponse";
inline constexpr std::string_view handleSchemeURL = "handleSchemeURL";
}  // namespace method

namespace key {
inline constexpr std::string_view url = "urlKey";
inline constexpr std::string_view flowType = "flowTypeKey";
inline constexpr std::string_view redirectURL = "redirectURLKey";
inline constexpr std::string_view errorMessage = "errorMessageKey";
}  // namespace key

// The longest text a receiver accepts in one argument or user-info value, in bytes of UTF-8.
inline constexpr std::size_t maxTextBytes = 64 * 1024;

// How long a sender waits for a reply.
inline constexpr std::chrono::milliseconds callTimeout{5000};

// The one error type of the bus layer.
struct BusError {
  enum class Kind {
    noBus,          // no session bus to connect to
    nameTaken,      // the well-known name has another owner
    noOwner,        // nobody owns the name being called
    accessDenied,   // the peer failed the caller or owner check
    invalidArgs,    // wrong signature, or a text over the limit
    callFailed,     // the call itself failed or the receiver answered with an error
  };
  Kind kind;
  std::string message;

  friend bool operator==(const BusError&, const BusError&) = default;
};

// D-Bus error names for the replies a receiver sends.
inline constexpr std::string_view accessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::string_view invalidArgsError = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view unknownMethodError = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view failedError = "org.freedesktop.DBus.Error.Failed";
// The app owns its name but does not take URL requests yet (it is starting): ask again shortly.
inline constexpr std::string_view notReadyError = "com.corvane.Error.NotReady";

// The programs a peer may be: the canonical paths of their executables.
struct Peer {
  std::vector<std::filesystem::path> executables;
};

// The executable of this process, as /proc/self/exe names it.
std::filesystem::path selfExecutable();

// The executable of a process, as /proc/<pid>/exe names it; none when it cannot be read or when
// the file has been deleted since the process started.
std::optional<std::filesystem::path> processExecutable(unsigned pid);

// Checks the connection behind `uniqueName` (":1.42"): its Unix user must be this process's and
// its executable one of `expected`. The error says which test failed.
std::expected<void, BusError> checkCaller(const QDBusConnection& connection, const QString& uniqueName,
                                          const Peer& expected);

// Resolves `wellKnownName` to its owner and checks that owner as `checkCaller` does. Gives the
// owner's unique name, the one to call. The owner is asked of the bus once and remembered for the
// connection while it passes the check (names are held for a program's life); `forgetOwner` drops
// it when a message to it finds it gone.
std::expected<QString, BusError> checkOwner(const QDBusConnection& connection, const QString& wellKnownName,
                                            const Peer& expected);
void forgetOwner(const QDBusConnection& connection, const QString& wellKnownName);

// Reads a text under `key` of a user-info dictionary: none when the key is missing or its value is
// not a string; an error when the text is longer than maxTextBytes.
std::expected<std::optional<std::string>, BusError> readText(const QVariantMap& userInfo, std::string_view key);

// A user-info dictionary from pairs of key and text.
QVariantMap userInfo(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

// Calls `method` of `interface` on the object "/" of `destination` and waits for the reply.
std::expected<QDBusMessage, BusError> call(const QDBusConnection& connection, const QString& destination,
                                           const QString& interface, std::string_view method,
                                           const QVariantList& arguments);

// Checks the owner of `wellKnownName` against `expected`, then calls its unique name. Nothing is
// sent when the check fails. When a remembered owner has ended, the name's owner now is found and
// checked, and called once more.
std::expected<QDBusMessage, BusError> callChecked(const QDBusConnection& connection, const QString& wellKnownName,
                                                  const Peer& expected, std::string_view method,
                                                  const QVariantList& arguments);

// Asks the bus for `name` without queueing: the name is ours, or it has another owner.
std::expected<void, BusError> claimName(const QDBusConnection& connection, const QString& name);

// Runs `ended` once, in a later turn of `context`'s event loop, when `connection` to its bus ends
// (the bus daemon has exited or dropped it), or has ended already. The bus library reports the
// end on the connection itself, as the local signal org.freedesktop.DBus.Local.Disconnected.
// Nothing is watched once `context` is gone. False when the connection could not be watched.
bool whenDisconnected(const QDBusConnection& connection, QObject* context, std::function<void()> ended);

// A text as a QString.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace shared::dbus
