#pragma once

#include <expected>
#include <filesystem>
#include <functional>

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

  // The live record, built once on first use; building it does no work. Until the outside
  // client comes with remote configuration, its operations emit nothing.
  static const RemoteConfigEnvironment& live() {
    static const RemoteConfigEnvironment record = fake();
    return record;
  }
  // A record for tests that reaches no service: every operation emits nothing.
  static RemoteConfigEnvironment fake();
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("RemoteConfigEnvironment", app::services::RemoteConfigEnvironment);
