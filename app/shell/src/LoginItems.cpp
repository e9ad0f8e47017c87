#include "app/shell/LoginItems.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>
#include <QStringList>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/BoundedFile.h"
#include "shared/dbus/BusContract.h"

namespace app::shell {

namespace {

const QString systemdName = QStringLiteral("org.freedesktop.systemd1");
const QString systemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString systemdManager = QStringLiteral("org.freedesktop.systemd1.Manager");

std::unexpected<LoginItemError> fail(std::string message) { return std::unexpected(LoginItemError{std::move(message)}); }

// More than any unit or desktop entry we write.
constexpr std::size_t kMaxEntrySize = 64u << 10;

// The unit or desktop entry now at `path`, or nothing when there is none. Whatever else stands
// there (a FIFO, a folder, a file far larger than ours) is reported and left alone: it is never
// ours, and reading it must not hold up the app's start. A link there is followed, as systemd
// and the desktop do.
std::expected<std::optional<std::string>, LoginItemError> readExisting(const std::filesystem::path& path) {
  auto text = platform::foundation::readRegularFile(path, kMaxEntrySize, platform::foundation::FinalLink::follow);
  if (text) return std::move(*text);
  if (text.error().kind == platform::foundation::BoundedFileError::Kind::missing) return std::nullopt;
  return fail(path.string() + " cannot be read (" + text.error().text() + "); left as it is");
}

// Writes beside the target and renames over it, so a reader never sees half a file.
std::expected<void, LoginItemError> writeAtomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail("cannot create " + path.parent_path().string() + ": " + error.message());
  if (auto written = platform::foundation::writeFileAtomically(path, text, 0644); !written) {
    return fail("cannot write " + path.string() + " (" + written.error().text() + ")");
  }
  return {};
}

// A path as one word of a unit's command line: quoted, with the specifier character doubled.
std::string unitWord(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A path as the program of a desktop entry's Exec key (quoted; field codes doubled).
std::string execWord(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);) {
    if (each == line) return true;
  }
  return false;
}

std::expected<void, LoginItemError> callSystemd(const QDBusConnection& bus, const char* method, const QVariantList& arguments) {
  auto message = QDBusMessage::createMethodCall(systemdName, systemdPath, systemdManager, QString::fromLatin1(method));
  message.setArguments(arguments);
  const auto reply = bus.call(message, QDBus::Block, 25000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return fail(std::string(method) + " failed: " + reply.errorMessage().toStdString());
  }
  return {};
}

}  // namespace

std::filesystem::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

SessionLoginItems::SessionLoginItems(QDBusConnection bus, std::filesystem::path configHome, std::filesystem::path executable)
    : bus_(std::move(bus)), configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::string SessionLoginItems::unitText(std::string_view identifier) const {
  return "[Unit]\n"
         "Description=" + std::string(identifier) + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + unitWord(executable_.string()) + "\n"
         "Restart=on-failure\n"
         // Stopping or restarting the agent ends the agent alone: an app it started (when the
         // session bus could not start it in a scope of its own) keeps running with its windows.
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string SessionLoginItems::desktopEntryText(std::string_view identifier) const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(identifier) + "\n"
         "Exec=" + execWord(executable_.string()) + "\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, LoginItemError> SessionLoginItems::setEnabled(std::string_view identifier, bool enabled) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) return fail("not an identifier");
  if (!bus_.isConnected()) return fail("no session bus");
  if (bus_.interface()->isServiceRegistered(systemdName).value()) return setUnit(identifier, enabled);
  return setAutostart(identifier, enabled);
}

std::expected<void, LoginItemError> SessionLoginItems::setUnit(std::string_view identifier, bool enabled) {
  const std::string unit = std::string(identifier) + ".service";
  const auto path = configHome_ / "systemd" / "user" / unit;
  const auto read = readExisting(path);
  if (!read) return std::unexpected(read.error());
  const auto& existing = *read;
  if (existing && !hasLine(*existing, "ExecStart=" + unitWord(executable_.string()))) {
    return fail(path.string() + " runs another program; left as it is");
  }
  if (!enabled) {
    if (!existing) return {};
    auto stopped = callSystemd(bus_, "StopUnit", {QString::fromStdString(unit), QStringLiteral("replace")});
    auto disabled = callSystemd(bus_, "DisableUnitFiles", {QStringList{QString::fromStdString(unit)}, false});
    if (!stopped) return stopped;
    return disabled;
  }
  const std::string text = unitText(identifier);
  if (existing != text) {
    if (auto written = writeAtomically(path, text); !written) return written;
  }
  if (auto reloaded = callSystemd(bus_, "Reload", {}); !reloaded) return reloaded;
  if (auto enabledFiles = callSystemd(bus_, "EnableUnitFiles", {QStringList{QString::fromStdString(unit)}, false, false});
      !enabledFiles) {
    return enabledFiles;
  }
  return callSystemd(bus_, "StartUnit", {QString::fromStdString(unit), QStringLiteral("replace")});
}

std::expected<void, LoginItemError> SessionLoginItems::setAutostart(std::string_view identifier, bool enabled) {
  const auto path = configHome_ / "autostart" / (std::string(identifier) + ".desktop");
  const auto read = readExisting(path);
  if (!read) return std::unexpected(read.error());
  const auto& existing = *read;
  if (existing && !hasLine(*existing, "Exec=" + execWord(executable_.string()))) {
    return fail(path.string() + " runs another program; left as it is");
  }
  const QString name = QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size()));
  if (!enabled) {
    std::error_code error;
    if (existing) std::filesystem::remove(path, error);
    // End the running program, when it is ours, and wait for it to let go of its name.
    const QDBusReply<uint> pid = bus_.interface()->servicePid(name);
    if (pid.isValid()) {
      const auto running = shared::dbus::processExecutable(pid.value());
      std::error_code same;
      if (running && std::filesystem::equivalent(*running, executable_, same)) {
        ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
        for (int i = 0; i < 200 && bus_.interface()->isServiceRegistered(name).value(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    if (error) return fail("cannot remove " + path.string() + ": " + error.message());
    return {};
  }
  const std::string text = desktopEntryText(identifier);
  if (existing != text) {
    if (auto written = writeAtomically(path, text); !written) return written;
  }
  if (!bus_.interface()->isServiceRegistered(name).value()) {
    if (!QProcess::startDetached(QString::fromStdString(executable_.string()), {})) {
      return fail("cannot start " + executable_.string());
    }
  }
  return {};
}

}  // namespace app::shell
