// The installer's store vocabulary: its states, its actions, its configuration keys and the
// reducer that walks one installation from launch to the result.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/Reducer.h"
#include "architecture/ValueText.h"

namespace installer {

struct InstallerEnvironment;

// Where the window stands. `showWindow` carries the administrator answer for the window's first
// render and is left at once for `showInstallButtons`.
struct InstallerState
    : std::variant<architecture::Case<"showWindow", bool>, architecture::Case<"initializing">,
                   architecture::Case<"showInstallButtons">, architecture::Case<"showInstallInProgress">,
                   architecture::Case<"showInstallFailed">, architecture::Case<"showInstallSucceeded">> {
  using variant::variant;
  static InstallerState showWindow(bool isUserAdmin) { return InstallerState(architecture::Case<"showWindow", bool>{isUserAdmin}); }
  static InstallerState initializing() { return InstallerState(architecture::Case<"initializing">{}); }
  static InstallerState showInstallButtons() { return InstallerState(architecture::Case<"showInstallButtons">{}); }
  static InstallerState showInstallInProgress() { return InstallerState(architecture::Case<"showInstallInProgress">{}); }
  static InstallerState showInstallFailed() { return InstallerState(architecture::Case<"showInstallFailed">{}); }
  static InstallerState showInstallSucceeded() { return InstallerState(architecture::Case<"showInstallSucceeded">{}); }
};

struct InstallerAction
    : std::variant<architecture::Case<"setIsUserAdmin", bool>, architecture::Case<"applicationLaunched">,
                   architecture::Case<"windowDidShow">, architecture::Case<"installForAllUsers">,
                   architecture::Case<"installForCurrentUser">, architecture::Case<"installFailed">,
                   architecture::Case<"returnToStart">, architecture::Case<"installSucceeded">,
                   architecture::Case<"quit">> {
  using variant::variant;
  static InstallerAction setIsUserAdmin(bool isUserAdmin) { return InstallerAction(architecture::Case<"setIsUserAdmin", bool>{isUserAdmin}); }
  static InstallerAction applicationLaunched() { return InstallerAction(architecture::Case<"applicationLaunched">{}); }
  static InstallerAction windowDidShow() { return InstallerAction(architecture::Case<"windowDidShow">{}); }
  static InstallerAction installForAllUsers() { return InstallerAction(architecture::Case<"installForAllUsers">{}); }
  static InstallerAction installForCurrentUser() { return InstallerAction(architecture::Case<"installForCurrentUser">{}); }
  static InstallerAction installFailed() { return InstallerAction(architecture::Case<"installFailed">{}); }
  static InstallerAction returnToStart() { return InstallerAction(architecture::Case<"returnToStart">{}); }
  static InstallerAction installSucceeded() { return InstallerAction(architecture::Case<"installSucceeded">{}); }
  static InstallerAction quit() { return InstallerAction(architecture::Case<"quit">{}); }
};

// The installer's own Info-dictionary keys (separate from the app's), in table order.
enum class ConfigKey {
  XCCONFIG_PRODUCT_NAME_MACOS,
  XCCONFIG_APP_VERSION,
  XCCONFIG_APP_BUILD_NUMBER,
  XCCONFIG_DISPLAY_COLOR_HEX,
  XCCONFIG_INSTALLER_DISPLAY_NAME,
  XCCONFIG_INSTALLER_APP_BUNDLE,
  XCCONFIG_INSTALLER_PKG_FILE,
};
inline constexpr std::array<std::string_view, 7> kConfigKeyRawValues = {
    "XCCONFIG_PRODUCT_NAME_MACOS",     "XCCONFIG_APP_VERSION",          "XCCONFIG_APP_BUILD_NUMBER",
    "XCCONFIG_DISPLAY_COLOR_HEX",      "XCCONFIG_INSTALLER_DISPLAY_NAME", "XCCONFIG_INSTALLER_APP_BUNDLE",
    "XCCONFIG_INSTALLER_PKG_FILE"};

constexpr std::string_view rawValue(ConfigKey key) { return kConfigKeyRawValues[static_cast<std::size_t>(key)]; }

// The key's text in the installer's Info dictionary, read anew on each call. A missing key or a
// value that is not a text stops the program, naming the key.
std::string configValue(ConfigKey key);

using InstallerReducer = architecture::Reducer<InstallerState, InstallerAction, InstallerEnvironment>;

// The installer's one reducer, built once on first use.
const InstallerReducer& installerReducer();

}  // namespace installer

ARCHITECTURE_DISPLAY_NAME("InstallerState", installer::InstallerState);
ARCHITECTURE_DISPLAY_NAME("InstallerAction", installer::InstallerAction);
