/*
 * Supplies the app's effects for starting the agent as a login item and for listening to URL
 * requests. Building the record only stores closures; the login items and the request center are
 * touched when an effect runs.
 */
#include "app/shell/AppEnvironment.h"

#include <QDBusConnection>

#include "shared/Config.h"
#include "shared/dbus/BusContract.h"

namespace app::shell {

using architecture::Effect;
using architecture::Never;

// The agent is found relative to the app's own executable: /opt/demo/app gives
// /opt/demo/Contents/LoginItems/CorvaneAgent/corvane-agent.
std::filesystem::path installedAgentExecutable(const std::filesystem::path& appExecutable) {
  return appExecutable.parent_path() / "Contents" / "LoginItems" / "CorvaneAgent" / "corvane-agent";
}

AppEnvironment AppEnvironment::live(std::shared_ptr<LoginItems> loginItems, URLRequestCenter& center) {
  AppEnvironment environment;
  environment.addAgentToLoginItems = [loginItems](const std::optional<shared::CommandLineArgument>& argument) {
    return Effect<Never>::named({argument}, "addAgentToLoginItems(_:run:)", [loginItems, argument](const auto&) {
      const std::string agent = shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
      // A launch by the user restarts the agent; a launch by the agent leaves it running. The
      // outcomes are not examined.
      if (!argument) (void)loginItems->setEnabled(agent, false);
      (void)loginItems->setEnabled(agent, true);
    });
  };
  // Registers for the app's bundle identifier, read when the effect runs; requests posted for
  // another object do not reach the observer. The center is held by plain pointer, so it must
  // outlive the record and its effects. Running the effect twice adds a second delivery.
  environment.observeDistributedNotification = [center = &center](std::weak_ptr<URLRequestObserver> observer,
                                                                   Selector selector) {
    return Effect<Never>::named({observer, selector}, "observeDistributedNotification(_:run:)",
                                [center, observer, selector](const auto&) {
                                  center->addObserver(observer, selector,
                                                      shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS));
                                });
  };
  return environment;
}

namespace {

// The session's login items, made when first used (building the record touches nothing).
class LazySessionLoginItems final : public LoginItems {
 public:
  // The first call connects to the session bus and works out the agent's path; later calls reuse
  // the same object.
  std::expected<void, LoginItemError> setEnabled(std::string_view identifier, bool enabled) override {
    if (!items_) {
      items_ = std::make_unique<SessionLoginItems>(QDBusConnection::sessionBus(), configHome(),
                                                   installedAgentExecutable(shared::dbus::selfExecutable()));
    }
    return items_->setEnabled(identifier, enabled);
  }

 private:
  std::unique_ptr<SessionLoginItems> items_;
};

}  // namespace

const AppEnvironment& AppEnvironment::live() {
  // Made once and shared by later callers, so the login items object is created at most once
  // through this record.
  static const AppEnvironment environment = live(std::make_shared<LazySessionLoginItems>(), URLRequestCenter::shared());
  return environment;
}

}  // namespace app::shell
