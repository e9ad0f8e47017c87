/*
 * Reads the build's settings from the program's information dictionary by typed key, and derives
 * the release channel from one of them. A key becomes its name, the name is looked up, and an
 * absent or non-string entry ends the process with a message on standard error; an unknown channel
 * name ends it in the same way. Nothing is cached here, so each read asks the dictionary again.
 */
#include "shared/Config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/device/Files.h"
#include "platform/device/OsRelease.h"
#include "platform/foundation/InfoDictionary.h"

namespace shared {
namespace {

// Indexed by the numeric value of ConfigKey, so the order must match the enum. A name left out
// would still compile: the later names would move up one place and the last slot would be an empty
// view.
constexpr std::array<std::string_view, kConfigKeyCount> kRawValues = {
    "XCCONFIG_SENTRY_DSN_MACOS",
    "XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS",
    "XCCONFIG_UPDATE_URL_MACOS",
    "XCCONFIG_MENU_TINT",
    "XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT",
    "XCCONFIG_PRODUCT_NAME_MACOS",
    "XCCONFIG_LOCAL_WEB_SERVER_BASE_URL",
    "XCCONFIG_LOCAL_WEB_SERVER_PATH",
    "XCCONFIG_CATALOG_FOLDER_NAME_MACOS",
    "XCCONFIG_LOCAL_WEB_SERVER_PORTS",
    "XCCONFIG_MIGRATED_EXPORT_ADDR",
    "XCCONFIG_MIGRATED_IMPORT_ADDR",
    "XCCONFIG_RETIREMENT_SWITCH_ADDR",
    "XCCONFIG_MIXPANEL_TOKEN",
    "XCCONFIG_APP_VERSION",
    "XCCONFIG_APP_BUILD_NUMBER",
    "XCCONFIG_APP_FULL_VERSION",
    "XCCONFIG_CHANNEL_NAME",
    "XCCONFIG_DISPLAY_CHANNEL_NAME",
    "XCCONFIG_DISPLAY_COLOR_HEX",
    "XCCONFIG_DISPLAY_TEXT_COLOR_HEX",
    "XCCONFIG_APP_URL",
    "XCCONFIG_APP_DOWNLOAD_URL",
    "XCCONFIG_PRODUCT_DISPLAY_NAME",
    "XCCONFIG_OPTIMIZELY_SDK_KEY",
    "XCCONFIG_IS_INTERNAL_VARIANT",
    "XCCONFIG_DEVICE_GATEWAY_URL",
    "XCCONFIG_URL_SCHEME",
};

// Indexed by the channel's numeric value, so a reordering here must go together with the enum.
constexpr std::array<std::string_view, 5> kChannelNames = {"devel", "rolling", "staging", "internal",
                                                           "production"};

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed by hand because abort does not promise to flush open streams.
  std::fflush(stderr);
  std::abort();
}

// Relies on the enumerators running from 0 to kConfigKeyCount - 1 without gaps.
constexpr std::array<ConfigKey, kConfigKeyCount> makeAllKeys() {
  std::array<ConfigKey, kConfigKeyCount> keys{};
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) keys[i] = static_cast<ConfigKey>(i);
  return keys;
}

}  // namespace

// The function is constexpr, so the array is filled before any dynamic initialisation runs and
// other static initialisers can use it.
const std::array<ConfigKey, kConfigKeyCount> allConfigKeys = makeAllKeys();

std::string_view rawValue(ConfigKey key) { return kRawValues[static_cast<std::size_t>(key)]; }

// Compares the whole name exactly, prefix and letter case included.
std::optional<ConfigKey> configKeyFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) {
    if (kRawValues[i] == text) return static_cast<ConfigKey>(i);
  }
  return std::nullopt;
}

std::string configValue(ConfigKey key) { return infoValue(rawValue(key)); }

std::string infoValue(std::string_view name) {
  const platform::foundation::PlistValue* value = platform::foundation::InfoDictionary::find(name);
  if (value == nullptr) {
    stop("Build configuration: no value for the key " + std::string(name) + " in " +
         platform::foundation::InfoDictionary::mainBundlePath().string());
  }
  // An entry of another type, such as a number, is not converted to text but stops the program.
  const std::string* text = std::get_if<std::string>(value);
  if (text == nullptr) stop("Build configuration: the value of the key " + std::string(name) + " is not a string");
  return *text;
}

std::string_view Channel::rawValue() const { return kChannelNames[static_cast<std::size_t>(value)]; }

std::optional<Channel> Channel::fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
    if (kChannelNames[i] == text) return Channel(static_cast<Value>(i));
  }
  return std::nullopt;
}

Channel Channel::current() {
  const std::string name = configValue(ConfigKey::XCCONFIG_CHANNEL_NAME);
  const auto channel = fromRawValue(name);
  if (!channel) stop("Build configuration: unknown channel \"" + name + "\" in XCCONFIG_CHANNEL_NAME");
  return *channel;
}

bool Channel::isDeveloperChannel() {
  // Each name is tested against a fresh parse of the build's channel, in this order.
  for (const Channel candidate : {Channel(devel), Channel(rolling), Channel(internal)}) {
    // For "staging" all three comparisons fail and the result is false. An unknown channel name
    // never gets that far, since the first call to current() aborts.
    if (current() == candidate) return true;
  }
  return false;
}

// Joins the three parts with dots, so 22, 4 and 0 give "22.4.0".
std::string osVersionString() {
  const auto version = platform::device::readOsVersion(
      [](const std::string& path) { return platform::device::readFile(path); });
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

}  // namespace shared
