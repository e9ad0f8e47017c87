#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace shared {

// The build's configuration keys, in table order. Each key's raw value is the whole key of the
// program's Info dictionary, prefix included.
enum class ConfigKey {
  XCCONFIG_SENTRY_DSN_MACOS,
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS,
  XCCONFIG_UPDATE_URL_MACOS,
  XCCONFIG_MENU_TINT,
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT,
  XCCONFIG_PRODUCT_NAME_MACOS,
  XCCONFIG_LOCAL_WEB_SERVER_BASE_URL,
  XCCONFIG_LOCAL_WEB_SERVER_PATH,
  XCCONFIG_CATALOG_FOLDER_NAME_MACOS,
  XCCONFIG_LOCAL_WEB_SERVER_PORTS,
  XCCONFIG_MIGRATED_EXPORT_ADDR,
  XCCONFIG_MIGRATED_IMPORT_ADDR,
  XCCONFIG_RETIREMENT_SWITCH_ADDR,
  XCCONFIG_MIXPANEL_TOKEN,
  XCCONFIG_APP_VERSION,
  XCCONFIG_APP_BUILD_NUMBER,
  XCCONFIG_APP_FULL_VERSION,
  XCCONFIG_CHANNEL_NAME,
  XCCONFIG_DISPLAY_CHANNEL_NAME,
  XCCONFIG_DISPLAY_COLOR_HEX,
  XCCONFIG_DISPLAY_TEXT_COLOR_HEX,
  XCCONFIG_APP_URL,
  XCCONFIG_APP_DOWNLOAD_URL,
  XCCONFIG_PRODUCT_DISPLAY_NAME,
  XCCONFIG_OPTIMIZELY_SDK_KEY,
  XCCONFIG_IS_INTERNAL_VARIANT,
  XCCONFIG_DEVICE_GATEWAY_URL,
  XCCONFIG_URL_SCHEME,
};

inline constexpr std::size_t kConfigKeyCount = 28;

// Every key, in table order.
extern const std::array<ConfigKey, kConfigKeyCount> allConfigKeys;

// The key's raw value: the Info-dictionary key it is stored under.
std::string_view rawValue(ConfigKey key);

// The key whose raw value is `text`, exactly.
std::optional<ConfigKey> configKeyFromRawValue(std::string_view text);

// The build's value under `key`, read anew from the program's Info dictionary on every call and
// returned unchanged (the empty text stays empty). A missing key or a value that is not a text
// is a build fault: the program stops there, with the key on standard error.
std::string configValue(ConfigKey key);

// The text under any key of the program's Info dictionary, with configValue's rules: a missing
// key or a value that is not a text stops the program, naming the key.
std::string infoValue(std::string_view key);

// Our own Info key (beside the table): the analytics service's endpoint; empty when the build
// sends no analytics. Read it with infoValue(kAnalyticsURLInfoKey).
inline constexpr std::string_view kAnalyticsURLInfoKey = "CORVANE_ANALYTICS_URL";

// The release channels, each with its own name as raw value, in this order.
struct Channel {
  enum Value { devel, rolling, staging, internal, production };

  constexpr Channel(Value value) : value(value) {}  // NOLINT: implicit, like the enumeration
  Value value;

  std::string_view rawValue() const;
  // The channel whose raw value is `text`, exactly (letter case included).
  static std::optional<Channel> fromRawValue(std::string_view text);

  // The build's channel, parsed from "XCCONFIG_CHANNEL_NAME" on every call. A name outside the
  // five is a build fault: the program stops there, with the name on standard error.
  static Channel current();

  // True when the build's channel is devel, rolling or internal; reads and parses the channel
  // on every call.
  static bool isDeveloperChannel();

  friend constexpr bool operator==(Channel a, Channel b) { return a.value == b.value; }
};

// The running system's version as "major.minor.patch", the patch always written ("12.11.0").
std::string osVersionString();

}  // namespace shared

// A key prints as its case name, which is its raw value; a channel as its name.
ARCHITECTURE_DISPLAY_NAME("ConfigKey", shared::ConfigKey);
ARCHITECTURE_DISPLAY_NAME("Channel", shared::Channel);

template <>
struct architecture::ValueText<shared::ConfigKey> {
  static void write(TextWriter& out, shared::ConfigKey key) { out.raw(shared::rawValue(key)); }
};
template <>
struct architecture::ValueText<shared::Channel> {
  static void write(TextWriter& out, shared::Channel channel) { out.raw(channel.rawValue()); }
};
