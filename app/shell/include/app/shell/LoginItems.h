#pragma once

#include <QDBusConnection>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::shell {

struct LoginItemError {
  std::string message;
  friend bool operator==(const LoginItemError&, const LoginItemError&) = default;
};

// The session's login items: programs that start with the user's session and are kept running.
// Enabling an item registers and starts it; disabling stops and unregisters it, so disabling and
// then enabling restarts it.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual std::expected<void, LoginItemError> setEnabled(std::string_view identifier, bool enabled) = 0;
};

// Records every call, in order, and answers success.
class FakeLoginItems final : public LoginItems {
 public:
  std::expected<void, LoginItemError> setEnabled(std::string_view identifier, bool enabled) override {
    calls.emplace_back(std::string(identifier), enabled);
    return {};
  }
  std::vector<std::pair<std::string, bool>> calls;
};

// Login items on Linux. With a systemd user manager on the session bus, the item is a user unit
// "<identifier>.service" (Restart=on-failure) in $XDG_CONFIG_HOME/systemd/user/, enabled and
// started (or stopped and disabled) over org.freedesktop.systemd1. Without one, it is an XDG
// autostart entry "<identifier>.desktop" in $XDG_CONFIG_HOME/autostart/; enabling also starts the
// program when nobody owns its bus name (the identifier), and disabling ends the running one.
//
// A unit or entry of that name that does not run `executable` belongs to someone else: it is never
// overwritten or removed, and the call fails.
class SessionLoginItems final : public LoginItems {
 public:
  SessionLoginItems(QDBusConnection bus, std::filesystem::path configHome, std::filesystem::path executable);

  std::expected<void, LoginItemError> setEnabled(std::string_view identifier, bool enabled) override;

  // The text of the unit and of the autostart entry for an identifier.
  std::string unitText(std::string_view identifier) const;
  std::string desktopEntryText(std::string_view identifier) const;

 private:
  std::expected<void, LoginItemError> setUnit(std::string_view identifier, bool enabled);
  std::expected<void, LoginItemError> setAutostart(std::string_view identifier, bool enabled);

  QDBusConnection bus_;
  std::filesystem::path configHome_;
  std::filesystem::path executable_;
};

// $XDG_CONFIG_HOME, or ~/.config.
std::filesystem::path configHome();

}  // namespace app::shell
