/*
 * Decides how each action changes the installer's state and which effect follows. The state starts
 * at initializing, goes through showWindow to the install buttons, then to progress and on to
 * success or failure; a failure can lead back to the buttons. Effects answer with another action,
 * so the admin check and the install results come back through the same reduce function. Most
 * branches test the current state first, and there a late or repeated action changes nothing.
 */
#include <type_traits>
#include <variant>

#include "installer/Installer.h"
#include "installer/InstallerEnvironment.h"
#include "shared/Config.h"

namespace installer {

using architecture::Case;
using architecture::Effect;

std::string configValue(ConfigKey key) { return shared::infoValue(rawValue(key)); }

namespace {

template <class C>
bool is(const InstallerState& state) {
  return std::holds_alternative<C>(state);
}

// Both install roads end in the same two actions: true becomes installSucceeded, false becomes
// installFailed.
Effect<InstallerAction> mapInstall(const Effect<bool>& install) {
  return install.map<InstallerAction>(
      [](bool succeeded) { return succeeded ? InstallerAction::installSucceeded() : InstallerAction::installFailed(); });
}

Effect<InstallerAction> reduce(InstallerState& state, const InstallerAction& action,
                               const InstallerEnvironment& environment) {
  return std::visit(
      [&](const auto& which) -> Effect<InstallerAction> {
        using A = std::decay_t<decltype(which)>;
        if constexpr (std::is_same_v<A, Case<"applicationLaunched">>) {
          if (!is<Case<"initializing">>(state)) return Effect<InstallerAction>::none();
          return environment.isUserAdmin.map<InstallerAction>(
              [](bool isUserAdmin) { return InstallerAction::setIsUserAdmin(isUserAdmin); });
        } else if constexpr (std::is_same_v<A, Case<"setIsUserAdmin", bool>>) {
          // The answer counts only while initializing, so a second one cannot bring showWindow
          // back later.
          if (is<Case<"initializing">>(state)) state = InstallerState::showWindow(which.value);
        } else if constexpr (std::is_same_v<A, Case<"windowDidShow">>) {
          state = InstallerState::showInstallButtons();
        } else if constexpr (std::is_same_v<A, Case<"installForAllUsers">>) {
          if (!is<Case<"showInstallButtons">>(state)) return Effect<InstallerAction>::none();
          // Leaving showInstallButtons before the effect is handed out closes the guard above: a
          // second click finds showInstallInProgress and starts no second install.
          state = InstallerState::showInstallInProgress();
          return mapInstall(environment.installForAllUsers);
        } else if constexpr (std::is_same_v<A, Case<"installForCurrentUser">>) {
          if (!is<Case<"showInstallButtons">>(state)) return Effect<InstallerAction>::none();
          state = InstallerState::showInstallInProgress();
          return mapInstall(environment.installForCurrentUser);
        } else if constexpr (std::is_same_v<A, Case<"installFailed">>) {
          if (is<Case<"showInstallInProgress">>(state)) state = InstallerState::showInstallFailed();
        } else if constexpr (std::is_same_v<A, Case<"installSucceeded">>) {
          if (is<Case<"showInstallInProgress">>(state)) state = InstallerState::showInstallSucceeded();
        } else if constexpr (std::is_same_v<A, Case<"returnToStart">>) {
          if (is<Case<"showInstallFailed">>(state)) state = InstallerState::showInstallButtons();
        } else if constexpr (std::is_same_v<A, Case<"quit">>) {
          // Taken in every state, and the state stays as it is.
          return environment.quit.map<InstallerAction>();
        }
        return Effect<InstallerAction>::none();
      },
      static_cast<const InstallerAction::variant&>(action));
}

}  // namespace

const InstallerReducer& installerReducer() {
  static const InstallerReducer reducer(reduce);
  return reducer;
}

}  // namespace installer
