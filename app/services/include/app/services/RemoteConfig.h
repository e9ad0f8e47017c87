#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/services/Features.h"
#include "app/services/RemoteConfigTracking.h"
#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/LifecycleAction.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "platform/featureflags/FeatureFlags.h"
#include "shared/RuntimeError.h"
#include "shared/Tagged.h"

namespace app::services {

template <architecture::CaseName Name, class Payload = void>
using RC = architecture::Case<Name, Payload>;

// ---- Configuration values, each with a type of its own ----

struct RemoteConfigSdkKeyTag;
struct DownloadIntervalTag;
struct RemoteConfigResourceTimeoutTag;
struct RemoteConfigFeaturesSessionTag;
struct RemoteConfigFeaturesLatestTag;

// The service's SDK key ("XCCONFIG_OPTIMIZELY_SDK_KEY").
using RemoteConfigSdkKey = shared::Tagged<RemoteConfigSdkKeyTag, std::string>;
// How often the client downloads the data file again, in seconds (120).
using DownloadInterval = shared::Tagged<DownloadIntervalTag, double>;
// The time-out of a start without a saved data file, in seconds (3).
using RemoteConfigResourceTimeout = shared::Tagged<RemoteConfigResourceTimeoutTag, double>;
// The enabled features as they stood when the flags first became ready in this run.
using RemoteConfigFeaturesSession = shared::Tagged<RemoteConfigFeaturesSessionTag, FeatureMap>;
// The enabled features as the service last reported them.
using RemoteConfigFeaturesLatest = shared::Tagged<RemoteConfigFeaturesLatestTag, FeatureMap>;

// The bytes of a data file.
using DataFile = std::string;

// The two feature maps and the flags built from them.
struct RemoteConfig {
  RemoteConfigFeaturesSession sessionFeatures;
  RemoteConfigFeaturesLatest latestFeatures;
  bool sessionUpdated = false;
  bool latestUpdated = false;
  Features features;

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
  void describe(architecture::TextWriter& out) const;
};

// The handle of one outside feature-flag client. Copies share the client, which lives as long as
// any copy; `rawClient` gives it, or nothing when there is none. Handles compare by the client
// they share.
struct RemoteConfigClient {
  std::function<std::shared_ptr<platform::featureflags::Client>()> rawClient;

  // A handle over `client`.
  static RemoteConfigClient over(std::shared_ptr<platform::featureflags::Client> client) {
    return RemoteConfigClient{[client] { return client; }};
  }

  friend bool operator==(const RemoteConfigClient& a, const RemoteConfigClient& b) {
    return (a.rawClient ? a.rawClient() : nullptr) == (b.rawClient ? b.rawClient() : nullptr);
  }
};

// The remote-configuration feature's state: the client while it lives, where the saved data file
// is, the start's time-out, and the flags.
struct RemoteConfigState {
  std::optional<RemoteConfigClient> client;
  std::optional<std::filesystem::path> dataFileURL;
  RemoteConfigResourceTimeout resourceTimeout{3.0};
  RemoteConfig config;

