#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/root/AppInstanceId.h"
#include "app/services/RemoteConfig.h"
#include "app/services/RemoteConfigTracking.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "shared/RuntimeError.h"

namespace app::services {

// The remote-configuration operations (the feature-flag client, its data file, tracking), as the
// app reaches them through its dependency record, in this order.
struct RemoteConfigEnvironment {
  template <class T>
  using Effect = architecture::Effect<T>;
  template <class T>
  using Result = std::expected<T, shared::RuntimeError>;

  // Creates a client with the key, downloading every `interval` seconds.
  std::function<std::function<Effect<RemoteConfigClient>(architecture::Unit)>(const RemoteConfigSdkKey&,
                                                                              const DownloadInterval&)>
      createClient;
  std::function<Effect<architecture::Never>(const RemoteConfigClient&)> destroyClient;
  Effect<Result<std::filesystem::path>> dataFileURL = Effect<Result<std::filesystem::path>>::none();
  std::function<Effect<Result<DataFile>>(const std::filesystem::path&)> loadDataFile;
  std::function<Effect<Result<void>>(const std::filesystem::path&, const DataFile&)> saveDataFile;
  std::function<Effect<RemoteConfigUpdateEvent>(const RemoteConfigClient&)> startListeningForUpdates;
  std::function<Effect<RemoteConfigStartEvent>(const RemoteConfigClient&, const DataFile&)> startWithDataFile;
  std::function<Effect<RemoteConfigStartEvent>(const RemoteConfigClient&, const RemoteConfigResourceTimeout&)>
      startWithoutDataFile;
  std::function<Effect<FeatureMap>(const RemoteConfigClient&, const RemoteConfigAttributes&)> getEnabledFeatures;
  // Tracks the event for the identifier as the service's user; errors are ignored.
  std::function<Effect<architecture::Never>(const RemoteConfigClient&, const root::AppInstanceId&, RemoteConfigEvent)>
      track;

  // What the live record reaches: the client's maker, the app's bundle identifier and the
  // user's Application Support folder. Tests put their own in.
  struct LiveServices {
    std::function<std::shared_ptr<platform::featureflags::Client>(const std::string& sdkKey,
                                                                  std::chrono::seconds interval)>
        makeClient;
    std::function<std::optional<std::string>()> bundleIdentifier;
    std::function<std::optional<std::filesystem::path>()> applicationSupport;

    // Our feature-flag client at the Info dictionary's endpoint, the bundle identifier from the
    // build configuration, and $XDG_DATA_HOME (else ~/.local/share).
    static LiveServices live();
  };

  // The live record, built once on first use; building it does no work.
  static const RemoteConfigEnvironment& live();
  // The live operations over `services`.
  static RemoteConfigEnvironment live(LiveServices services);
  // A record for tests that reaches no service: every operation emits nothing.
  static RemoteConfigEnvironment fake();
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("RemoteConfigEnvironment", app::services::RemoteConfigEnvironment);