  friend bool operator==(const RemoteConfigState&, const RemoteConfigState&) = default;
  void describe(architecture::TextWriter& out) const;
};

// How the client's start ended: by downloading a data file, with an error, or from the saved one.
struct RemoteConfigStartEvent
    : std::variant<RC<"dataFile", DataFile>, RC<"error", shared::RuntimeError>, RC<"started">> {
  using variant::variant;
  static RemoteConfigStartEvent dataFile(DataFile bytes) { return RemoteConfigStartEvent(RC<"dataFile", DataFile>{std::move(bytes)}); }
  static RemoteConfigStartEvent error(shared::RuntimeError error) {
    return RemoteConfigStartEvent(RC<"error", shared::RuntimeError>{std::move(error)});
  }
  static RemoteConfigStartEvent started() { return RemoteConfigStartEvent(RC<"started">{}); }
  // A data file prints as its size.
  void describe(architecture::TextWriter& out) const;
};

// What the client's update listener reports: its registration, a changed data file, or an error.
struct RemoteConfigUpdateEvent
    : std::variant<RC<"notificationId", std::int64_t>, RC<"dataFile", DataFile>, RC<"error", shared::RuntimeError>> {
  using variant::variant;
  static RemoteConfigUpdateEvent notificationId(std::int64_t id) {
    return RemoteConfigUpdateEvent(RC<"notificationId", std::int64_t>{id});
  }
  static RemoteConfigUpdateEvent dataFile(DataFile bytes) {
    return RemoteConfigUpdateEvent(RC<"dataFile", DataFile>{std::move(bytes)});
  }
  static RemoteConfigUpdateEvent error(shared::RuntimeError error) {
    return RemoteConfigUpdateEvent(RC<"error", shared::RuntimeError>{std::move(error)});
  }
  void describe(architecture::TextWriter& out) const;
};

using RemoteConfigClientLifecycleAction = architecture::LifecycleAction<architecture::Unit, RemoteConfigClient>;

// The remote-configuration feature's actions, payload cases first.
struct RemoteConfigAction
    : std::variant<RC<"remoteConfigClientLifecycle", RemoteConfigClientLifecycleAction>,
                   RC<"clientStared", std::tuple<RemoteConfigClient, RemoteConfigStartEvent>>,
                   RC<"dataFileURL", std::tuple<RemoteConfigClient, std::expected<std::filesystem::path, shared::RuntimeError>>>,
                   RC<"dataFileLoaded", std::tuple<RemoteConfigClient, std::expected<DataFile, shared::RuntimeError>>>,
                   RC<"serverUpdate", std::tuple<RemoteConfigClient, RemoteConfigUpdateEvent>>,
                   RC<"dataFileSaved", std::expected<void, shared::RuntimeError>>, RC<"save", DataFile>,
                   RC<"flagsReady", FeatureMap>, RC<"flagsUpdated", std::tuple<DataFile, FeatureMap>>,
                   RC<"flagsUpdatedAndProcessed", std::tuple<Features, Features>>, RC<"start">, RC<"stop">> {
  using variant::variant;

  using ClientLifecycle = RC<"remoteConfigClientLifecycle", RemoteConfigClientLifecycleAction>;

  template <architecture::CaseName Name>
  static RemoteConfigAction make() {
    return RemoteConfigAction(RC<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static RemoteConfigAction make(Payload payload) {
    return RemoteConfigAction(RC<Name, Payload>{std::move(payload)});
  }
  static RemoteConfigAction flagsReady(FeatureMap features) { return make<"flagsReady">(std::move(features)); }
  static RemoteConfigAction start() { return make<"start">(); }
  static RemoteConfigAction stop() { return make<"stop">(); }

  static architecture::CasePath<RemoteConfigAction, RemoteConfigClientLifecycleAction> clientLifecyclePath() {
    return architecture::casePath<RemoteConfigAction, ClientLifecycle>();
  }

  // Data files print as their size.
  void describe(architecture::TextWriter& out) const;
};

static_assert(std::variant_size_v<RemoteConfigAction::variant> == 12, "remote configuration has 12 actions");

// The user's targeting attributes, sent with every query of the service.
struct RemoteConfigAttributes {
  std::string appInstanceId;
  bool isInternalVariant = false;
  std::string platform;
  std::string version;

  // The running app's attributes: internal exactly on the "internal" channel (a channel outside
  // the five stops the program), platform "macos", the build's full version.
  explicit RemoteConfigAttributes(std::string appInstanceId);
  RemoteConfigAttributes(std::string appInstanceId, bool isInternalVariant, std::string platform, std::string version)
      : appInstanceId(std::move(appInstanceId)),
        isInternalVariant(isInternalVariant),
        platform(std::move(platform)),
        version(std::move(version)) {}

  // The four entries the feature queries carry.
  platform::featureflags::Attributes dictionary() const;
  void describe(architecture::TextWriter& out) const;

  friend bool operator==(const RemoteConfigAttributes&, const RemoteConfigAttributes&) = default;
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("RemoteConfigSdkKeyTag", app::services::RemoteConfigSdkKeyTag);
ARCHITECTURE_DISPLAY_NAME("DownloadIntervalTag", app::services::DownloadIntervalTag);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigResourceTimeoutTag", app::services::RemoteConfigResourceTimeoutTag);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigFeaturesSessionTag", app::services::RemoteConfigFeaturesSessionTag);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigFeaturesLatestTag", app::services::RemoteConfigFeaturesLatestTag);
ARCHITECTURE_DISPLAY_NAME("RemoteConfig", app::services::RemoteConfig);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigClient", app::services::RemoteConfigClient);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigState", app::services::RemoteConfigState);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigStartEvent", app::services::RemoteConfigStartEvent);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigUpdateEvent", app::services::RemoteConfigUpdateEvent);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigAction", app::services::RemoteConfigAction);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigAttributes", app::services::RemoteConfigAttributes);

// A client handle prints as its type: it holds an operation, not a value.
template <>
struct architecture::ValueText<app::services::RemoteConfigClient> {
  static void write(TextWriter& out, const app::services::RemoteConfigClient&) { out.raw("RemoteConfigClient"); }
};
// A file location names itself as a URL in effect labels.
ARCHITECTURE_DISPLAY_NAME("URL", std::filesystem::path);
template <>
struct architecture::ValueText<std::filesystem::path> {
  static void write(TextWriter& out, const std::filesystem::path& path) { out.string(path.string()); }
};
